// RyLoopStatistics: busy and total time of an event loop's iterations, over
// its whole life and over a one-second window.
//
// Every time is passed in (steady-clock ns stamps, µs durations), so the
// window is exact and testable without sleeping. Threads: any; one internal
// mutex guards everything.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

class RyLoopStatistics {
public:
    static constexpr std::int64_t kWindowNs = 1000000000;

    // Adds one iteration that ended at `nowNs`, then drops window entries
    // stamped before nowNs - 1 s. `passBusyUs` also becomes the last pass
    // busy time.
    void push(std::int64_t nowNs, std::int64_t passBusyUs, std::int64_t iterationUs);

    std::int64_t lastPassBusyUs() const;
    // The newest entry's iteration time, 0 when there is none.
    std::int64_t lastIterationUs() const;
    // 100 x busy / iteration over the loop's life; 0 when no time passed.
    double lifetimeBusyPercent() const;
    // The same over the entries not older than nowNs - 1 s (older entries
    // are skipped even before the next push removes them).
    double recentBusyPercent(std::int64_t nowNs) const;
    std::size_t windowEntryCount() const;

    // The most records one ordered kept stream of the loop held at once (work
    // that met a full fiber pool and waited for room; see
    // RyCoreApplication::postInOrderOnLane), per stream.
    static constexpr int kKeptStreams = 3;
    void noteKeptDepth(int stream, std::size_t depth);
    std::size_t keptHighWater(int stream) const;

private:
    struct Entry {
        std::int64_t stampNs;
        std::int64_t busyUs;
        std::int64_t iterationUs;
    };

    mutable std::mutex mutex_;
    std::deque<Entry> window_;
    std::int64_t busySumUs_ = 0;
    std::int64_t iterationSumUs_ = 0;
    std::int64_t lastPassBusyUs_ = 0;
    std::size_t keptHighWater_[kKeptStreams] = {};
};
