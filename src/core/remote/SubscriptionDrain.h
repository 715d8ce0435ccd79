// The pumps: the drains that move what another process pushed or published
// into a subscription's callback, and the State each subscription shares
// between its drain closures.
//
// drainQueue takes every new record of a ring queue under the queue's
// "_mtx" (a zero-wait try-lock), copies them out, releases the lock, then
// decodes and delivers them in queue order; drainSignal delivers the latest
// value of a signal slot when its sequence moved. Peer bytes are untrusted:
// the write sequence is read once per pass and clamped (never more than N
// records, a read sequence past the write sequence is pulled back), slot
// lengths above 4096 and records that do not decode are consumed and
// dropped. Nothing points into the mapping after the lock is released.
//
// Drains of one State never overlap (busy). A drain that finds busy set asks
// the running one for one more pass (rerun), which it posts on the current
// thread's loop (lane 0, kept while the pool is full) when it finishes. A try-lock lost to another holder
// arms one retry through repostLater, ended by the handle's stop (stopped).
// A callback that throws is logged ("[ry::ipc] Subscription callback failed:
// " + what) and the next record is delivered. Drains run on a loop thread.
#pragma once

#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/remote/Decoder.h"
#include "core/remote/PayloadApplier.h"
#include "core/remote/PayloadCodec.h"
#include "core/remote/Repost.h"
#include "core/remote/ShmLayouts.h"
#include "core/remote/ShmMapping.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace ry::ipc::detail {

// Fields every State shares, whatever its channel.
struct DrainControl {
    bool initialDrain = false;
    bool initialDone = false;
    std::atomic<bool> busy{false};
    std::atomic<bool> rerun{false};
    std::atomic<bool> retryArmed{false};
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

template <std::uint32_t N, typename Callback>
struct QueueState : DrainControl {
    using Mapping = ShmMappingT<ShmQueueLayout<kChannelPayloadBytes, N>>;
    std::shared_ptr<Mapping> mapping;
    Callback callback;
    std::unique_ptr<ry::plat::NamedMutex> mutex;
    std::unique_ptr<ry::plat::NamedEvent> event;  // dispatcher form only

    QueueState(std::shared_ptr<Mapping> m, Callback cb, bool drainNow) : mapping(std::move(m)), callback(std::move(cb))
    {
        initialDrain = drainNow;
    }
};

template <typename Callback>
struct SignalState : DrainControl {
    using Mapping = ShmMapping<kChannelPayloadBytes>;
    std::uint64_t lastSequence = 0;
    std::unique_ptr<ry::plat::NamedMutex> mutex;
    std::shared_ptr<Mapping> mapping;
    Callback callback;

