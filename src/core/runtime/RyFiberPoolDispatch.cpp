// The dispatch half of RyFiberPool: running work items on pooled fibers,
// chaining items on one fiber, the batch guard, releasing and reusing slots,
// and taking a slot out of every queue.
#include "core/runtime/RyFiberPool.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fiber/Fiber.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/runtime/RyFiberPoolObserver.h"
#include "core/base/RyLogStream.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace {

constexpr const char* kFiberPoolDispatchCategory = "ry.core.runtime.ryfiberpool";

}  // namespace

// ---- dispatch -----------------------------------------------------------------

bool RyFiberPool::runNextWorkItem()
{
    return runNextWorkItems(1) != 0;
}

int RyFiberPool::runNextWorkItems(int maxItems)
{
    ensureWarm_();
    const int chain = maxItems > 1 ? maxItems - 1 : 0;
    if (FiberSlot* handed = takeHandedOff_()) {
        return 1 + runSlot_(slotRun_(handed), chain);
    }
    // Nothing queued: no hold of the lock to find that out (work queued
    // meanwhile by another thread is taken by a later call).
    if (!mayHaveQueuedWork()) {
        return 0;
    }
    return runNextLockedItem_(chain);
}

void RyFiberPool::setBatchGuard(bool (*goOn)(void* context), void* context)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    batchGuard_ = goOn;
    batchGuardContext_ = context;
}

[[gnu::noinline]] int RyFiberPool::runNextLockedItem_(int chain)
{
    FiberSlot* slot = nullptr;
    SlotRun_ run;
    std::function<void()> dropped;
    bool drop = false;
    {
        const std::lock_guard<RyMutexGate> hold(lock_);
        // Wakes from other threads become their fibers (or go) before the
        // pick, so every resumable entry is one to run.
        settleWakeRequestsLocked_();
        const int lane = pickLaneLocked_();
        if (lane < 0) {
            return 0;
        }
        if (handedOff_[lane].head != nullptr) {
            slot = takeHandedOffOnLane_(lane);
        } else if (!resumable_[lane].empty()) {
            slot = resumable_[lane].front().slot;
            resumable_[lane].pop_front();
            resumableHint_[lane].store(static_cast<int>(resumable_[lane].size()), std::memory_order_relaxed);
            --depth_[lane];
            if (slot != nullptr) {
                slot->queuedForResume = false;
                setRunning_(slot, true);
                slot->lane = lane;
                slot->resumed = true;
            }
        } else {
            slot = acquireSlotLocked_(lane);
            if (slot != nullptr) {
                if (!slot->fresh) {
                    ++reused_;
                }
                setRunning_(slot, true);
                slot->hasTask = true;
                slot->waiting = false;
                slot->queuedForResume = false;
                slot->resumed = false;
                slot->waitId = 0;
                slot->assignedLane = lane;
                slot->lane = lane;
                slot->task = nullptr;
                takePostedLocked_(lane, slot->task);
            } else if (neverServableLocked_(lane)) {
                takePostedLocked_(lane, dropped);
                ++rejected_;
                drop = true;
            }
        }
        publishLaneLocked_(lane);
        if (slot != nullptr)
            run = slotRun_(slot);
    }
    if (drop) {
        dropped = nullptr;
        RY_LOG_WARNING(kFiberPoolDispatchCategory) << "Dropping queued fiber task because no dispatch slot is available.";
        return 1;
    }
    if (slot == nullptr) {
        return 0;
    }
    return 1 + runSlot_(run, chain);
}

RyFiberPool::SlotRun_ RyFiberPool::slotRun_(FiberSlot* slot) const
{
    SlotRun_ run;
    if (slot->fiber == nullptr || mainFiber_ == nullptr) {
        return run;
    }
    run.slot = slot;
    run.fiber = slot->fiber;
    run.observer = observer_.load(std::memory_order_acquire);
    run.lane = slot->lane;
    run.resumed = slot->resumed;
    return run;
}

