/*
 * Holds timer records by id and turns due ones into callables for the caller's delivery function.
 * A pass marks due records queued under the loop mutex, delivers them unlocked, then locks again
 * to work out the next deadline and collect idle parked records. Each callable either runs its
 * callback or, destroyed unrun, returns the record. The queued and running flags tie these steps
 * together: they prevent a second hand-out and tell removal when a record must be parked.
 */
#include "core/runtime/RyLoopTimers.h"

#include "core/base/RyMutex.h"
#include "core/base/RyMutexLocker.h"
#include "core/platform/clock/Clock.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <utility>

// The state of one handed-out timer callback. Destroyed without having run,
// it gives the record back, so the timer stays due and never stalls.
class RyLoopTimers::Fire_ {
public:
    Fire_(RyLoopTimers* table, Record_* record, int id) : table_(table), record_(record), id_(id) {}
    ~Fire_()
    {
        if (!ran_) {
            table_->giveBack_(record_, id_);
        }
    }
    Fire_(const Fire_&) = delete;
    Fire_& operator=(const Fire_&) = delete;

    void run()
    {
        // Set before anything else, so the destructor will not give the record back, even when a
        // removed timer returns early below.
        ran_ = true;
        RyLoopTimers* table = table_;
        Record_* record = record_;
        {
            RyMutexLocker hold(&table->loopMutex_);
            record->queued = false;
            // The timer was removed while queued. Its record sits in the parked list, and a later
            // pass frees it now that queued is false.
            if (record->removed) {
                return;
            }
            record->running = true;
            // The next interval counts from the callback's start: with 10000 µs and a callback
            // taking 4000 µs, the timer is due again 6000 µs after it ends.
            record->startNs = ry::plat::steadyNanoseconds();
        }
        // Cleared on every way out, a throwing callback included, so a removal
        // meanwhile can free the record afterwards.
        struct RunningEnd {
            RyLoopTimers* table;
            Record_* record;
            ~RunningEnd()
            {
                // Read before running is cleared: once the mutex is released, a pass may free a
                // removed repeating record, so the record must not be touched after that. A
                // single-shot record belongs to this fire and is deleted here.
                const bool singleShot = record->singleShot;
                {
                    RyMutexLocker hold(&table->loopMutex_);
                    record->running = false;
                }
                if (singleShot) {
                    delete record;
                }
            }
        } runningEnd{table, record};
        record->callback();
    }

private:
    RyLoopTimers* table_;
    Record_* record_;
    int id_;
    bool ran_ = false;
};

RyLoopTimers::RyLoopTimers(RyMutex& loopMutex) : loopMutex_(loopMutex) {}

RyLoopTimers::~RyLoopTimers()
{
    clear();
}

int RyLoopTimers::add(std::function<void()> callback, int intervalUs, bool singleShot, int lane)
{
    auto* record = new Record_;
    record->callback = std::move(callback);
    record->intervalUs = intervalUs;
    record->singleShot = singleShot;
    record->lane = lane;
    record->startNs = ry::plat::steadyNanoseconds();
    RyMutexLocker hold(&loopMutex_);
    const int id = idCounter_++;
    timers_[id] = record;
    publishCountLocked_();
    return id;
}

void RyLoopTimers::remove(int id)
{
    // Deletion waits until the mutex is released, because destroying a callback also destroys what
    // it captured, and that code may call back into the table.
    Record_* toFree = nullptr;
    {
        RyMutexLocker hold(&loopMutex_);
        const auto it = timers_.find(id);
        if (it != timers_.end()) {
            Record_* record = it->second;
            timers_.erase(it);
            record->removed = true;
            // During a pass, or while a fire still points at the record, freeing it would leave a
            // dangling pointer.
            if (dispatchDepth_ > 0 || record->queued || record->running) {
                parked_.push_back(record);
            } else {
                toFree = record;
            }
            publishCountLocked_();
        }
    }
    delete toFree;
}

void RyLoopTimers::publishCountLocked_() noexcept
{
    // Parked records count too; otherwise process() would return early after the last timer was
    // removed and never free them.
    recordCount_.store(timers_.size() + parked_.size(), std::memory_order_release);
}

