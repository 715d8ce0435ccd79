/*
 * Keeps an event loop's timing under one mutex: lifetime sums that only grow, beside a queue of
 * recent iterations. Pushing feeds both and trims the queue's old end, while the readers compute
 * percentages on demand.
 */
#include "core/runtime/RyLoopStatistics.h"

void RyLoopStatistics::push(std::int64_t nowNs, std::int64_t passBusyUs, std::int64_t iterationUs)
{
    std::lock_guard<std::mutex> hold(mutex_);
    lastPassBusyUs_ = passBusyUs;
    busySumUs_ += passBusyUs;
    iterationSumUs_ += iterationUs;
    window_.push_back(Entry{nowNs, passBusyUs, iterationUs});
    // Only the front is tested, so stamps must arrive in ascending order. With nowNs at
    // 5,000,000,000, stamps below 4,000,000,000 go and one exactly a second old stays.
    while (!window_.empty() && window_.front().stampNs < nowNs - kWindowNs) {
        window_.pop_front();
    }
}

std::int64_t RyLoopStatistics::lastPassBusyUs() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return lastPassBusyUs_;
}

std::int64_t RyLoopStatistics::lastIterationUs() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return window_.empty() ? 0 : window_.back().iterationUs;
}

double RyLoopStatistics::lifetimeBusyPercent() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return iterationSumUs_ == 0 ? 0.0 : 100.0 * static_cast<double>(busySumUs_) / static_cast<double>(iterationSumUs_);
}

double RyLoopStatistics::recentBusyPercent(std::int64_t nowNs) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    std::int64_t busy = 0;
    std::int64_t total = 0;
    for (const Entry& entry : window_) {
        // Trimming happens only in push, so on a loop that has gone quiet the queue may still hold
        // expired entries.
        if (entry.stampNs < nowNs - kWindowNs) {
            continue;
        }
        busy += entry.busyUs;
        total += entry.iterationUs;
    }
    // For example, 250 µs busy out of 1000 µs gives 25.0.
    return total == 0 ? 0.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(total);
}

std::size_t RyLoopStatistics::windowEntryCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return window_.size();
}

void RyLoopStatistics::noteKeptDepth(int stream, std::size_t depth)
{
    if (stream < 0 || stream >= kKeptStreams) {
        return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Only a new maximum is stored; a shallower depth leaves the mark alone.
    if (depth > keptHighWater_[stream]) {
        keptHighWater_[stream] = depth;
    }
}

std::size_t RyLoopStatistics::keptHighWater(int stream) const
{
    if (stream < 0 || stream >= kKeptStreams) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    return keptHighWater_[stream];
}