// Inlined into its callers: a call level less to return through after the
// switch back, whose return the predictor misses.
[[gnu::always_inline]] int RyFiberPool::runSlot_(const SlotRun_& run, int chain)
{
    // Read where the slot was picked (slotRun_); a slot without a fiber, or
    // a pool without its main fiber, runs nothing.
    if (run.slot == nullptr) {
        return 0;
    }
    FiberSlot* const slot = run.slot;
    RyFiberPoolObserver* const observer = run.observer;
    const int lane = run.lane;
    const bool resumed = run.resumed;
    ry::plat::Fiber* const fiber = run.fiber;
    // A clock read costs about as much as the rest of a short item's
    // dispatch, so the clock is read only for a reader: the observer's
    // duration, and the watchdog's stamp while a watchdog runs.
    const bool stamp = workItemStartNs_ != nullptr &&
                       (watchdogRunning_ == nullptr || watchdogRunning_->load(std::memory_order_relaxed) != 0);
    const std::int64_t startNs = observer != nullptr || stamp ? ry::plat::steadyNanoseconds() : 0;
    if (observer != nullptr) {
        observer->onWorkItemStarted(lane, resumed);
    }
    currentSlot_ = slot;
    if (currentWorkFiber_ != nullptr) {
        currentWorkFiber_->store(fiber, std::memory_order_release);
    }
    if (stamp) {
        workItemStartNs_->store(observer != nullptr ? ry::plat::steadyNanoseconds() : startNs,
                                std::memory_order_release);
    }
    // Only the item itself may be pre-empted: the fiber closes this section
    // when its work starts and opens one again when it ends (or parks), so
    // the pool's bookkeeping on either side of the switch never is.
    ry::runtime::enterNoPreempt();
    chainLeft_ = chain;
    chainRan_ = 0;
    ry::plat::switchToFiber(fiber);
    ry::runtime::leaveNoPreempt();
    const int chained = chainRan_;
    chainLeft_ = 0;
    if (currentWorkFiber_ != nullptr) {
        currentWorkFiber_->store(nullptr, std::memory_order_release);
    }
    if (workItemStartNs_ != nullptr) {
        workItemStartNs_->store(0, std::memory_order_release);
    }
    if (observer != nullptr) {
        observer->onWorkItemFinished(lane, resumed, (ry::plat::steadyNanoseconds() - startNs) / 1000);
    }
    currentSlot_ = nullptr;
    if (preemptRequested_ != nullptr && preemptRequested_->load(std::memory_order_acquire) != 0) {
        handleWatchdogReturn_(slot);
    }
    return chained;
}

void RyFiberPool::fiberEntry(void* slot)
{
    auto* self = static_cast<FiberSlot*>(slot);
    self->pool->fiberMain_(self);
}

void RyFiberPool::fiberMain_(FiberSlot* slot)
{
    // Entered, and switched back to, inside the no-preempt section that
    // runSlot_ opened on the main fiber.
    for (;;) {
        if (slot->hasTask && slot->task) {
            do {
                ry::runtime::leaveNoPreempt();
                executeCallbackSafely_(slot->task);
                ry::runtime::enterNoPreempt();
                releaseSlot_(slot);
            } while (takeChainedItem_(slot));
        }
        ry::plat::switchToFiber(mainFiber_);
    }
}

bool RyFiberPool::takeChainedItem_(FiberSlot* slot)
{
    // What the main fiber would do next, done here: the same guard and the
    // same pick, so the item that follows is the one a switch back would
    // have started. Only a posted item for a warm fiber can run here, and
    // only when this slot is the one released since the last pick (a pick
    // from the main fiber would take the oldest idle fiber; here the fiber
    // that just finished serves instead).
    if (chainLeft_ <= 0 || !slot->warm || releasedHead_ != slot) {
        return false;
    }
    // As after a switch back: the watchdog no longer sees an item running,
    // then a request it made meanwhile sends the thread to the main fiber.
    if (workItemStartNs_ != nullptr) {
        workItemStartNs_->store(0, std::memory_order_release);
    }
    if ((preemptRequested_ != nullptr && preemptRequested_->load(std::memory_order_acquire) != 0) ||
        observer_.load(std::memory_order_relaxed) != nullptr || handedOffTotal() != 0 ||
        queuedTotalHint_.load(std::memory_order_relaxed) == 0 ||
        (batchGuard_ != nullptr && !batchGuard_(batchGuardContext_))) {
        return false;
    }
    if (!takeChainedItemLocked_(slot)) {
        return false;
    }
    --chainLeft_;
    ++chainRan_;
    const bool stamp = workItemStartNs_ != nullptr &&
                       (watchdogRunning_ == nullptr || watchdogRunning_->load(std::memory_order_relaxed) != 0);
    if (stamp) {
        workItemStartNs_->store(ry::plat::steadyNanoseconds(), std::memory_order_release);
    }
    return true;
}

bool RyFiberPool::takeChainedItemLocked_(FiberSlot* slot)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    // The pick spends credits: they are given back when it is not taken
    // here, so the main fiber's pick comes out the same.
    const std::array<int, 3> credits = credits_;
    const int lane = pickLaneLocked_();
    if (lane < 0 || handedOff_[lane].head != nullptr || !resumable_[lane].empty() || posted_[lane].empty()) {
        credits_ = credits;
        return false;
    }
    // Off the released list (it holds this slot alone) and busy again.
    releasedHead_ = nullptr;
    releasedTail_ = nullptr;
    releasedWarm_.store(releasedWarm_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    markBusy_(slot, true);
    ++reused_;
    setRunning_(slot, true);
    slot->hasTask = true;
    slot->assignedLane = lane;
    slot->lane = lane;
    takePostedLocked_(lane, slot->task);
    publishLaneLocked_(lane);
    return true;
}

void RyFiberPool::executeCallbackSafely_(std::function<void()>& task)
{
    try {
        task();
    } catch (const std::exception& error) {
        RY_LOG_ERROR(kFiberPoolDispatchCategory) << "Unhandled exception in fiber callback: " << error.what();
    } catch (...) {
        RY_LOG_ERROR(kFiberPoolDispatchCategory) << "Unhandled unknown exception in fiber callback";
    }
}

