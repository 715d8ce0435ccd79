// RyFiberPool: runs an event loop's work on pooled fibers of the loop thread.
//
// Work arrives on four lanes (0 most urgent; any lane number other than 0, 1
// and 2 means 3): callables not yet started (posted events) and parked fibers
// that were woken (resumable). The loop asks for one work item at a time
// (runNextWorkItem), or for a run of them (runNextWorkItems); an item runs on
// a fiber until it finishes or parks itself under a wait id (suspendCurrent),
// and control comes back to the thread's main fiber, or, within a run, the
// fiber that finished starts the next posted item itself. Every item is
// picked alike either way: lane 0 always goes first; lanes 1, 2 and 3 share
// the rest 8:4:1.
//
// The pool keeps `capacity()` warm fibers, made at warm-up and reused task
// after task; lanes 0 and 1 may add up to `spilloverFiberLimit` spillover
// fibers when no warm one is idle. Admission: lanes 0 and 1 are admitted
// while busy + queued < capacity + spilloverFiberLimit, lanes 2 and 3 while
// busy + queued < capacity. An admitted item is never dropped because every
// fiber is busy at that moment: it stays at the head of its lane until a
// fiber that may serve it is free, and such a lane counts as empty for lane
// choice and for hasDispatchableWork(). It is dropped (warning "Dropping
// queued fiber task because no dispatch slot is available.", counted as
// rejected) only when no fiber could ever serve it.
//
// Threads: runNextWorkItem, suspendCurrent, announceWait, withdrawWait,
// handleWatchdogReturn_, shutdown and prewarm run on the owning thread (the
// one whose main fiber was given); enqueuePostedEvent, resumeWaiting, stats,
// hasPendingWork, hasDispatchableWork, laneHasDispatchableWork and setConfig
// on any thread.
//
// Parking: only the owning thread changes a wait's state, so a park and a
// wake made there take no lock and no locked instruction. A wake from
// another thread reads the wait's published state under the lock and, when
// the id is parked or announced, queues a request on its lane (counted in
// the lane's depth) that the owning thread settles before its next pick,
// park or wake: the park the request saw is woken then, unless the owning
// thread woke that park first (a wake made at the same moment on both
// threads may then answer true on both; the fiber still runs once).
// The pool lock (a framework lock, taken after any loop mutex) is never held
// across a fiber switch or while a task or the observer runs. A finished item
// gives its fiber back without the lock (only the owning thread hands fibers
// out); stats and admission on other threads see the freed place at once.
//
// Ownership: the pool owns its slots and their fibers; shutdown() or the
// destructor frees them, abandoning parked work (its stack frames are never
// unwound). Callables are destroyed on the thread that drops them.
#pragma once

#include "core/base/RyMutexGate.h"
#include "core/runtime/RyFiberWaitTable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class RyFiberPoolObserver;

namespace ry::plat {
class Fiber;
}

class RyFiberPool {
public:
    struct Config {
        std::int32_t warmFiberCount = 500;
        std::int32_t maxFiberCount = 500;
        std::int32_t spilloverFiberLimit = 16;
        std::int32_t fiberStackSize = 0x20000;
    };

    struct Stats {
        int warmFibers = 0;
        int spilloverFibers = 0;
        int idleFibers = 0;
        int runningFibers = 0;
        int waitingFibers = 0;
        std::array<int, 4> depth{};
        std::array<int, 4> peak{};
        std::uint64_t rejected = 0;
        std::uint64_t completed = 0;
        std::uint64_t reused = 0;
    };

    struct FiberSlot {
        RyFiberPool* pool = nullptr;
        ry::plat::Fiber* fiber = nullptr;  // null once retired
        std::function<void()> task;
        int assignedLane = 2;
        int lane = 2;
        int waitId = 0;
        bool warm = false;
        bool spillover = false;
        bool idle = true;
        bool running = false;
        bool waiting = false;
        bool queuedForResume = false;
        bool hasTask = false;
        bool fresh = false;
        bool resumed = false;
        // Owner thread: the next slot released without the pool lock, and
        // the next one on the same lane's handed-off list.
        FiberSlot* nextReleased = nullptr;
        FiberSlot* nextHandedOff = nullptr;
        // Pool lock: the next slot on the same idle queue.
        FiberSlot* nextIdle = nullptr;
    };

    RyFiberPool();
    ~RyFiberPool();
    RyFiberPool(const RyFiberPool&) = delete;
    RyFiberPool& operator=(const RyFiberPool&) = delete;

