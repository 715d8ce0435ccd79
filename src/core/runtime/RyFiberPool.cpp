/*
 * Runs posted callables on a bounded set of reusable fibers, sorted into four lanes, and lets such
 * a fiber park under a wait id until it is woken. Work enters through admit, admitFront or
 * enqueuePostedEvent as long as the lane's admission limit allows, and the lane choice weighs it
 * together with woken fibers. Parking switches to the main fiber; a wake puts the slot on a lane
 * again. The thread that owns the main fiber wakes its own fibers mostly without lock_, while
 * other threads leave stamped requests under lock_ that the owner settles later.
 */
#include "core/runtime/RyFiberPool.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fiber/Fiber.h"
#include "core/platform/fiber/PreemptTarget.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/runtime/RyFiberPoolObserver.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyObjectRuntimeBridge.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace {

constexpr const char* kFiberPoolCategory = "ry.core.runtime.ryfiberpool";
// 128 KiB, used when the configured size is 0 and, at creation, also when it is negative.
constexpr std::int32_t kDefaultStackSize = 0x20000;
// Lanes 1, 2 and 3 share the loop 8:4:1.
constexpr std::array<int, 3> kCreditRefill{8, 4, 1};
// A wait's published word: its stamp above these marks.
constexpr std::uint64_t kWaitParked = 1;
constexpr std::uint64_t kWaitAnnounced = 2;
// Stamp 5 while parked is published as (5 << 2) | 1 = 21; shifting right by 2 gives the stamp
// back.
constexpr int kWaitMarkBits = 2;

}  // namespace

RyFiberPool::RyFiberPool() = default;

RyFiberPool::~RyFiberPool()
{
    shutdown();
}

// Everything outside 0 to 2, negative values included, becomes lane 3, so the result can index the
// per-lane arrays.
int RyFiberPool::normalizeLane(int lane) noexcept
{
    return (lane == 0 || lane == 1 || lane == 2) ? lane : 3;
}

// The warm count is corrected before the maximum is compared with it, so neither can end up
// negative. A maximum that is too small is raised rather than the warm count lowered: warm 8 with
// maximum 4 gives 8 and 8.
RyFiberPool::Config RyFiberPool::normalized(Config config)
{
    if (config.warmFiberCount < 0) {
        config.warmFiberCount = 0;
    }
    if (config.maxFiberCount < config.warmFiberCount) {
        config.maxFiberCount = config.warmFiberCount;
    }
    if (config.spilloverFiberLimit < 0) {
        config.spilloverFiberLimit = 0;
    }
    if (config.fiberStackSize == 0) {
        config.fiberStackSize = kDefaultStackSize;
    }
    return config;
}

// Fibers that exist already are neither resized nor deleted; the new values count from the next
// admission or fiber creation on.
void RyFiberPool::setConfig(const Config& config)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    config_ = normalized(config);
}

RyFiberPool::Config RyFiberPool::config() const
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    return config_;
}

int RyFiberPool::capacity() const
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    const int value = std::min(config_.warmFiberCount, config_.maxFiberCount);
    return value < 0 ? 0 : value;
}

void RyFiberPool::setMainFiber(ry::plat::Fiber* mainFiber)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    mainFiber_ = mainFiber;
}

// The pool keeps these pointers and writes through them later, on every park for the first two, so
// the atomics must outlive that use. The first three may be null, in which case the matching step
// is skipped.
void RyFiberPool::setPlaces(std::atomic<ry::plat::Fiber*>* currentWorkFiber,
                            std::atomic<std::int64_t>* workItemStartNs,
                            std::atomic<std::uint8_t>* preemptRequested,
                            const std::atomic<std::uint8_t>* watchdogRunning)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    currentWorkFiber_ = currentWorkFiber;
    workItemStartNs_ = workItemStartNs;
    preemptRequested_ = preemptRequested;
    watchdogRunning_ = watchdogRunning;
}

void RyFiberPool::setObserver(RyFiberPoolObserver* observer)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    observer_.store(observer, std::memory_order_release);
}

// ---- counting ---------------------------------------------------------------

// Busy slots and slots with a fiber are counted as they change, so admission
// and lane choice never walk the slots.
void RyFiberPool::markBusy_(FiberSlot* slot, bool busy)
{
    // The count moves only when the state really changes, so a repeated call is harmless. A slot
    // without a fiber is not counted, which is why handleWatchdogReturn_ calls this before it
    // clears slot->fiber. Load and store are two steps, not one atomic addition, so two threads
    // must not change the count at once.
    if (slot->fiber != nullptr && slot->idle == busy) {
        busy_.store(busy_.load(std::memory_order_relaxed) + (busy ? 1 : -1), std::memory_order_relaxed);
    }
    slot->idle = !busy;
}

