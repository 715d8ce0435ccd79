/*
 * Keeps one record per client with its failure count and the clock value at which its block ends.
 * blockedFor only reads, recordFailure raises the count and sets a new end, and recordSuccess
 * deletes the record. Nothing here stops an attempt by itself: the caller asks blockedFor before
 * it and reports the outcome afterwards.
 */
#include "core/runtime/RyFailureThrottle.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// Past this many failures beyond the free ones a doubling block has long
// reached its longest; the count stops there so it can never wrap.
constexpr std::int32_t kCountedPastFree = 64;

}  // namespace

// The limit is at least 1; with 0 the loop in makeRoom_ would go on to erase from an empty map.
RyFailureThrottle::RyFailureThrottle(Schedule schedule, std::size_t maxRecords, Clock clock)
    : schedule_(schedule), maxRecords_(std::max<std::size_t>(1, maxRecords)), clock_(std::move(clock))
{
}

void RyFailureThrottle::setClock(Clock clock)
{
    std::lock_guard<RyMutex> hold(mutex_);
    clock_ = std::move(clock);
}

std::int64_t RyFailureThrottle::blockedFor(const RyString& client) const
{
    if (client.isEmpty())
        return 0;
    std::lock_guard<RyMutex> hold(mutex_);
    const auto found = records_.find(client);
    if (found == records_.end())
        return 0;
    // An expired record may still be in the map, so a negative difference becomes 0.
    return std::max<std::int64_t>(0, found->second.blockedUntil - clock_());
}

std::int64_t RyFailureThrottle::blockAfter_(std::int32_t failures) const
{
    const std::int32_t past = failures - schedule_.freeFailures;
    if (past <= 1)
        return std::min(schedule_.firstBlock, schedule_.longestBlock);
    if (!schedule_.doubling)
        return schedule_.longestBlock;
    // With freeFailures 3, firstBlock 10 and longestBlock 60, failures 4 to 7 give 10, 20, 40 and
    // 80, the last cut to 60.
    std::int64_t block = schedule_.firstBlock;
    for (std::int32_t i = 1; i < past && block < schedule_.longestBlock; ++i)
        block *= 2;
    return std::min(block, schedule_.longestBlock);
}

void RyFailureThrottle::makeRoom_(std::int64_t now)
{
    // A client still within its free failures has blockedUntil 0, so this pass drops it too once
    // the clock is at 0 or later, and its count starts over.
    for (auto it = records_.begin(); it != records_.end();)
        it = it->second.blockedUntil <= now ? records_.erase(it) : std::next(it);
    while (records_.size() >= maxRecords_) {
        auto earliest = records_.begin();
        for (auto it = records_.begin(); it != records_.end(); ++it)
            if (it->second.blockedUntil < earliest->second.blockedUntil)
                earliest = it;
        records_.erase(earliest);
    }
}

void RyFailureThrottle::recordFailure(const RyString& client)
{
    if (client.isEmpty())
        return;
    std::lock_guard<RyMutex> hold(mutex_);
    const std::int64_t now = clock_();
    if (records_.find(client) == records_.end() && records_.size() >= maxRecords_)
        makeRoom_(now);
    Record& record = records_[client];
    if (record.failures < schedule_.freeFailures + kCountedPastFree)
        ++record.failures;
    if (record.failures <= schedule_.freeFailures)
        return;
    // The block runs from this failure, not from the end of one still running.
    record.blockedUntil = now + blockAfter_(record.failures);
}

void RyFailureThrottle::recordSuccess(const RyString& client)
{
    if (client.isEmpty())
        return;
    std::lock_guard<RyMutex> hold(mutex_);
    records_.erase(client);
}

std::size_t RyFailureThrottle::recordCount() const
{
    std::lock_guard<RyMutex> hold(mutex_);
    return records_.size();
}
