// The loop pass of RyCoreApplication: one pass over timers, posted events and
// pool fibers, the batch guard that bounds a fiber batch, and the wait for
// work between passes.
#include "core/runtime/RyCoreApplication.h"

#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"
#include "core/platform/thread/WakeEvent.h"
#include "core/runtime/RyRuntimeProfiler.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyMutexLocker.h"

#include <climits>
#include <mutex>
#include <optional>
#include <utility>

// ---- the pass -------------------------------------------------------------------

// Each call level between the loop and a fiber switch costs a mispredicted
// return after every switch back (the return predictor still holds the
// other stack's frames), so the pass steps on that path are inlined.
int RyCoreApplication::processEvents(bool waitForWork)
{
    int ran = 0;
    return pass_(waitForWork, kItemsPerPass_, ran);
}

[[gnu::always_inline]] int RyCoreApplication::pass_(bool waitForWork, int maxItems, int& ran)
{
    ran = 0;
    if (!pendingHandedOver_) [[unlikely]] {
        pendingHandedOver_ = true;
        ry::atomic::Thread::applicationLoopStarts_(this, threadId_);
    }
    // A busy loop's usual pass finds nothing kept, no priority event and
    // nothing on lane zero: the counts beside those queues let it skip the
    // hold that would look (something queued meanwhile is seen next pass).
    const bool look = waitForWork || keptQueued_.load(std::memory_order_relaxed) != 0 ||
                      priorityQueued_.load(std::memory_order_relaxed) != 0 || fiberPool_.laneMayHaveQueuedWork(0);
    if (look || refusalsSinceLine_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        return lookingPass_(waitForWork, look, maxItems, ran);
    }
    const int timersLeft = timers_.mayHaveTimers() ? processTimers() : INT_MAX;
    if ((ran = runFiberBatch_(maxItems)) != 0) {
        return 0;
    }
    return passTail_(timersLeft, maxItems, ran);
}

[[gnu::always_inline]] int RyCoreApplication::runFiberBatch_(int maxItems)
{
    if (monitorCount_.load(std::memory_order_acquire) != 0) {
        tickLoopMonitors_();
    }
    if (profilerCount_.load(std::memory_order_acquire) != 0) {
        bindProfilers_();
    }
    const int ran = fiberPool_.runNextWorkItems(maxItems);
    // Most batches end with the pool's own run: the call is made only when
    // the pool may hold more.
    if (ran == 0 || ran >= maxItems || !fiberPool_.mayHaveQueuedWork()) {
        return ran;
    }
    return ran + runMoreFiberWork_(maxItems - ran);
}

bool RyCoreApplication::batchMayGoOn_(void* application)
{
    const auto* self = static_cast<const RyCoreApplication*>(application);
    return self->isRunning() && self->priorityQueued_.load(std::memory_order_relaxed) == 0;
}

[[gnu::noinline]] int RyCoreApplication::lookingPass_(bool waitForWork, bool look, int maxItems, int& ran)
{
    bool laneZero = false;
    // Taken in the same hold as the lane-zero check when lane zero has
    // nothing, so a pass costs one lock of the loop mutex less.
    std::optional<PostedEventRecord> priority;
    if (look) {
        std::unique_lock<RyMutex> hold(loopMutex_);
        if (waitForWork) {
            conditionWaiters_.fetch_add(1, std::memory_order_acq_rel);
            loopCondition_.wait(hold, [this] {
                return !isRunning() || !priorityEvents_.empty() || !normalEvents_.empty() || !timers_.emptyLocked() ||
                       fiberPool_.hasDispatchableWork();
            });
            conditionWaiters_.fetch_sub(1, std::memory_order_acq_rel);
        }
        (void)admitKeptDeliveriesLocked_();
        laneZero = fiberPool_.laneHasDispatchableWork(0);
        if (!laneZero && !priorityEvents_.empty()) {
            priority.emplace(std::move(priorityEvents_.front()));
            priorityEvents_.pop_front();
            priorityQueued_.store(priorityEvents_.size(), std::memory_order_relaxed);
        }
    }
    if (refusalsSinceLine_.load(std::memory_order_relaxed) != 0) {
        reportRefusals_();
    }
    if (priority) {
        ran = 1;
        deliverPostedEvent_(*priority);
        return 0;
    }
    if (laneZero && (ran = runFiberBatch_(maxItems)) != 0) {
        return 0;
    }
    if (laneZero) {
        // Lane zero had work that could not run: the priority events were
        // not looked at yet.
        std::unique_lock<RyMutex> hold(loopMutex_);
        if (!priorityEvents_.empty()) {
            PostedEventRecord record = std::move(priorityEvents_.front());
            priorityEvents_.pop_front();
            priorityQueued_.store(priorityEvents_.size(), std::memory_order_relaxed);
            hold.unlock();
            ran = 1;
            deliverPostedEvent_(record);
            return 0;
        }
    }
    const int timersLeft = processTimers();
    if ((ran = runFiberBatch_(maxItems)) != 0) {
        return 0;
    }
    return passTail_(timersLeft, maxItems, ran);
}