void RyFiberPool::resetSlotState_(FiberSlot* slot)
{
    setRunning_(slot, false);
    slot->waiting = false;
    slot->queuedForResume = false;
    slot->hasTask = false;
    slot->fresh = false;
    slot->resumed = false;
    slot->waitId = 0;
    markBusy_(slot, false);
}

void RyFiberPool::releaseSlot_(FiberSlot* slot)
{
    // No lock: only the owning thread touches a running slot, picks slots
    // and reads the released list; other threads see the release through the
    // counts (busy, running, released), each written by this thread alone.
    // The next hold that looks at the idle queues appends the released slots
    // first, so the idle queues keep the order slots were freed in.
    // The callable is destroyed once the slot is free, as after a locked
    // release: its captures may post, and see the place it gave back.
    std::function<void()> finished = std::move(slot->task);
    slot->task = nullptr;
    resetSlotState_(slot);
    completed_.store(completed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (spilloverBlocked_.load(std::memory_order_relaxed)) {
        spilloverBlocked_.store(false, std::memory_order_relaxed);
    }
    slot->nextReleased = nullptr;
    if (releasedTail_ != nullptr) {
        releasedTail_->nextReleased = slot;
    } else {
        releasedHead_ = slot;
    }
    releasedTail_ = slot;
    std::atomic<int>& count = slot->spillover ? releasedSpillover_ : releasedWarm_;
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void RyFiberPool::absorbReleasedLocked_()
{
    if (releasedHead_ != nullptr) {
        absorbReleasedSlowLocked_();
    }
}

void RyFiberPool::absorbReleasedSlowLocked_()
{
    for (FiberSlot* slot = releasedHead_; slot != nullptr;) {
        FiberSlot* const next = slot->nextReleased;
        slot->nextReleased = nullptr;
        (slot->spillover ? idleSpillover_ : idleWarm_).pushBack(slot);
        slot = next;
    }
    releasedHead_ = nullptr;
    releasedTail_ = nullptr;
    releasedWarm_.store(0, std::memory_order_relaxed);
    releasedSpillover_.store(0, std::memory_order_relaxed);
}

void RyFiberPool::PostedQueue_::grow_()
{
    std::vector<std::function<void()>> larger(std::max<std::size_t>(16, items_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) {
        larger[i].swap(items_[(head_ + i) & (items_.size() - 1)]);
    }
    items_.swap(larger);
    head_ = 0;
}

void RyFiberPool::PostedQueue_::clear() noexcept
{
    for (; count_ != 0; --count_) {
        items_[head_] = nullptr;
        head_ = (head_ + 1) & (items_.size() - 1);
    }
    head_ = 0;
}

void RyFiberPool::IdleQueue_::remove(FiberSlot* slot) noexcept
{
    FiberSlot* before = nullptr;
    for (FiberSlot* at = head; at != nullptr; before = at, at = at->nextIdle) {
        if (at == slot) {
            (before != nullptr ? before->nextIdle : head) = at->nextIdle;
            if (tail == at) {
                tail = before;
            }
            at->nextIdle = nullptr;
            --size;
            return;
        }
    }
}

void RyFiberPool::removeSlotFromQueuesLocked_(FiberSlot* slot)
{
    absorbReleasedLocked_();
    settleWakeRequestsLocked_();
    for (int lane = 0; lane < 4; ++lane) {
        std::deque<Resumable_>& queue = resumable_[lane];
        queue.erase(std::remove_if(queue.begin(), queue.end(), [slot](const Resumable_& at) { return at.slot == slot; }),
                    queue.end());
        resumableHint_[lane].store(static_cast<int>(queue.size()), std::memory_order_relaxed);
    }
    int handedOffSum = 0;
    for (int lane = 0; lane < 4; ++lane) {
        // Relinked without the retired slot.
        HandedOff_ kept;
        int count = 0;
        for (FiberSlot* at = handedOff_[lane].head; at != nullptr;) {
            FiberSlot* const next = at->nextHandedOff;
            at->nextHandedOff = nullptr;
            if (at != slot) {
                (kept.tail != nullptr ? kept.tail->nextHandedOff : kept.head) = at;
                kept.tail = at;
                ++count;
            }
            at = next;
        }
        handedOff_[lane] = kept;
        handedOffCount_[lane].store(count, std::memory_order_relaxed);
        handedOffSum += count;
        depth_[lane] = static_cast<int>(posted_[lane].size() + resumable_[lane].size());
        publishLaneLocked_(lane);
    }
    handedOffTotal_.store(handedOffSum, std::memory_order_relaxed);
    idleWarm_.remove(slot);
    idleSpillover_.remove(slot);
    // Rare (a retired slot): ids first, since a removal moves entries.
    for (const int id : waits_.idsParking(slot)) {
        WaitTable_::Entry* entry = waits_.find(id);
        entry->parked = nullptr;
        publishWait_(*entry);
        parkedCount_.store(parkedCount_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        waits_.dropIfIdle(entry);
    }
}