// Leaves startNs unchanged, so the elapsed time still exceeds the interval and the next pass hands
// the timer out again. A repeating timer never left the map and needs only its flag cleared; a
// single-shot one is put back under its old id.
void RyLoopTimers::giveBack_(Record_* record, int id)
{
    Record_* toFree = nullptr;
    {
        RyMutexLocker hold(&loopMutex_);
        record->queued = false;
        if (record->singleShot) {
            if (record->removed) {
                toFree = record;
            } else {
                timers_[id] = record;
                publishCountLocked_();
            }
        }
    }
    delete toFree;
}

int RyLoopTimers::process(const Deliver& deliver)
{
    struct Due {
        int id;
        Record_* record;
    };
    // Most passes of a busy loop find no timer at all: the count, published
    // under the lock, spares them the lock and the clock. A timer added
    // meanwhile from another thread sets the loop's wake event, so the next
    // pass sees it.
    if (recordCount_.load(std::memory_order_acquire) == 0) {
        return INT_MAX;
    }
    std::vector<Due> due;
    std::int64_t nowNs = 0;
    {
        RyMutexLocker hold(&loopMutex_);
        // While this is above zero, remove() parks records instead of freeing them.
        ++dispatchDepth_;
        nowNs = ry::plat::steadyNanoseconds();
        for (auto it = timers_.begin(); it != timers_.end();) {
            Record_* record = it->second;
            // The division truncates, so 1999 ns counts as 1 µs and a 2 µs timer is not yet due.
            // An interval of 0 is due on every pass that finds the timer idle.
            if (!record->queued && !record->running && (nowNs - record->startNs) / 1000 >= record->intervalUs) {
                record->queued = true;
                due.push_back(Due{it->first, record});
                if (record->singleShot) {
                    it = timers_.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    for (const Due& entry : due) {
        // std::function needs a copyable callable and Fire_ cannot be copied, so the copies share
        // one. The record is given back only when the last copy dies unrun.
        auto fire = std::make_shared<Fire_>(this, entry.record, entry.id);
        deliver([fire] { fire->run(); }, entry.record->lane);
    }
    std::vector<Record_*> toFree;
    int result = INT_MAX;
    {
        RyMutexLocker hold(&loopMutex_);
        // Handing out takes time only when something was due.
        if (!due.empty()) {
            nowNs = ry::plat::steadyNanoseconds();
        }
        for (const auto& entry : timers_) {
            const Record_* record = entry.second;
            // A queued or running callback is pool work, not a deadline.
            if (record->queued || record->running) {
                continue;
            }
            // With an interval of 5000 µs and a start 3,200,000 ns ago, 1800 µs are left. Overdue
            // timers are clamped to 0, and the minimum with result keeps the value within int.
            std::int64_t left = record->intervalUs - (nowNs - record->startNs) / 1000;
            if (left < 1) {
                left = 0;
            }
            result = static_cast<int>(std::min<std::int64_t>(result, left));
        }
        --dispatchDepth_;
        // Only the outermost pass frees parked records; those still queued or running stay for a
        // later one.
        if (dispatchDepth_ == 0 && !parked_.empty()) {
            std::vector<Record_*> keep;
            for (Record_* record : parked_) {
                (record->queued || record->running ? keep : toFree).push_back(record);
            }
            parked_.swap(keep);
        }
        publishCountLocked_();
    }
    for (Record_* record : toFree) {
        delete record;
    }
    return result;
}

void RyLoopTimers::clear()
{
    // A set, so that each record is deleted once whichever containers list it.
    std::set<Record_*> records;
    {
        RyMutexLocker hold(&loopMutex_);
        for (const auto& entry : timers_) {
            records.insert(entry.second);
        }
        records.insert(parked_.begin(), parked_.end());
        timers_.clear();
        parked_.clear();
        dispatchDepth_ = 0;
        publishCountLocked_();
    }
    for (Record_* record : records) {
        delete record;
    }
}

std::size_t RyLoopTimers::size() const
{
    RyMutexLocker hold(&loopMutex_);
    return timers_.size();
}

std::size_t RyLoopTimers::parkedCount() const
{
    RyMutexLocker hold(&loopMutex_);
    return parked_.size();
}