[[gnu::noinline]] int RyCoreApplication::passTail_(int timersLeft, int maxItems, int& ran)
{
    // The other lanes, then a normal event, then kept deliveries, each only
    // when the one before had nothing: an idle pass looks at all three in
    // one hold.
    std::optional<PostedEventRecord> normal;
    bool more = false;
    const auto lookAtEventsLocked = [&] {
        if (!normalEvents_.empty()) {
            normal.emplace(std::move(normalEvents_.front()));
            normalEvents_.pop_front();
            return;
        }
        more = !priorityEvents_.empty() || admitKeptDeliveriesLocked_();
    };
    bool otherLanes = false;
    {
        RyMutexLocker hold(&loopMutex_);
        // The pool's hint first: a lane with nothing queued costs no hold of
        // the pool lock (work queued meanwhile is seen by the next pass, and
        // the wait looks under the locks before it sleeps).
        for (int lane = 1; lane <= 3 && !otherLanes; ++lane) {
            otherLanes = fiberPool_.laneMayHaveQueuedWork(lane) && fiberPool_.laneHasDispatchableWork(lane);
        }
        if (!otherLanes) {
            lookAtEventsLocked();
        }
    }
    if (otherLanes) {
        if ((ran = runFiberBatch_(maxItems)) != 0) {
            return 0;
        }
        RyMutexLocker hold(&loopMutex_);
        lookAtEventsLocked();
    }
    if (normal) {
        ran = 1;
        deliverPostedEvent_(*normal);
        return 0;
    }
    if (more) {
        return 0;
    }
    if (fiberPool_.mayHaveQueuedWork() && fiberPool_.hasDispatchableWork()) {
        return 0;
    }
    return timersLeft == INT_MAX ? -1 : timersLeft;
}

int RyCoreApplication::runMoreFiberWork_(int maxItems)
{
    // The rest of the batch, each item picked by the pool's own lane rules.
    // It ends where a pass of its own would have run something else first:
    // a priority event queued meanwhile, or a quit.
    int ran = 0;
    while (ran < maxItems && isRunning() && priorityQueued_.load(std::memory_order_relaxed) == 0 &&
           fiberPool_.mayHaveQueuedWork()) {
        const int run = fiberPool_.runNextWorkItems(maxItems - ran);
        if (run == 0) {
            break;
        }
        ran += run;
    }
    return ran;
}

bool RyCoreApplication::runFiberWork()
{
    if (monitorCount_.load(std::memory_order_acquire) != 0) {
        tickLoopMonitors_();
    }
    if (profilerCount_.load(std::memory_order_acquire) != 0) {
        bindProfilers_();
    }
    return fiberPool_.runNextWorkItem();
}

[[gnu::noinline]] void RyCoreApplication::bindProfilers_()
{
    for (RyRuntimeProfiler* profiler : loopProfilers_()) {
        profiler->bindToCurrentThread();
    }
}

void RyCoreApplication::deliverPostedEvent_(PostedEventRecord& record)
{
    if (record.event != nullptr && record.receiver != nullptr &&
        RyObject::isAlive(record.receiver, record.receiverSerial)) {
        (void)notify(record.receiver, record.event.get());
    }
    record.event.reset();
}

void RyCoreApplication::waitForWork(int us)
{
    if (!isRunning()) {
        return;
    }
    if (wakeEvent_ == nullptr) {
        return;
    }
    // Posts set the wake event only while this flag is up, so the flag goes
    // up before the last look for work: a post racing the decision to sleep
    // is either seen here or sets the event the wait then consumes.
    sleeping_.store(1, std::memory_order_seq_cst);
    if (!ioDispatcher_.hasLoopSet()) {
        if (!hasReadyWork_()) {
            sleepUntilWoken_(us);
        }
        sleeping_.store(0, std::memory_order_release);
        return;
    }
    // Ready work, or input a subclass already holds in its own buffer, still
    // means a look at the descriptors, without waiting.
    const bool mayWait = !hasReadyWork_() && !inputPendingBeforeSleep_();
    const std::int64_t timeoutUs = mayWait ? (us == 0 ? 1 : us) : 0;
    const bool woken = ioDispatcher_.waitOnLoop(timeoutUs);
    sleeping_.store(0, std::memory_order_release);
    if (woken) {
        (void)wakeEvent_->consume();
    }
    // After the flag is down: these posts come from the loop thread itself
    // and need no wake.
    ioDispatcher_.deliverLoopReadiness();
}

void RyCoreApplication::sleepUntilWoken_(int us)
{
    (void)wakeEvent_->wait(us);
}

void RyCoreApplication::consumeWake_() noexcept
{
    if (wakeEvent_ != nullptr) {
        (void)wakeEvent_->wait(0);
    }
}

bool RyCoreApplication::inputPendingBeforeSleep_()
{
    return false;
}

bool RyCoreApplication::watchInputOnLoop_(int fd)
{
    return ioDispatcher_.addLoopInput(fd);
}

void RyCoreApplication::unwatchInputOnLoop_(int fd)
{
    ioDispatcher_.removeLoopInput(fd);
}

int RyCoreApplication::wakeDescriptor_() const noexcept
{
    return wakeEvent_ != nullptr ? wakeEvent_->descriptor() : -1;
}