void RyFiberPool::setRunning_(FiberSlot* slot, bool running)
{
    if (slot->running != running) {
        running_.store(running_.load(std::memory_order_relaxed) + (running ? 1 : -1), std::memory_order_relaxed);
        slot->running = running;
    }
}

void RyFiberPool::updateLanePeakLocked_(int lane)
{
    peak_[lane] = std::max(peak_[lane], depth_[lane] + handedOffOn_(lane));
    publishLaneLocked_(lane);
}

void RyFiberPool::publishLaneLocked_(int lane)
{
    // Both written under lock_ only, so the sum stays exact.
    const int before = queuedHint_[lane].load(std::memory_order_relaxed);
    if (before != depth_[lane]) {
        queuedHint_[lane].store(depth_[lane], std::memory_order_relaxed);
        // The total moves by this lane's change alone: with 2 published, a depth of 5 and a total
        // of 9 it becomes 9 + 5 - 2 = 12.
        queuedTotalHint_.store(queuedTotalHint_.load(std::memory_order_relaxed) + depth_[lane] - before,
                               std::memory_order_relaxed);
    }
}

void RyFiberPool::addHandedOff_(int lane, int change) noexcept
{
    handedOffCount_[lane].store(handedOffOn_(lane) + change, std::memory_order_relaxed);
    handedOffTotal_.store(handedOffTotal() + change, std::memory_order_relaxed);
}

// Reads the hints without lock_, so the answer may be out of date by the time it is used, and it
// says nothing about whether a fiber is free. laneHasDispatchableWork gives the exact answer under
// the lock.
bool RyFiberPool::laneMayHaveQueuedWork(int lane) const noexcept
{
    const int target = normalizeLane(lane);
    return queuedHint_[target].load(std::memory_order_relaxed) != 0 || handedOffOn_(target) != 0;
}

// ---- slots ------------------------------------------------------------------

RyFiberPool::FiberSlot* RyFiberPool::createFiberSlotLocked_(bool spillover)
{
    // A pooled fiber parks by switching to the main fiber, so none is made before that one is
    // known.
    if (mainFiber_ == nullptr) {
        return nullptr;
    }
    auto* slot = new FiberSlot;
    slot->pool = this;
    slot->warm = !spillover;
    slot->spillover = spillover;
    slot->assignedLane = spillover ? 1 : 2;
    slot->lane = slot->assignedLane;
    slot->fresh = true;
    const std::int32_t stack = config_.fiberStackSize == 0 ? kDefaultStackSize : config_.fiberStackSize;
    int error = 0;
    slot->fiber = ry::plat::createFiber(static_cast<std::size_t>(stack > 0 ? stack : kDefaultStackSize),
                                        &RyFiberPool::fiberEntry, slot, &error);
    if (slot->fiber == nullptr) {
        RY_LOG_ERROR(kFiberPoolCategory) << "Failed to create fiber. Error: " << error;
        delete slot;
        return nullptr;
    }
    // Only a slot whose fiber exists is listed and counted. It also joins its idle queue here, so
    // a caller that wants it at once must take it off again, as acquireSlotLocked_ does.
    slots_.push_back(slot);
    ++(spillover ? spilloverWithFiber_ : warmWithFiber_);
    (spillover ? idleSpillover_ : idleWarm_).pushBack(slot);
    return slot;
}

void RyFiberPool::prewarm()
{
    const int target = capacity();
    for (;;) {
        // The lock is taken anew for each fiber, so other threads get a turn between creations.
        // The count is checked again each time, which keeps two concurrent calls from going past
        // the target. A failed creation ends the loop instead of being tried again.
        const std::lock_guard<RyMutexGate> hold(lock_);
        if (mainFiber_ == nullptr || warmWithFiberLocked_() >= target) {
            return;
        }
        if (createFiberSlotLocked_(false) == nullptr) {
            return;
        }
    }
}

// Two threads may both pass the first check; prewarm's own count keeps that harmless. The mark is
// set even when prewarm made fewer fibers than wanted, so a failed creation is not repeated by
// later calls. Without a main fiber the pool stays unmarked and a later call tries again.
[[gnu::noinline]] void RyFiberPool::warmUp_()
{
    {
        const std::lock_guard<RyMutexGate> hold(lock_);
        if (warmed_.load(std::memory_order_relaxed) || mainFiber_ == nullptr) {
            return;
        }
    }
    prewarm();
    const std::lock_guard<RyMutexGate> hold(lock_);
    warmed_.store(true, std::memory_order_release);
}

bool RyFiberPool::isWarmed() const
{
    return warmed_.load(std::memory_order_acquire);
}