    // Lanes 0, 1, 2 as themselves, anything else 3.
    static int normalizeLane(int lane) noexcept;

    // Replaces and normalises the Config: negative warm count and spillover
    // limit become 0, maxFiberCount is raised to warmFiberCount, a stack size
    // of 0 becomes 0x20000. Fibers already made keep their stack size.
    void setConfig(const Config& config);
    Config config() const;
    // min(warmFiberCount, maxFiberCount), 0 when negative.
    int capacity() const;
    static Config normalized(Config config);

    // Set-up by the owning application, before the first work item: the
    // thread's main fiber and the places published to while an item runs
    // (each may be null). The watchdog reads the first two without the lock.
    // With `watchdogRunning` given, an item's start is stamped only while it
    // is set (an item that started before it was set is not stamped, so the
    // watchdog leaves it alone); without it every item is stamped.
    void setMainFiber(ry::plat::Fiber* mainFiber);
    void setPlaces(std::atomic<ry::plat::Fiber*>* currentWorkFiber, std::atomic<std::int64_t>* workItemStartNs,
                   std::atomic<std::uint8_t>* preemptRequested,
                   const std::atomic<std::uint8_t>* watchdogRunning = nullptr);
    void setObserver(RyFiberPoolObserver* observer);

    // A callable waiting for admission, with the lane it is meant for.
    struct Delivery {
        std::function<void()> callable;
        int lane = 2;
    };

    // Queues `callable` on the lane's posted-event queue when admitted and
    // answers true; otherwise counts a rejection, sets *rejected (when given)
    // and answers false, leaving `callable` untouched.
    bool enqueuePostedEvent(int lane, std::function<void()>&& callable, bool* rejected = nullptr);
    // The admission alone, locking itself: queues `callable` and answers true
    // when admitted; otherwise answers false, leaving `callable` untouched,
    // and counts a rejection only when `countRefusal`. May be called with a
    // loop mutex held (loop mutex, then the pool lock).
    [[nodiscard]] bool admit(int lane, std::function<void()>&& callable, bool countRefusal);
    // Admits deliveries from the front of `queue` while each is admitted,
    // in order, under one hold; answers how many moved. Loop mutex may be held.
    int admitFront(std::deque<Delivery>& queue);
    // Places still free for `lane` now: its admission bound less busy and
    // queued items (negative when over).
    int admissionRoom(int lane) const;

    // Any of the eight queues non-empty.
    bool hasPendingWork() const;
    // Work that runNextWorkItem could take now (see the header comment).
    bool hasDispatchableWork() const;
    bool laneHasDispatchableWork(int lane) const;
    // Lock-free hints for a loop deciding whether to look at all: false
    // means nothing was queued (on any lane, or on `lane`) at a moment during
    // the call; true only that something may be. Work queued by another
    // thread meanwhile is seen by a later call.
    bool mayHaveQueuedWork() const noexcept
    {
        return queuedTotalHint_.load(std::memory_order_relaxed) != 0 || handedOffTotal() != 0;
    }
    bool laneMayHaveQueuedWork(int lane) const noexcept;

    // Runs at most one work item on its fiber and answers true, also when the
    // item was dropped; false when nothing could be dispatched.
    bool runNextWorkItem();
    // Runs the next work item as runNextWorkItem does, and up to
    // `maxItems` - 1 more after it while each next pick is a posted item a
    // warm fiber would start: that item runs on the fiber the one before gave
    // back, without a switch through the main fiber (each is still picked by
    // the lane rules, stamped for the watchdog and counted as its own item).
    // The run goes back to the main fiber at the first item that parks, at
    // any other pick, with an observer set, on a watchdog request, or when
    // the batch guard says no. Answers the items run (a dropped one counts),
    // 0 when nothing could be dispatched.
    int runNextWorkItems(int maxItems);
    // Asked on the item's fiber before each further item of such a run,
    // with `context`: false ends the run there (a loop that quits, a more
    // urgent event queued meanwhile). Set-up, before the first work item.
    void setBatchGuard(bool (*goOn)(void* context), void* context);

    // Parks the running pooled fiber under `waitId` until resumeWaiting(id).
    // Outside a pooled fiber of this pool it returns at once. When the id was
    // announced and already woken, it returns at once too.
    void suspendCurrent(int waitId);

