// The posting half of RyCoreApplication: posted callables and deliveries on
// their lanes, the in-order streams and the deliveries kept for them, refusal
// reports, and events posted to a receiver's thread.
#include "core/runtime/RyCoreApplication.h"

#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"

#include <mutex>
#include <string>
#include <utility>

namespace {

constexpr const char* kCoreApplicationPostingCategory = "ry.core.runtime.rycoreapplication";

}  // namespace

// ---- posting --------------------------------------------------------------------

void RyCoreApplication::postEvent(std::function<void()> callable)
{
    post_(callable, 2);
}

void RyCoreApplication::postCallable(std::function<void()> callable)
{
    post_(callable, 0);
}

void RyCoreApplication::postEventOnLane(std::function<void()> callable, int lane)
{
    post_(callable, lane);
}

void RyCoreApplication::post_(std::function<void()>& callable, int lane)
{
    // Another thread cannot see a refusal (these answer nothing) and often
    // cannot repeat the work, so its posts wait in the posted-event stream,
    // in the order they were made, while the pool is full.
    if (ry::plat::currentThreadId() != threadId_) {
        (void)postInOrderOnLane(std::move(callable), lane, kPostedEventStream, true);
        return;
    }
    (void)tryPostHere_(callable, lane, true);
}

bool RyCoreApplication::tryPostOnLane(std::function<void()> callable, int lane, bool profiled)
{
    return tryPostHere_(callable, lane, profiled);
}

bool RyCoreApplication::tryPostHere_(std::function<void()>& callable, int lane, bool profiled)
{
    if (profiled) {
        profileCallable_(callable, lane);
    }
    fiberPool_.ensureWarm_();
    if (!fiberPool_.admit(lane, std::move(callable), true)) {
        callable = nullptr;
        noteRefusal_(lane);
        return false;
    }
    wakeSleeper_();
    return true;
}

bool RyCoreApplication::postDeliveryOnLane(std::function<void()> callable, int lane, bool profiled)
{
    if (!callable) {
        return false;
    }
    if (profiled) {
        profileCallable_(callable, lane);
    }
    fiberPool_.ensureWarm_();
    std::deque<RyFiberPool::Delivery>& kept = keptDeliveries_[RyFiberPool::normalizeLane(lane) <= 1 ? 0 : 1];
    bool admitted = false;
    {
        RyMutexLocker hold(&loopMutex_);
        if (keepingDeliveries_) {
            // Behind deliveries kept earlier: they were first.
            admitted = kept.empty() && fiberPool_.admit(lane, std::move(callable), false);
            if (!admitted) {
                // No wake: the pool is full, and the pass after the work
                // that frees room queues it.
                kept.push_back(RyFiberPool::Delivery{std::move(callable), lane});
                publishKeptLocked_();
                return true;
            }
        }
    }
    if (!admitted) {
        callable = nullptr;
        return false;
    }
    wakeSleeper_();
    return true;
}

bool RyCoreApplication::postInOrderOnLane(std::function<void()> callable, int lane, int stream, bool profiled)
{
    if (!callable || stream < 0 || stream >= static_cast<int>(keptStreams_.size())) {
        return false;
    }
    if (profiled) {
        profileCallable_(callable, lane);
    }
    fiberPool_.ensureWarm_();
    std::size_t depth = 0;
    {
        std::unique_lock<RyMutex> hold(loopMutex_);
        if (!keepingDeliveries_) {
            callable = nullptr;
            return false;
        }
        KeptStream_& kept = keptStreams_[static_cast<std::size_t>(stream)];
        if (kept.records.empty() && fiberPool_.admit(lane, std::move(callable), false)) {
            hold.unlock();
            wakeSleeper_();
            return true;
        }
        kept.records.push_back(RyFiberPool::Delivery{std::move(callable), lane});
        depth = kept.records.size();
        if (!kept.deliveryKept) {
            kept.deliveryKept = true;
            // One delivery per stream, behind the deliveries kept before it;
            // the pass that frees room queues it.
            keptDeliveries_[RyFiberPool::normalizeLane(lane) <= 1 ? 0 : 1].push_back(
                RyFiberPool::Delivery{[this, stream] { runKeptStreamRecord_(stream); }, lane});
            publishKeptLocked_();
        }
    }
    statistics_.noteKeptDepth(stream, depth);
    return true;
}