// Takes an idle warm fiber first, for any lane. Lanes 2 and 3 stop there; lanes 0 and 1 go on to
// an idle spillover fiber and then to a new one within spilloverFiberLimit. Null means that the
// lane gets no fiber now.
RyFiberPool::FiberSlot* RyFiberPool::acquireSlotLocked_(int lane)
{
    absorbReleasedLocked_();
    FiberSlot* slot = nullptr;
    if (idleWarm_.head != nullptr) {
        slot = idleWarm_.popFront();
    } else if (lane >= 2) {
        return nullptr;
    } else if (idleSpillover_.head != nullptr) {
        slot = idleSpillover_.popFront();
    } else {
        if (spilloverWithFiberLocked_() >= config_.spilloverFiberLimit) {
            return nullptr;
        }
        slot = createFiberSlotLocked_(true);
        if (slot == nullptr) {
            // canServeNowLocked_ and neverServableLocked_ read this flag: after a failed creation
            // they no longer count on a new spillover fiber.
            spilloverBlocked_.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        // The queue was empty: the new slot is its only one.
        (void)idleSpillover_.popFront();
    }
    markBusy_(slot, true);
    return slot;
}

// Foretells acquireSlotLocked_ without taking anything, so the two must follow the same order of
// warm, spillover and new fibers. If they differed, a lane could be picked and then get no fiber.
bool RyFiberPool::canServeNowLocked_(int lane) const
{
    if (idleWarmLocked_()) {
        return true;
    }
    if (lane >= 2) {
        return false;
    }
    if (idleSpilloverLocked_()) {
        return true;
    }
    return mainFiber_ != nullptr && !spilloverBlocked_.load(std::memory_order_relaxed) &&
           spilloverWithFiberLocked_() < config_.spilloverFiberLimit;
}

bool RyFiberPool::neverServableLocked_(int lane) const
{
    // A busy or parked fiber will come back; only a pool with no fiber at all
    // for this lane, and no way to make one, can never serve it.
    if (warmWithFiberLocked_() > 0) {
        return false;
    }
    if (lane >= 2) {
        return true;
    }
    if (spilloverWithFiberLocked_() > 0) {
        return false;
    }
    return mainFiber_ == nullptr || spilloverBlocked_.load(std::memory_order_relaxed) ||
           config_.spilloverFiberLimit <= 0;
}

bool RyFiberPool::laneHasDispatchableWorkLocked_(int lane) const
{
    if (handedOffOn_(lane) != 0) {
        return true;
    }
    if (depth_[lane] == 0) {
        return false;
    }
    // A woken fiber brings its own stack, so it needs no free slot. The entry may still be another
    // thread's unsettled request that later proves void, so true here is no promise of a fiber to
    // run.
    if (!resumable_[lane].empty()) {
        return true;
    }
    if (posted_[lane].empty()) {
        return false;
    }
    // Posted work that can never get a fiber counts as dispatchable too, since waiting for a free
    // one would not end.
    return canServeNowLocked_(lane) || neverServableLocked_(lane);
}

bool RyFiberPool::laneHasDispatchableWork(int lane) const
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    return laneHasDispatchableWorkLocked_(normalizeLane(lane));
}

bool RyFiberPool::hasDispatchableWork() const
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    for (int lane = 0; lane < 4; ++lane) {
        if (laneHasDispatchableWorkLocked_(lane)) {
            return true;
        }
    }
    return false;
}

// Unlike hasDispatchableWork this also counts posted callables that must wait for a busy fiber to
// come free.
bool RyFiberPool::hasPendingWork() const
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    for (int lane = 0; lane < 4; ++lane) {
        if (!resumable_[lane].empty() || !posted_[lane].empty() || handedOffOn_(lane) != 0) {
            return true;
        }
    }
    return false;
}

int RyFiberPool::pickLaneLocked_()
{
    // Nothing changes while the lanes are weighed: each lane is looked at once.
    // An empty lane is told by its counts alone; depth_ counts both queues,
    // so a lane with depth and no resumable fiber has posted work.
    // The handed-off lists are this thread's own (the pick runs on it): with
    // none, their per-lane counts need no look.
    const bool handedOff = handedOffTotal() != 0;
    auto hasWork = [this, handedOff](int lane) {
        if (handedOff && handedOffOn_(lane) != 0) {
            return true;
        }
        if (depth_[lane] == 0) {
            return false;
        }
        return !resumable_[lane].empty() || canServeNowLocked_(lane) || neverServableLocked_(lane);
    };
    // Lane 0 goes before the others and spends no credit, so steady work there holds back lanes 1
    // to 3.
    if (hasWork(0)) {
        return 0;
    }
    const std::array<bool, 4> work{false, hasWork(1), hasWork(2), hasWork(3)};
    const int lanes = int{work[1]} + int{work[2]} + int{work[3]};
    if (lanes == 0) {
        return -1;
    }
    return lanes == 1 ? spendCreditOf_(work[1] ? 1 : (work[2] ? 2 : 3)) : pickAmong_(work);
}