    // Wakes the fiber parked under `waitId` onto `lane`'s resumable queue and
    // answers true. An announced id not yet parked records the wake and
    // answers true; an unknown id answers false.
    bool resumeWaiting(int waitId, int lane);

    // Declares that the running code is about to park under `waitId`, so a
    // wake arriving before the park is not lost. withdrawWait forgets an
    // announcement that will not be followed by a park. Owning thread only
    // (a call from another thread does nothing).
    void announceWait(int waitId);
    void withdrawWait(int waitId);

    void prewarm();
    // Every post and every dispatch asks; once warm it is one load.
    void ensureWarm_()
    {
        if (!warmed_.load(std::memory_order_acquire)) {
            warmUp_();
        }
    }
    bool isWarmed() const;

    Stats stats() const;

    // The slot whose fiber runs the calling code, else null.
    FiberSlot* currentSlot() const;

    // Drops queued callables unrun, abandons parked fibers and frees every
    // slot and fiber. The pool can be warmed again afterwards.
    void shutdown();

    // After each dispatch: when the watchdog's redirect took the thread off
    // this slot's fiber, retires the slot (objects on its stack leave the
    // live-object set, the fiber is deleted and never used again; its task is
    // destroyed unrun to its end) and warms a new one. Any other request
    // state is cleared without retiring.
    void handleWatchdogReturn_(FiberSlot* slot);

private:
    using WaitTable_ = RyFiberWaitTable<FiberSlot>;

    // Admission: busy + queued now, and the bound it must stay below for
    // `lane` (capacity, plus the spillover limit for lanes 0 and 1).
    bool canAcceptLocked_(int lane) const;
    int admissionLoadLocked_() const { return busyLocked_() + queuedLocked_(); }
    int admissionLimitLocked_(int lane) const;
    void appendPostedLocked_(int lane, std::function<void()>&& callable);
    bool laneHasDispatchableWorkLocked_(int lane) const;
    void warmUp_();

    // runNextWorkItems past the lock-free pick.
    int runNextLockedItem_(int chain);
    // On a warm fiber whose item just ended (slot released): takes the next
    // item onto the same slot when it is a posted item and the run may go
    // on (see runNextWorkItems); false leaves everything as it was.
    bool takeChainedItem_(FiberSlot* slot);
    bool takeChainedItemLocked_(FiberSlot* slot);

    static void fiberEntry(void* slot);
    void fiberMain_(FiberSlot* slot);
    static void executeCallbackSafely_(std::function<void()>& task);

    FiberSlot* createFiberSlotLocked_(bool spillover);
    FiberSlot* acquireSlotLocked_(int lane);
    int pickLaneLocked_();
    // Lane 0 first, then lanes 1-3 by their credits, among lanes with work.
    int pickAmong_(const std::array<bool, 4>& work);
    // The pick when `lane` (1-3) is the only one of lanes 1-3 with work.
    int spendCreditOf_(int lane);
    // True on the thread whose main fiber the pool was given.
    bool onOwnerThread_() const;
    // The lock-free pick: a handed-off fiber when nothing else is queued.
    FiberSlot* takeHandedOff_();
    FiberSlot* takeHandedOffOnLane_(int lane);
    int handedOffOn_(int lane) const { return handedOffCount_[lane].load(std::memory_order_relaxed); }
    bool canServeNowLocked_(int lane) const;
    bool neverServableLocked_(int lane) const;
    void releaseSlot_(FiberSlot* slot);
    void resetSlotState_(FiberSlot* slot);
    void setRunning_(FiberSlot* slot, bool running);
    // Owner thread, pool lock held: puts the slots released since the last
    // hold on their idle queues, in the order they were released.
    void absorbReleasedLocked_();
    void absorbReleasedSlowLocked_();
    void removeSlotFromQueuesLocked_(FiberSlot* slot);
    void updateLanePeakLocked_(int lane);
    // queuedHint_[lane] from the lane's two queues.
    void publishLaneLocked_(int lane);
    // Parking and waking on the owning thread, and a wake from another one.
    bool resumeOnOwner_(int waitId, int lane);
    bool requestWake_(int waitId, int lane);
    // Owning thread: takes the parked fiber out of `entry` (its wait is over)
    // and gives it ready for a lane; null when it has no fiber.
    FiberSlot* takeParked_(WaitTable_::Entry& entry, int lane);
    // Owning thread: the entry's marks to the word other threads read.
    static void publishWait_(WaitTable_::Entry& entry) noexcept;
    // Owning thread, lock held: the wake requests of other threads, each
    // turned into its woken fiber in its place, or dropped when its park was
    // woken already (an announced id is marked woken instead).
    void settleWakeRequestsLocked_();
    void settleWakeRequests_()
    {
        if (wakeRequests_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            settleWakeRequestsSlow_();
        }
    }
    void settleWakeRequestsSlow_();
    void setResumableLocked_(int lane);
    // What runSlot_ needs of a picked slot, read where it was picked (in the
    // hold that picked it, or on the owning thread by the lock-free pick).
    struct SlotRun_ {
        FiberSlot* slot = nullptr;
        ry::plat::Fiber* fiber = nullptr;
        RyFiberPoolObserver* observer = nullptr;
        int lane = 2;
        bool resumed = false;
    };
    SlotRun_ slotRun_(FiberSlot* slot) const;
    // Switches to the picked slot's fiber; up to `chain` posted items may
    // follow on it (takeChainedItem_). Answers how many did.
    int runSlot_(const SlotRun_& run, int chain);
    // Owner thread only (the pool lock is not needed).
    void markBusy_(FiberSlot* slot, bool busy);
    int warmWithFiberLocked_() const { return warmWithFiber_; }
    int spilloverWithFiberLocked_() const { return spilloverWithFiber_; }
    int busyLocked_() const { return busy_.load(std::memory_order_relaxed); }
    int queuedLocked_() const { return postedTotal_; }
    // The lane's first posted task into `into`, its depth and the total kept.
    void takePostedLocked_(int lane, std::function<void()>& into) noexcept
    {
        posted_[lane].takeFront(into);
        --depth_[lane];
        --postedTotal_;
    }
    bool idleWarmLocked_() const
    {
        return idleWarm_.head != nullptr || releasedWarm_.load(std::memory_order_relaxed) != 0;
    }
    bool idleSpilloverLocked_() const
    {
        return idleSpillover_.head != nullptr || releasedSpillover_.load(std::memory_order_relaxed) != 0;
    }