void RyCoreApplication::runKeptStreamRecord_(int stream)
{
    std::function<void()> record;
    {
        RyMutexLocker hold(&loopMutex_);
        KeptStream_& kept = keptStreams_[static_cast<std::size_t>(stream)];
        if (kept.records.empty()) {
            kept.deliveryKept = false;
            return;
        }
        record = std::move(kept.records.front().callable);
        kept.records.pop_front();
        if (kept.records.empty() || !keepingDeliveries_) {
            kept.deliveryKept = false;
        } else {
            // Kept before this record runs: one that parks does not hold
            // back the rest, and they still start in order.
            const int lane = kept.records.front().lane;
            keptDeliveries_[RyFiberPool::normalizeLane(lane) <= 1 ? 0 : 1].push_back(
                RyFiberPool::Delivery{[this, stream] { runKeptStreamRecord_(stream); }, lane});
            publishKeptLocked_();
        }
    }
    record();
}

bool RyCoreApplication::admitKeptDeliveriesLocked_()
{
    bool moved = false;
    for (std::deque<RyFiberPool::Delivery>& kept : keptDeliveries_) {
        moved = fiberPool_.admitFront(kept) > 0 || moved;
    }
    if (moved) {
        publishKeptLocked_();
    }
    return moved;
}

void RyCoreApplication::publishKeptLocked_() noexcept
{
    keptQueued_.store(keptDeliveries_[0].size() + keptDeliveries_[1].size(), std::memory_order_relaxed);
}

void RyCoreApplication::noteRefusal_(int lane)
{
    lastRefusedLane_.store(lane, std::memory_order_relaxed);
    refusalsSinceLine_.fetch_add(1, std::memory_order_acq_rel);
    reportRefusals_();
}

void RyCoreApplication::reportRefusals_()
{
    // A burst refuses thousands of posts a second: one line a second tells
    // the same with the count, without the log becoming the load.
    constexpr std::int64_t kLineIntervalNs = 1000000000;
    const std::int64_t nowNs = ry::plat::steadyNanoseconds();
    std::int64_t last = lastRefusalLineNs_.load(std::memory_order_acquire);
    if (last != 0 && nowNs - last < kLineIntervalNs) {
        return;
    }
    if (refusalsSinceLine_.load(std::memory_order_acquire) == 0 ||
        !lastRefusalLineNs_.compare_exchange_strong(last, nowNs, std::memory_order_acq_rel)) {
        return;
    }
    const std::uint64_t count = refusalsSinceLine_.exchange(0, std::memory_order_acq_rel);
    if (count == 0) {
        return;
    }
    std::string line = "RyFiberPool saturated; rejecting posted event on lane=" +
                       std::to_string(lastRefusedLane_.load(std::memory_order_relaxed));
    if (count > 1) {
        line += " (" + std::to_string(count) + " refused since the last report)";
    }
    RY_LOG_WARNING(kCoreApplicationPostingCategory) << line;
}

bool RyCoreApplication::postToReceiverThread_(RyObject* receiver, RyEvent* event, int priority)
{
    if (event == nullptr || receiver == nullptr) {
        return false;
    }
    const std::uint64_t serial = RyObject::serialOf(receiver);
    if (serial == 0) {
        return false;
    }
    ry::atomic::Thread* record = receiver->thread();
    const ry::atomic::Thread::Snapshot seen = ry::atomic::Thread::inspect(record);
    if (!seen.alive) {
        return false;
    }
    if (seen.nativeId != 0 && seen.nativeId == ry::plat::currentThreadId()) {
        return false;
    }
    auto owned = std::make_shared<std::unique_ptr<RyEvent>>(event);
    // Kept pending or refused alike, the event goes with the callable. The
    // hop is kept in order while the receiver's pool is full: an event
    // carries data its receiver relies on.
    (void)record->postInOrderOnLane([receiver, serial, owned, priority] {
        if (!RyObject::isAlive(receiver, serial)) {
            return;
        }
        RyCoreApplication* app = RyCoreApplication::instance();
        if (app == nullptr) {
            return;
        }
        app->sendPostedEvent(receiver, owned->release(), priority);
    }, 2, kPostedEventStream);
    return true;
}

void RyCoreApplication::sendPostedEvent(RyObject* receiver, RyEvent* event, int priority)
{
    if (event == nullptr) {
        return;
    }
    if (receiver == nullptr) {
        delete event;
        return;
    }
    if (postToReceiverThread_(receiver, event, priority)) {
        return;
    }
    PostedEventRecord record;
    record.receiver = receiver;
    record.receiverSerial = RyObject::serialOf(receiver);
    record.event.reset(event);
    record.priority = priority;
    {
        RyMutexLocker hold(&loopMutex_);
        (priority > 0 ? priorityEvents_ : normalEvents_).push_back(std::move(record));
        priorityQueued_.store(priorityEvents_.size(), std::memory_order_relaxed);
    }
    wakeSleeper_();
}