int RyFiberPool::spendCreditOf_(int lane)
{
    // pickAmong_'s rounds for one lane with work: its credit is spent, and
    // all are refilled first when it (or every lane) has none left.
    int& credit = credits_[lane - 1];
    // With credits 5, 2, 0 and work on lane 3 alone, all go back to 8, 4, 1 and lane 3 then drops
    // to 0. The refill covers every lane, so the shares stay in proportion once other lanes have
    // work again.
    if (credit <= 0 || (credits_[0] <= 0 && credits_[1] <= 0 && credits_[2] <= 0)) {
        credits_ = kCreditRefill;
    }
    credit -= 1;
    return lane;
}

int RyFiberPool::pickAmong_(const std::array<bool, 4>& work)
{
    if (work[0]) {
        return 0;
    }
    const int lanes = int{work[1]} + int{work[2]} + int{work[3]};
    if (lanes == 0) {
        return -1;
    }
    if (lanes == 1) {
        return spendCreditOf_(work[1] ? 1 : (work[2] ? 2 : 3));
    }
    // From full credits with all three lanes busy, lane 1 is picked eight times, then lane 2 four
    // times, then lane 3 once. The second pass is for lanes with work but no credit while an idle
    // lane still holds some: with credits 0, 0, 1 and work on lanes 1 and 2 the first pass finds
    // nothing, the refill gives 8, 4, 1, and lane 1 is taken.
    for (int pass = 0; pass < 2; ++pass) {
        if (credits_[0] <= 0 && credits_[1] <= 0 && credits_[2] <= 0) {
            credits_ = kCreditRefill;
        }
        for (int lane = 1; lane <= 3; ++lane) {
            if (work[lane] && credits_[lane - 1] > 0) {
                credits_[lane - 1] -= 1;
                return lane;
            }
        }
        credits_ = kCreditRefill;
    }
    for (int lane = 1; lane <= 3; ++lane) {
        if (work[lane]) {
            return lane;
        }
    }
    return -1;
}

// On any other thread, even one with a main fiber of its own, this is false: wakes then become
// requests, and announceWait and withdrawWait do nothing.
bool RyFiberPool::onOwnerThread_() const
{
    // A main fiber record belongs to one thread: only there is it the
    // thread's own.
    return mainFiber_ != nullptr && ry::plat::isThreadAFiber() && ry::plat::threadMainFiber() == mainFiber_;
}

// The lane's list must not be empty, as its head is used unchecked. Slots leave in the order they
// were woken. Clearing queuedForResume lets the fiber be queued again after its next park.
RyFiberPool::FiberSlot* RyFiberPool::takeHandedOffOnLane_(int lane)
{
    HandedOff_& list = handedOff_[lane];
    FiberSlot* const slot = list.head;
    list.head = slot->nextHandedOff;
    if (list.head == nullptr) {
        list.tail = nullptr;
    }
    slot->nextHandedOff = nullptr;
    addHandedOff_(lane, -1);
    slot->queuedForResume = false;
    setRunning_(slot, true);
    slot->lane = lane;
    slot->resumed = true;
    return slot;
}

// Null does not mean that there is no work: it is also the answer when anything is queued under
// the lock, because the lanes must then be weighed together by pickLaneLocked_.
RyFiberPool::FiberSlot* RyFiberPool::takeHandedOff_()
{
    // With every other queue empty the lane choice depends on the handed-off
    // lanes alone, which only this thread changes. A post or wake another
    // thread makes meanwhile is taken as made just after this pick: the
    // hints it wrote are seen by any pick ordered after it.
    if (handedOffTotal() == 0 || queuedTotalHint_.load(std::memory_order_relaxed) != 0) {
        return nullptr;
    }
    if (handedOff_[0].head != nullptr) {
        return takeHandedOffOnLane_(0);
    }
    const std::array<bool, 4> work{false, handedOff_[1].head != nullptr, handedOff_[2].head != nullptr,
                                   handedOff_[3].head != nullptr};
    const int lanes = int{work[1]} + int{work[2]} + int{work[3]};
    const int lane = lanes == 1 ? spendCreditOf_(work[1] ? 1 : (work[2] ? 2 : 3)) : pickAmong_(work);
    return lane < 0 ? nullptr : takeHandedOffOnLane_(lane);
}

// ---- posting ------------------------------------------------------------------

int RyFiberPool::admissionLimitLocked_(int lane) const
{
    const int cap = std::max(0, std::min(config_.warmFiberCount, config_.maxFiberCount));
    return normalizeLane(lane) <= 1 ? cap + config_.spilloverFiberLimit : cap;
}

bool RyFiberPool::canAcceptLocked_(int lane) const
{
    return admissionLoadLocked_() < admissionLimitLocked_(lane);
}

