// RyLoopTimers: the timer table of one application's loop.
//
// A timer is due once `intervalUs` µs have passed since its previous callback
// started (or since it was added). The loop's pass hands every due timer to
// the caller's delivery function as one callable (a "fire"), marking the
// timer queued; while queued or running a timer is pool work, not a
// deadline, and is not handed out again. A fire destroyed without having run
// (the pool dropped it or shut down) gives the timer back, so it stays due
// and never stalls. A single-shot timer leaves the table when it is handed
// out and is freed after its callback returns (or gone back into the table
// when its fire never ran).
//
// Threads and guard: every entry point except the ...Locked ones locks the
// loop mutex given to the constructor (the owning application's) and must
// be called without it held; the ...Locked ones expect it held. No lock is
// held while a callback or the delivery function runs. add, remove and the
// counts may be called from any thread; process from the loop thread only.
//
// Ownership: the table owns its records. remove() frees a record at once
// unless a pass is handing out timers or its callback is queued or running;
// such a record is parked and freed by the first pass that finds it idle.
// clear() (and the destructor) frees all records; call it only once no fire
// can run any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class RyMutex;

class RyLoopTimers {
public:
    // Takes `fire` (run it once on the loop thread, or destroy it unrun) and
    // the timer's lane.
    using Deliver = std::function<void(std::function<void()> fire, int lane)>;

    explicit RyLoopTimers(RyMutex& loopMutex);
    ~RyLoopTimers();
    RyLoopTimers(const RyLoopTimers&) = delete;
    RyLoopTimers& operator=(const RyLoopTimers&) = delete;

    // Adds a timer and answers its id (counting from 0 per table).
    int add(std::function<void()> callback, int intervalUs, bool singleShot, int lane);
    // The timer is never handed out again; a callback already running
    // completes. An unknown id changes nothing.
    void remove(int id);

    // Hands every due timer to `deliver`, then answers µs until the next
    // deadline (0 when one is already due), INT_MAX when no timer waits.
    int process(const Deliver& deliver);
    // A lock-free hint: false when no timer record existed at a moment
    // during the call (process would answer INT_MAX at once).
    bool mayHaveTimers() const noexcept { return recordCount_.load(std::memory_order_acquire) != 0; }

    // Frees every record; later fires of freed records must not run.
    void clear();

    bool emptyLocked() const noexcept { return timers_.empty(); }
    std::size_t sizeLocked() const noexcept { return timers_.size(); }
    std::size_t size() const;
    std::size_t parkedCount() const;

private:
    struct Record_ {
        std::function<void()> callback;
        std::int32_t intervalUs = 0;
        bool singleShot = false;
        std::int32_t lane = 2;
        bool queued = false;   // handed out, not started
        bool running = false;  // its callback runs now
        bool removed = false;
        std::int64_t startNs = 0;
    };
    class Fire_;

    // A fire that never ran: the timer is due again.
    void giveBack_(Record_* record, int id);
    // recordCount_ from the two containers; loop mutex held.
    void publishCountLocked_() noexcept;

    RyMutex& loopMutex_;
    // Everything below: loopMutex_.
    int idCounter_ = 0;
    std::map<int, Record_*> timers_;
    int dispatchDepth_ = 0;
    std::vector<Record_*> parked_;
    // Records in timers_ and parked_, written under loopMutex_ and read by
    // process() without it.
    std::atomic<std::size_t> recordCount_{0};
};