    SignalState(std::shared_ptr<Mapping> m, Callback cb, bool drainNow) : mapping(std::move(m)), callback(std::move(cb))
    {
        initialDrain = drainNow;
    }
};

// One copied record: at most 4096 bytes.
struct CopiedRecord {
    std::uint32_t length = 0;
    std::uint8_t data[kChannelPayloadBytes];
};

enum class DrainOutcome { Done, LockBusy };

// Logs the callback failure warning (what may be null: unknown exception).
void logSubscriptionCallbackFailure(const char* what);
// Posts `drain` on the calling thread's loop, lane 0, as a kept delivery (a
// full pool keeps it until it has room). Nothing without an application.
void postDrainOnCurrentLoop(std::function<void()> drain);
// The zero-wait lock of a drain: acquired or abandoned.
bool tryLockForDrain(ry::plat::NamedMutex& mutex) noexcept;

// Releases a drain's "_mtx" on every exit of the copy step.
class DrainLockHold {
public:
    explicit DrainLockHold(ry::plat::NamedMutex& mutex) noexcept : mutex_(&mutex) {}
    ~DrainLockHold() { release(); }
    void release() noexcept
    {
        if (mutex_ != nullptr) {
            mutex_->unlock();
            mutex_ = nullptr;
        }
    }
    DrainLockHold(const DrainLockHold&) = delete;
    DrainLockHold& operator=(const DrainLockHold&) = delete;

private:
    ry::plat::NamedMutex* mutex_;
};

// Clears busy on every exit; then, when another drain asked for a pass
// meanwhile, posts it.
class DrainBusyGuard {
public:
    DrainBusyGuard(DrainControl& control, std::function<void()> again) : control_(control), again_(std::move(again)) {}
    ~DrainBusyGuard()
    {
        const bool rerun = control_.rerun.exchange(false);
        control_.busy.store(false);
        if (rerun && !control_.stopped->load()) {
            postDrainOnCurrentLoop(std::move(again_));
        }
    }
    DrainBusyGuard(const DrainBusyGuard&) = delete;
    DrainBusyGuard& operator=(const DrainBusyGuard&) = delete;

private:
    DrainControl& control_;
    std::function<void()> again_;
};

template <typename Callback, typename... Args>
void deliverRecord(Callback& callback, const std::uint8_t* data, std::uint32_t length)
{
    Decoder decoder(data, length);
    std::tuple<Args...> record;
    if (!decodeArgs(decoder, record)) {
        return;  // consumed, not delivered
    }
    try {
        PayloadApplier::apply(callback, record);
    } catch (const std::exception& error) {
        logSubscriptionCallbackFailure(error.what());
    } catch (...) {
        logSubscriptionCallbackFailure(nullptr);
    }
}

template <typename State>
bool drainHasWork(State& state, std::uint64_t current, std::uint64_t seen)
{
    return (state.initialDrain && !state.initialDone) || current != seen;
}

template <std::uint32_t N, typename Callback, typename... Args>
void drainQueue(const std::shared_ptr<QueueState<N, Callback>>& state);

template <std::uint32_t N, typename Callback, typename... Args>
DrainOutcome drainQueueOnce(const std::shared_ptr<QueueState<N, Callback>>& statePtr)
{
    if (!statePtr) {
        return DrainOutcome::Done;
    }
    auto& state = *statePtr;
    if (state.busy.exchange(true)) {
        state.rerun.store(true);
        return DrainOutcome::Done;
    }
    DrainBusyGuard guard(state, [statePtr]() { drainQueue<N, Callback, Args...>(statePtr); });
    if (!state.mapping || state.mapping->layout() == nullptr) {
        return DrainOutcome::Done;
    }
    auto& queue = *state.mapping->layout();
    const bool initialPending = state.initialDrain && !state.initialDone;
    if (!initialPending && sharedU64(queue.writeSequence).load(std::memory_order_acquire) ==
                               sharedU64(queue.readSequence).load(std::memory_order_acquire)) {
        return DrainOutcome::Done;
    }
    if (!state.mutex) {
        return DrainOutcome::Done;
    }
    if (!tryLockForDrain(*state.mutex)) {
        return DrainOutcome::LockBusy;
    }
    std::vector<std::unique_ptr<CopiedRecord>> records;
    {
        DrainLockHold hold(*state.mutex);
        const std::uint64_t w = sharedU64(queue.writeSequence).load(std::memory_order_acquire);
        std::uint64_t r = sharedU64(queue.readSequence).load(std::memory_order_acquire);
        if (r > w) {
            r = w;  // a read sequence past the write sequence: nothing is readable
            sharedU64(queue.readSequence).store(r, std::memory_order_release);
        } else if (w - r > N) {
            r = w - N;  // only the last N records can still be in the slots
        }
        std::uint64_t i = r;
        while (i < w) {
            ++i;
            ShmQueueSlot<kChannelPayloadBytes>& slot = queue.slots[i % N];
            const std::uint64_t slotSequence = sharedU64(slot.sequence).load(std::memory_order_acquire);
            const std::uint32_t length = sharedU32(slot.length).load(std::memory_order_relaxed);
            if (slotSequence == i && length <= kChannelPayloadBytes) {
                auto copy = std::make_unique<CopiedRecord>();
                copy->length = length;
                std::memcpy(copy->data, slot.payload, length);
                records.push_back(std::move(copy));
            }
            sharedU64(queue.readSequence).store(i, std::memory_order_release);
        }
        if (initialPending) {
            state.initialDone = true;
        }
    }
    for (const auto& record : records) {
        deliverRecord<Callback, Args...>(state.callback, record->data, record->length);
    }
    return DrainOutcome::Done;
}

// A try-lock lost to another holder: one retry per State at a time, repeated
// while the lock stays taken, ended by stop or when nothing is left to read.
template <typename State, typename Once, typename HasWork>
void armDrainRetry(const std::shared_ptr<State>& statePtr, Once once, HasWork hasWork)
{
    if (statePtr->retryArmed.exchange(true)) {
        return;
    }
    repostLater([statePtr, once, hasWork]() {
        if (statePtr->stopped->load() || !hasWork(*statePtr)) {
            statePtr->retryArmed.store(false);
            return true;
        }
        if (once(statePtr) == DrainOutcome::LockBusy) {
            return false;
        }
        statePtr->retryArmed.store(false);
        return true;
    });
}

template <std::uint32_t N, typename Callback, typename... Args>
void drainQueue(const std::shared_ptr<QueueState<N, Callback>>& statePtr)
{
    using State = QueueState<N, Callback>;
    if (drainQueueOnce<N, Callback, Args...>(statePtr) == DrainOutcome::LockBusy) {
        armDrainRetry(
            statePtr, [](const std::shared_ptr<State>& s) { return drainQueueOnce<N, Callback, Args...>(s); },
            [](State& s) {
                auto* queue = s.mapping ? s.mapping->layout() : nullptr;
                if (queue == nullptr) {
                    return false;
                }
                return drainHasWork(s, sharedU64(queue->writeSequence).load(),
                                    sharedU64(queue->readSequence).load());
            });
    }
}

template <typename Callback, typename... Args>
void drainSignal(const std::shared_ptr<SignalState<Callback>>& state);

template <typename Callback, typename... Args>
DrainOutcome drainSignalOnce(const std::shared_ptr<SignalState<Callback>>& statePtr)
{
    if (!statePtr || !statePtr->mapping || statePtr->mapping->layout() == nullptr) {
        return DrainOutcome::Done;
    }
    auto& state = *statePtr;
    if (state.busy.exchange(true)) {
        state.rerun.store(true);
        return DrainOutcome::Done;
    }
    DrainBusyGuard guard(state, [statePtr]() { drainSignal<Callback, Args...>(statePtr); });
    auto& slot = *state.mapping->layout();
    const bool initialPending = state.initialDrain && !state.initialDone;
    if (!initialPending && sharedU64(slot.sequence).load(std::memory_order_acquire) == state.lastSequence) {
        return DrainOutcome::Done;
    }
    if (!state.mutex) {
        return DrainOutcome::Done;
    }
    if (!tryLockForDrain(*state.mutex)) {
        return DrainOutcome::LockBusy;
    }
    std::unique_ptr<CopiedRecord> copy;
    std::uint64_t s = 0;
    {
        DrainLockHold hold(*state.mutex);
        s = sharedU64(slot.sequence).load(std::memory_order_acquire);
        if (!initialPending && s == state.lastSequence) {
            return DrainOutcome::Done;
        }
        const std::uint32_t size = sharedU32(slot.size).load(std::memory_order_relaxed);
        if (size >= 1 && size <= kChannelPayloadBytes) {
            copy = std::make_unique<CopiedRecord>();
            copy->length = size;
            std::memcpy(copy->data, slot.payload, size);
        }
    }
    if (initialPending) {
        state.initialDone = true;
    }
    state.lastSequence = s;
    if (copy) {
        deliverRecord<Callback, Args...>(state.callback, copy->data, copy->length);
    }
    return DrainOutcome::Done;
}

template <typename Callback, typename... Args>
void drainSignal(const std::shared_ptr<SignalState<Callback>>& statePtr)
{
    using State = SignalState<Callback>;
    if (drainSignalOnce<Callback, Args...>(statePtr) == DrainOutcome::LockBusy) {
        armDrainRetry(
            statePtr, [](const std::shared_ptr<State>& s) { return drainSignalOnce<Callback, Args...>(s); },
            [](State& s) {
                auto* slot = s.mapping ? s.mapping->layout() : nullptr;
                return slot != nullptr && drainHasWork(s, sharedU64(slot->sequence).load(), s.lastSequence);
            });
    }
}

}  // namespace ry::ipc::detail
