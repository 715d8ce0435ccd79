// connect of ry::ipc::RingQueue and ry::ipc::Signal: makes a subscription's
// State, arms what runs its drain, enters the process in the domain's
// subscribers table and answers the move-only handle whose stop undoes it.
//
// Queue subscriptions take the dispatcher form on a thread with an
// application (the queue's "_evt" is watched by that application's
// dispatcher, each set posts one drain on lane 0; drainNow posts a first
// drain after connect returned) and the poll form otherwise (the drain is a
// loop-poller task; an empty subscriber tag becomes "__rqsub__<pid>|<n>").
// Signal subscriptions always take the poll form. Queue connect throws
// "CreateMutex (sub) failed", "CreateEvent (sub) failed" or "CreateMutex
// (loop sub) failed" with nothing registered; signal connect does not throw
// for its mutex. Call on the thread that is to receive the payloads.
#pragma once

#include "core/platform/thread/ThreadIdentity.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/remote/AutoUnsubscribe.h"
#include "core/remote/LoopExecutor.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/Registry.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/remote/SubscriptionDrain.h"
#include "core/remote/SubscriptionRecords.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyIoDispatcher.h"
#include "core/runtime/RyTimer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ry::ipc::detail {

// Create-or-open of shmName + "_mtx" / "_evt" for one subscription; throws
// std::runtime_error(failureText) when the platform refuses.
std::unique_ptr<ry::plat::NamedMutex> openSubscriptionMutex(const RyString& shmName, const char* failureText);
std::unique_ptr<ry::plat::NamedEvent> openSubscriptionEvent(const RyString& shmName, const char* failureText);
// The same for a signal: null on failure.
std::unique_ptr<ry::plat::NamedMutex> tryOpenSubscriptionMutex(const RyString& shmName);
// "[ry::ipc] Dispatcher refused the watch of " + shmName + "_evt".
void logRefusedWatch(const RyString& shmName);

// One counter per queue class (capacity and signature) and callback type.
template <std::uint32_t N, typename Callback, typename... Args>
std::uint64_t nextQueueTagNumber()
{
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// An auto-unsubscribe closure with the subscriber entry's texts and the
// handle's done flag; the caller adds what it removes besides the entry.
template <typename Closure, typename Record>
Closure autoUnsubscribeFor(const Record& handle)
{
    Closure closure;
    closure.domain = handle.domain;
    closure.object = handle.object;
    closure.signal = handle.channel;
    closure.pid = handle.pid;
    closure.tag = handle.tag;
    closure.done = handle.autoDone;
    return closure;
}

// The poll form's last steps, the same for a queue without an application
// and for a signal: the drain becomes a loop-poller task, the process enters
// the subscribers table, and with autoUnsubscribeMs > 0 the auto-unsubscribe
// timer is armed on the calling thread. `handle` has its texts, pid, tag and
// autoDone filled.
template <typename Record>
void startPolledSubscription(Record& handle, std::function<void()> drain, int autoUnsubscribeMs)
{
    handle.pollTaskId = LoopPoller::instance().add(std::move(drain));
    addSubscriber(handle.domain, handle.object, handle.channel, handle.pid, handle.tag);
    handle.registered = true;
    if (autoUnsubscribeMs > 0) {
        auto closure = autoUnsubscribeFor<AutoUnsubscribePoll>(handle);
        closure.taskId = handle.pollTaskId;
        RyTimer::singleShot(autoUnsubscribeMs, closure);
    }
}

template <std::uint32_t N, typename... Args, typename Callback>
QueueSubscriptionRecord connectQueue(const Registry& registry, const RyString& name, const RyString& shmName,
                                     std::shared_ptr<ShmMappingT<ShmQueueLayout<kChannelPayloadBytes, N>>> mapping,
                                     Callback callback, bool drainNow, int autoUnsubscribeMs)
{
    using State = QueueState<N, Callback>;
    if (autoUnsubscribeMs < 0) {
        autoUnsubscribeMs = 0;
    }
    RyCoreApplication* application = RyCoreApplication::instance();
    auto state = std::make_shared<State>(std::move(mapping), std::move(callback), drainNow);
    QueueSubscriptionRecord handle;
    handle.domain = registry.domain();
    handle.object = registry.object();
    handle.channel = name;
    handle.pid = ry::plat::currentProcessId();
    handle.stopped = state->stopped;
    if (autoUnsubscribeMs > 0) {
        handle.autoDone = std::make_shared<std::atomic<bool>>(false);
    }
    auto drain = [state]() { drainQueue<N, Callback, Args...>(state); };
    if (application != nullptr) {
        state->mutex = openSubscriptionMutex(shmName, "CreateMutex (sub) failed");
        state->event = openSubscriptionEvent(shmName, "CreateEvent (sub) failed");
        handle.tag = currentSubscriberTag();
        handle.application = application;
        handle.applicationInstance = application->instanceNumber();
        handle.waitId = application->ioDispatcher().watchHandle(
            ry::plat::WaitHandle::consumableEvent(state->event->fd()), LoopExecutor(application), drain);
        if (handle.waitId == 0) {
            logRefusedWatch(shmName);
        }
        addSubscriber(handle.domain, handle.object, handle.channel, handle.pid, handle.tag);
        handle.registered = true;
        if (drainNow) {
            postDrainOnCurrentLoop(drain);
        }
        if (autoUnsubscribeMs > 0) {
            auto closure = autoUnsubscribeFor<AutoUnsubscribeWatch>(handle);
            closure.application = application;
            closure.applicationInstance = handle.applicationInstance;
            closure.watchId = handle.waitId;
            RyTimer::singleShot(autoUnsubscribeMs, closure);
        }
        return handle;
    }
    state->mutex = openSubscriptionMutex(shmName, "CreateMutex (loop sub) failed");
    handle.tag = currentSubscriberTag();
    if (handle.tag.isEmpty()) {
        handle.tag = RyString("__rqsub__" + std::to_string(handle.pid) + "|" +
                              std::to_string(nextQueueTagNumber<N, Callback, Args...>()));
    }
    startPolledSubscription(handle, std::move(drain), autoUnsubscribeMs);
    return handle;
}

template <typename... Args, typename Callback>
SignalSubscriptionRecord connectSignal(const Registry& registry, const RyString& name, const RyString& shmName,
                                       std::shared_ptr<ShmMapping<kChannelPayloadBytes>> mapping, Callback callback, bool drainNow,
                                       int autoUnsubscribeMs)
{
    using State = SignalState<Callback>;
    if (autoUnsubscribeMs < 0) {
        autoUnsubscribeMs = 0;
    }
    auto state = std::make_shared<State>(std::move(mapping), std::move(callback), drainNow);
    state->mutex = tryOpenSubscriptionMutex(shmName);
    if (state->mapping && state->mapping->layout() != nullptr) {
        state->lastSequence = sharedU64(state->mapping->layout()->sequence).load(std::memory_order_acquire);
    }
    SignalSubscriptionRecord handle;
    handle.domain = registry.domain();
    handle.object = registry.object();
    handle.channel = name;
    handle.pid = ry::plat::currentProcessId();
    handle.tag = currentSubscriberTag();
    handle.stopped = state->stopped;
    if (autoUnsubscribeMs > 0) {
        handle.autoDone = std::make_shared<std::atomic<bool>>(false);
    }
    startPolledSubscription(handle, [state]() { drainSignal<Callback, Args...>(state); }, autoUnsubscribeMs);
    return handle;
}

}  // namespace ry::ipc::detail