    // A framework lock (RyMutex's plain form, without the mode dispatch).
    mutable RyMutexGate lock_;

    // Fixed once the owning application set them up.
    ry::plat::Fiber* mainFiber_ = nullptr;
    std::atomic<ry::plat::Fiber*>* currentWorkFiber_ = nullptr;
    std::atomic<std::int64_t>* workItemStartNs_ = nullptr;
    // Set under lock_; read without it by the lock-free pick.
    std::atomic<RyFiberPoolObserver*> observer_{nullptr};
    std::atomic<std::uint8_t>* preemptRequested_ = nullptr;
    const std::atomic<std::uint8_t>* watchdogRunning_ = nullptr;
    bool (*batchGuard_)(void*) = nullptr;
    void* batchGuardContext_ = nullptr;
    // Owning thread only: items the running fiber may still take on after
    // its own (set by runSlot_ before each switch), and how many it took.
    int chainLeft_ = 0;
    int chainRan_ = 0;

    // Written under lock_; read without it by the warm-up check every post
    // makes, which must not take the pool lock once the pool is warm.
    std::atomic<bool> warmed_{false};
    // Written by the owning thread only, with or without lock_ (a finished
    // task gives its slot back without it); read by any thread under lock_.
    // One writer, so updates are a plain load and store, not a locked
    // read-modify-write.
    std::atomic<int> busy_{0};            // slots with a fiber, not idle
    std::atomic<int> running_{0};         // slots running their fiber
    std::atomic<int> releasedWarm_{0};    // warm slots on the released list
    std::atomic<int> releasedSpillover_{0};
    std::atomic<std::uint64_t> completed_{0};
    // Set when making a spillover fiber failed; cleared when a slot frees up,
    // so a failing mmap does not make the loop spin on an undispatchable item.
    std::atomic<bool> spilloverBlocked_{false};
    // Owning thread only: slots released since the last hold that looked at
    // the idle queues, oldest first (linked through nextReleased).
    FiberSlot* releasedHead_ = nullptr;
    FiberSlot* releasedTail_ = nullptr;
    // Owning thread only: fibers the owning thread itself woke, per lane,
    // oldest first. A wake goes here only while the lane's resumable_ queue
    // is empty, so each of these is older than everything there, and the
    // lane serves them first. With nothing else queued, the next pick takes
    // one without the pool lock.
    // Linked through nextHandedOff: a wake and a pick allocate nothing.
    struct HandedOff_ {
        FiberSlot* head = nullptr;
        FiberSlot* tail = nullptr;
    };
    std::array<HandedOff_, 4> handedOff_{};
    // Their sizes: written by the owning thread, read by any.
    std::array<std::atomic<int>, 4> handedOffCount_{};
    // Their sum, written by the owning thread alone (a plain load and store).
    std::atomic<int> handedOffTotal_{0};
    int handedOffTotal() const noexcept { return handedOffTotal_.load(std::memory_order_relaxed); }
    void addHandedOff_(int lane, int change) noexcept;