void RyFiberPool::appendPostedLocked_(int lane, std::function<void()>&& callable)
{
    const int target = normalizeLane(lane);
    posted_[target].pushBack(std::move(callable));
    ++depth_[target];
    ++postedTotal_;
    updateLanePeakLocked_(target);
}

// The callable is moved from only when it is accepted. After false it is still intact in the
// caller's hands and can be offered again.
bool RyFiberPool::admit(int lane, std::function<void()>&& callable, bool countRefusal)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    if (canAcceptLocked_(lane)) {
        appendPostedLocked_(lane, std::move(callable));
        return true;
    }
    if (countRefusal) {
        ++rejected_;
    }
    return false;
}

int RyFiberPool::admitFront(std::deque<Delivery>& queue)
{
    if (queue.empty()) {
        return 0;
    }
    const std::lock_guard<RyMutexGate> hold(lock_);
    int load = admissionLoadLocked_();
    int moved = 0;
    // Stops at the first entry that does not fit, even if a later one for lane 0 or 1 would, so
    // the deliveries keep their order. The load is counted on locally because each appended
    // callable takes one place.
    while (!queue.empty() && load < admissionLimitLocked_(queue.front().lane)) {
        appendPostedLocked_(queue.front().lane, std::move(queue.front().callable));
        queue.pop_front();
        ++load;
        ++moved;
    }
    return moved;
}

// Can be negative: lanes 0 and 1 may fill the pool past the limit of lanes 2 and 3. With limits 12
// and 8 and a load of 11, lane 2 gets -3.
int RyFiberPool::admissionRoom(int lane) const
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    return admissionLimitLocked_(lane) - admissionLoadLocked_();
}

// Unlike admit this warms the pool first and counts every refusal. The callable stays with the
// caller when refused.
bool RyFiberPool::enqueuePostedEvent(int lane, std::function<void()>&& callable, bool* rejected)
{
    if (rejected != nullptr) {
        *rejected = false;
    }
    ensureWarm_();
    const std::lock_guard<RyMutexGate> hold(lock_);
    if (canAcceptLocked_(lane)) {
        appendPostedLocked_(lane, std::move(callable));
        return true;
    }
    ++rejected_;
    if (rejected != nullptr) {
        *rejected = true;
    }
    return false;
}

// ---- parking ------------------------------------------------------------------

RyFiberPool::FiberSlot* RyFiberPool::currentSlot() const
{
    FiberSlot* slot = currentSlot_;
    // currentSlot_ alone does not prove that the caller is that fiber; the comparison with the
    // running fiber does, and gives null on the main fiber and on other threads.
    if (slot != nullptr && slot->fiber != nullptr && slot->fiber == ry::plat::currentFiber()) {
        return slot;
    }
    return nullptr;
}