    // Everything below: lock_.
    Config config_;
    std::vector<FiberSlot*> slots_;
    int warmWithFiber_ = 0;
    int spilloverWithFiber_ = 0;
    // Idle slots, oldest first, linked through nextIdle (a pick and a
    // release move a pointer, not a deque element).
    struct IdleQueue_ {
        FiberSlot* head = nullptr;
        FiberSlot* tail = nullptr;
        int size = 0;
        void pushBack(FiberSlot* slot) noexcept
        {
            slot->nextIdle = nullptr;
            (tail != nullptr ? tail->nextIdle : head) = slot;
            tail = slot;
            ++size;
        }
        FiberSlot* popFront() noexcept
        {
            FiberSlot* const slot = head;
            head = slot->nextIdle;
            if (head == nullptr) {
                tail = nullptr;
            }
            slot->nextIdle = nullptr;
            --size;
            return slot;
        }
        void remove(FiberSlot* slot) noexcept;
        void clear() noexcept { *this = IdleQueue_{}; }
    };
    IdleQueue_ idleWarm_;
    IdleQueue_ idleSpillover_;
    // Woken fibers behind wakes of other threads, and those wakes' requests
    // (no slot yet: the id and the stamp of the park they saw) until settled.
    struct Resumable_ {
        FiberSlot* slot = nullptr;
        int waitId = 0;
        std::uint64_t stamp = 0;
    };
    std::array<std::deque<Resumable_>, 4> resumable_;
    // Their sizes, written under lock_, read by the owning thread without it
    // (a wake goes on the handed-off list only while its lane's is 0), and
    // how many requests wait to be settled.
    std::array<std::atomic<int>, 4> resumableHint_{};
    std::atomic<int> wakeRequests_{0};
    // Callables not yet started, oldest first: a ring over a power-of-two
    // array that only grows (admission bounds it), so a post and a pick
    // move a callable in and out and allocate nothing once it has room.
    class PostedQueue_ {
    public:
        bool empty() const noexcept { return count_ == 0; }
        std::size_t size() const noexcept { return count_; }
        void pushBack(std::function<void()>&& callable)
        {
            if (count_ == items_.size()) {
                grow_();
            }
            items_[(head_ + count_) & (items_.size() - 1)] = std::move(callable);
            ++count_;
        }
        // Moves the oldest out into `into` (which must be empty).
        void takeFront(std::function<void()>& into) noexcept
        {
            into.swap(items_[head_]);
            head_ = (head_ + 1) & (items_.size() - 1);
            --count_;
        }

        // Destroys the callables, oldest first.
        void clear() noexcept;

    private:
        void grow_();
        std::vector<std::function<void()>> items_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };
    std::array<PostedQueue_, 4> posted_;
    // Per lane, posted_ plus resumable_ sizes, and all of posted_: kept as the
    // queues change, since a deque's size is a walk of its node map.
    std::array<int, 4> depth_{};
    int postedTotal_ = 0;
    // depth_ again, written under lock_ whenever it changes, read without it,
    // and their sum, so a look at every lane is one load.
    std::array<std::atomic<int>, 4> queuedHint_{};
    std::atomic<int> queuedTotalHint_{0};
    // The waiting-fiber table (RyFiberWaitTable.h): its layout under lock_,
    // its marks the owning thread's (see the header comment).
    WaitTable_ waits_;
    // Owning thread only (one writer: a plain load and store): parked fibers,
    // the last stamp given to a park or an announcement, and per lane the
    // deepest the lane was with handed-off fibers counted.
    std::atomic<int> parkedCount_{0};
    std::uint64_t lastStamp_ = 0;
    std::array<std::atomic<int>, 4> handedOffPeak_{};
    FiberSlot* currentSlot_ = nullptr;  // owning thread only
    std::uint64_t rejected_ = 0;
    std::uint64_t reused_ = 0;
    std::array<int, 4> peak_{};
    std::array<int, 3> credits_{8, 4, 1};
};