// Returns at once outside a pooled fiber. Otherwise it comes back either immediately, when a wake
// was already kept for the id, or after the main fiber has switched back here.
void RyFiberPool::suspendCurrent(int waitId)
{
    FiberSlot* slot = currentSlot();
    if (slot == nullptr || mainFiber_ == nullptr) {
        return;
    }
    // Open across the switch: the main fiber closes it, and opens it again
    // before switching back here on resumption.
    ry::runtime::NoPreemptScope section;
    // A wake another thread made before this park is settled first: it may
    // have been meant for the announcement this park follows.
    settleWakeRequests_();
    WaitTable_::Entry* entry = waits_.atHome(waitId);
    if (entry == nullptr) {
        // Other threads search the wait table under lock_, so adding an entry needs it, while the
        // owner's own lookups do not.
        const std::lock_guard<RyMutexGate> hold(lock_);
        entry = &waits_.claim(waitId);
    }
    // The wake came between announceWait and this park. It is used up here without a switch, so
    // the next park under the id waits again.
    if (entry->woken) {
        entry->woken = false;
        entry->announced = false;
        publishWait_(*entry);
        const std::lock_guard<RyMutexGate> hold(lock_);
        waits_.dropIfIdle(entry);
        return;
    }
    // A park after an announcement keeps its stamp: a wake another thread
    // queued for the announcement wakes this park.
    if (!entry->announced) {
        entry->stamp = ++lastStamp_;
    }
    entry->announced = false;
    if (entry->parked == nullptr) {
        parkedCount_.store(parkedCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else if (entry->parked != slot) {
        entry->parked->waitId = 0;
    }
    entry->parked = slot;
    // From here on another thread may ask for the wake, although this fiber has not switched away
    // yet. That is harmless: it only queues a request, and the owner thread settles it once it
    // gets to run other code.
    publishWait_(*entry);
    slot->waitId = waitId;
    setRunning_(slot, false);
    slot->waiting = true;
    // A parked fiber still holds its frames, so it stays busy and cannot be handed other work.
    markBusy_(slot, true);
    // Both places are cleared before the switch, so a reader does not take the parked item for the
    // one running.
    if (currentWorkFiber_ != nullptr) {
        currentWorkFiber_->store(nullptr, std::memory_order_release);
    }
    if (workItemStartNs_ != nullptr) {
        workItemStartNs_->store(0, std::memory_order_release);
    }
    ry::plat::switchToFiber(mainFiber_);
}

// Must follow each change of parked, announced or stamp, because requestWake_ sees only this word
// and not the plain fields. The release store pairs with the acquire load there.
void RyFiberPool::publishWait_(WaitTable_::Entry& entry) noexcept
{
    const std::uint64_t marks = (entry.parked != nullptr ? kWaitParked : 0) | (entry.announced ? kWaitAnnounced : 0);
    entry.shared.value.store((entry.stamp << kWaitMarkBits) | marks, std::memory_order_release);
}

// True means that the wake was accepted, not that the fiber has run. From another thread it means
// only that a request was queued, which the owner may later find already answered.
bool RyFiberPool::resumeWaiting(int waitId, int lane)
{
    return onOwnerThread_() ? resumeOnOwner_(waitId, lane) : requestWake_(waitId, lane);
}

// The entry must have a parked slot, since the count drops by one in any case. Null means that the
// slot has lost its fiber and there is nothing to resume.
RyFiberPool::FiberSlot* RyFiberPool::takeParked_(WaitTable_::Entry& entry, int lane)
{
    FiberSlot* const slot = entry.parked;
    entry.parked = nullptr;
    publishWait_(entry);
    parkedCount_.store(parkedCount_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    // The entry stays, idle, for the id's next park (a waiter that parks
    // again under the same id finds it at once); idle entries are cleared
    // before the table would grow.
    if (slot->fiber == nullptr) {
        return nullptr;
    }
    slot->waitId = 0;
    slot->waiting = false;
    slot->lane = lane;
    return slot;
}

bool RyFiberPool::resumeOnOwner_(int waitId, int lane)
{
    // Wakes other threads made earlier take their parks first.
    settleWakeRequests_();
    WaitTable_::Entry* entry = waits_.find(waitId);
    if (entry == nullptr || entry->parked == nullptr) {
        // The waiter has announced but not parked yet, so the wake is kept for suspendCurrent to
        // find. A second wake before the park finds the announcement gone and gets false.
        if (entry != nullptr && entry->announced) {
            entry->announced = false;
            entry->woken = true;
            publishWait_(*entry);
            return true;
        }
        return false;
    }
    const int target = normalizeLane(lane);
    FiberSlot* const slot = takeParked_(*entry, target);
    if (slot == nullptr) {
        return false;
    }
    if (slot->queuedForResume) {
        return true;
    }
    slot->queuedForResume = true;
    if (resumableHint_[target].load(std::memory_order_relaxed) == 0) {
        // Nothing woken elsewhere waits on the lane: the fiber goes on this
        // thread's own list, without the lock.
        HandedOff_& list = handedOff_[target];
        slot->nextHandedOff = nullptr;
        (list.tail != nullptr ? list.tail->nextHandedOff : list.head) = slot;
        list.tail = slot;
        addHandedOff_(target, 1);
        // This peak is kept apart from peak_, which is written under the lock; stats reports the
        // larger of the two.
        const int deep = queuedHint_[target].load(std::memory_order_relaxed) + handedOffOn_(target);
        if (deep > handedOffPeak_[target].load(std::memory_order_relaxed)) {
            handedOffPeak_[target].store(deep, std::memory_order_relaxed);
        }
        return true;
    }
    // Entries already wait on the lane's shared queue, so the fiber goes behind them. It is known
    // here, so the entry needs no wait id or stamp.
    const std::lock_guard<RyMutexGate> hold(lock_);
    resumable_[target].push_back(Resumable_{slot, 0, 0});
    setResumableLocked_(target);
    return true;
}

bool RyFiberPool::requestWake_(int waitId, int lane)
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    WaitTable_::Entry* entry = waits_.find(waitId);
    if (entry == nullptr) {
        return false;
    }
    const std::uint64_t word = entry->shared.value.load(std::memory_order_acquire);
    const std::uint64_t stamp = word >> kWaitMarkBits;
    // Each stamp can be claimed once. If a park has stamp 5, the first request claims 5 and a
    // second one gets false; the next park has a higher stamp and can be claimed again.
    if ((word & (kWaitParked | kWaitAnnounced)) == 0 || entry->claimedStamp == stamp) {
        return false;
    }
    entry->claimedStamp = stamp;
    const int target = normalizeLane(lane);
    // The null slot marks an unsettled request. The parked slot itself is a plain field of the
    // owner thread, so this thread passes on only the id and the stamp.
    resumable_[target].push_back(Resumable_{nullptr, waitId, stamp});
    wakeRequests_.store(wakeRequests_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    setResumableLocked_(target);
    return true;
}

void RyFiberPool::setResumableLocked_(int lane)
{
    // Called after one more entry on the lane's resumable queue.
    ++depth_[lane];
    resumableHint_[lane].store(static_cast<int>(resumable_[lane].size()), std::memory_order_relaxed);
    updateLanePeakLocked_(lane);
}

void RyFiberPool::settleWakeRequestsSlow_()
{
    const std::lock_guard<RyMutexGate> hold(lock_);
    settleWakeRequestsLocked_();
}

// Turns requests into slots in place: `kept` trails `at`, a request that finds its park keeps its
// position on the lane, and one that finds none is left out. Entries that already hold a slot are
// just copied along.
void RyFiberPool::settleWakeRequestsLocked_()
{
    if (wakeRequests_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    for (int lane = 0; lane < 4; ++lane) {
        std::deque<Resumable_>& queue = resumable_[lane];
        auto kept = queue.begin();
        for (auto at = queue.begin(); at != queue.end(); ++at) {
            if (at->slot == nullptr) {
                WaitTable_::Entry* entry = waits_.find(at->waitId);
                if (entry == nullptr || entry->stamp != at->stamp) {
                    continue;  // that park was woken here first
                }
                // The stamp fits but nobody is parked: the wake is either kept for an announcement
                // still open or dropped because that was used up or withdrawn.
                if (entry->parked == nullptr) {
                    if (entry->announced) {
                        entry->announced = false;
                        entry->woken = true;
                        publishWait_(*entry);
                    }
                    continue;
                }
                FiberSlot* const slot = takeParked_(*entry, lane);
                if (slot == nullptr || slot->queuedForResume) {
                    continue;
                }
                slot->queuedForResume = true;
                at->slot = slot;
            }
            *kept++ = *at;
        }
        const int dropped = static_cast<int>(queue.end() - kept);
        if (dropped != 0) {
            queue.erase(kept, queue.end());
            // Every request was counted in depth_ when it was queued, so those left out must be
            // taken off again, or the lane would seem to have work for ever.
            depth_[lane] -= dropped;
            resumableHint_[lane].store(static_cast<int>(queue.size()), std::memory_order_relaxed);
            publishLaneLocked_(lane);
        }
    }
    wakeRequests_.store(0, std::memory_order_relaxed);
}

// Call it before making the id known to whoever will wake it; a wake that comes before the park is
// then kept. Earlier requests are settled first and an old unused wake is cleared, so neither can
// end the new wait. The new stamp sets this wait apart from earlier ones.
void RyFiberPool::announceWait(int waitId)
{
    if (!onOwnerThread_()) {
        return;
    }
    settleWakeRequests_();
    WaitTable_::Entry* entry = waits_.find(waitId);
    if (entry == nullptr) {
        const std::lock_guard<RyMutexGate> hold(lock_);
        entry = &waits_.claim(waitId);
    }
    entry->woken = false;
    entry->announced = true;
    entry->stamp = ++lastStamp_;
    publishWait_(*entry);
}

void RyFiberPool::withdrawWait(int waitId)
{
    if (!onOwnerThread_()) {
        return;
    }
    // A request already queued for the announcement is settled first, so it turns into a kept wake
    // that is cleared below instead of reaching a later wait under the same id.
    settleWakeRequests_();
    if (WaitTable_::Entry* entry = waits_.find(waitId)) {
        entry->announced = false;
        entry->woken = false;
        publishWait_(*entry);
        const std::lock_guard<RyMutexGate> hold(lock_);
        waits_.dropIfIdle(entry);
    }
}

// ---- statistics, retirement, shutdown ----------------------------------------

RyFiberPool::Stats RyFiberPool::stats() const
{
    // The lock holds the queues still, but the owner thread changes several of these counters
    // without it, so the figures may not quite agree with each other.
    const std::lock_guard<RyMutexGate> hold(lock_);
    Stats s;
    s.warmFibers = warmWithFiberLocked_();
    s.spilloverFibers = spilloverWithFiberLocked_();
    s.idleFibers = idleWarm_.size + idleSpillover_.size +
                   releasedWarm_.load(std::memory_order_relaxed) + releasedSpillover_.load(std::memory_order_relaxed);
    s.runningFibers = running_.load(std::memory_order_relaxed);
    s.waitingFibers = parkedCount_.load(std::memory_order_relaxed);
    for (int lane = 0; lane < 4; ++lane) {
        s.depth[lane] = depth_[lane] + handedOffOn_(lane);
        s.peak[lane] = std::max(peak_[lane], handedOffPeak_[lane].load(std::memory_order_relaxed));
    }
    s.rejected = rejected_;
    s.completed = completed_.load(std::memory_order_relaxed);
    s.reused = reused_;
    return s;
}

void RyFiberPool::handleWatchdogReturn_(FiberSlot* slot)
{
    // Only a fiber the thread was actually sent away from is retired; a
    // request still in flight, refused or overtaken is just cleared (it is
    // stamped with its item, so it can no longer act on another one).
    // The load first: most items end with no request at all, and an
    // exchange is a locked instruction on every one of them.
    if (slot == nullptr || preemptRequested_ == nullptr || preemptRequested_->load(std::memory_order_acquire) == 0 ||
        preemptRequested_->exchange(0, std::memory_order_acq_rel) != ry::plat::PreemptTarget::kRedirected) {
        return;
    }
    RY_LOG_WARNING(kFiberPoolCategory) << "Watchdog preempted a pooled fiber on Windows; retiring the fiber slot.";
    ry::plat::Fiber* old = nullptr;
    std::function<void()> abandoned;
    {
        const std::lock_guard<RyMutexGate> hold(lock_);
        old = slot->fiber;
        markBusy_(slot, false);
        --(slot->spillover ? spilloverWithFiber_ : warmWithFiber_);
        slot->fiber = nullptr;
        // The callable is moved out so that its captures are destroyed at the end, with lock_
        // released and the old fiber gone.
        abandoned = std::move(slot->task);
        slot->task = nullptr;
        resetSlotState_(slot);
        removeSlotFromQueuesLocked_(slot);
    }
    // The abandoned frames are never unwound: objects living in them must
    // stop being alive before the stack is unmapped (a new fiber may map the
    // same range).
    RyObjectRuntimeBridge::forgetObjectsIn(ry::plat::fiberStackLow(old), ry::plat::fiberStackSize(old));
    ry::plat::deleteFiber(old);
    abandoned = nullptr;
    // Makes up for a retired warm fiber. A spillover fiber is not replaced here, as prewarm counts
    // warm ones only.
    prewarm();
}

// Empties the pool under the lock but destroys callables and fibers after releasing it. It must
// not run on one of the pool's own fibers, since it deletes their stacks.
void RyFiberPool::shutdown()
{
    std::vector<ry::plat::Fiber*> fibers;
    std::array<PostedQueue_, 4> droppedTasks;
    std::vector<std::function<void()>> slotTasks;
    {
        const std::lock_guard<RyMutexGate> hold(lock_);
        for (FiberSlot* slot : slots_) {
            // The main fiber was handed in through setMainFiber and is not the pool's to delete.
            if (slot->fiber != nullptr && slot->fiber != mainFiber_) {
                fibers.push_back(slot->fiber);
            }
            slot->fiber = nullptr;
            if (slot->task) {
                slotTasks.push_back(std::move(slot->task));
            }
        }
        droppedTasks.swap(posted_);
        for (auto& queue : resumable_) {
            queue.clear();
        }
        wakeRequests_.store(0, std::memory_order_relaxed);
        for (int lane = 0; lane < 4; ++lane) {
            resumableHint_[lane].store(0, std::memory_order_relaxed);
            handedOff_[lane] = HandedOff_{};
            handedOffCount_[lane].store(0, std::memory_order_relaxed);
        }
        handedOffTotal_.store(0, std::memory_order_relaxed);
        depth_.fill(0);
        postedTotal_ = 0;
        releasedHead_ = nullptr;
        releasedTail_ = nullptr;
        releasedWarm_.store(0, std::memory_order_relaxed);
        releasedSpillover_.store(0, std::memory_order_relaxed);
        running_.store(0, std::memory_order_relaxed);
        for (std::atomic<int>& count : queuedHint_) {
            count.store(0, std::memory_order_relaxed);
        }
        queuedTotalHint_.store(0, std::memory_order_relaxed);
        waits_.clear();
        parkedCount_.store(0, std::memory_order_relaxed);
        idleWarm_.clear();
        idleSpillover_.clear();
        for (FiberSlot* slot : slots_) {
            delete slot;
        }
        slots_.clear();
        busy_.store(0, std::memory_order_relaxed);
        warmWithFiber_ = 0;
        spilloverWithFiber_ = 0;
        // Lets warmUp_ fill the pool again should it be used after this.
        warmed_.store(false, std::memory_order_release);
        currentSlot_ = nullptr;
    }
    // Callables are destroyed with no lock held: their captures may post.
    for (auto& queue : droppedTasks) {
        queue.clear();
    }
    slotTasks.clear();
    // Fibers go last, after the callables that were still held in the slots.
    for (ry::plat::Fiber* fiber : fibers) {
        ry::plat::deleteFiber(fiber);
    }
}
