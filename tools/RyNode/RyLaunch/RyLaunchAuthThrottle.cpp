#include "tools/RyNode/RyLaunch/RyLaunchAuthThrottle.h"

#include "core/platform/clock/Clock.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr std::int64_t kNanosecondsPerMs = 1000000;

}  // namespace

RyLaunchAuthThrottle::RyLaunchAuthThrottle() = default;

std::int64_t RyLaunchAuthThrottle::now_() const
{
    return clock_ ? clock_() : ry::plat::steadyNanoseconds() / kNanosecondsPerMs;
}

void RyLaunchAuthThrottle::TEST_setClock(std::function<std::int64_t()> clock)
{
    std::lock_guard<RyMutex> hold(mutex_);
    clock_ = std::move(clock);
}

std::int64_t RyLaunchAuthThrottle::blockedForMs(const RyString& client) const
{
    if (client.isEmpty())
        return 0;
    std::lock_guard<RyMutex> hold(mutex_);
    const auto found = records_.find(client);
    if (found == records_.end())
        return 0;
    return std::max<std::int64_t>(0, found->second.blockedUntilMs - now_());
}

void RyLaunchAuthThrottle::makeRoom_(std::int64_t now)
{
    for (auto it = records_.begin(); it != records_.end();)
        it = it->second.blockedUntilMs <= now ? records_.erase(it) : ++it;
    while (records_.size() >= kMaxRecords) {
        auto earliest = records_.begin();
        for (auto it = records_.begin(); it != records_.end(); ++it)
            if (it->second.blockedUntilMs < earliest->second.blockedUntilMs)
                earliest = it;
        records_.erase(earliest);
    }
}

void RyLaunchAuthThrottle::recordFailure(const RyString& client)
{
    if (client.isEmpty())
        return;
    std::lock_guard<RyMutex> hold(mutex_);
    const std::int64_t now = now_();
    if (records_.find(client) == records_.end() && records_.size() >= kMaxRecords)
        makeRoom_(now);
    Record& record = records_[client];
    // Bounded: the block stops growing long before the count could wrap.
    if (record.failures < kFreeFailures + 32)
        ++record.failures;
    if (record.failures <= kFreeFailures)
        return;
    std::int64_t block = kFirstBlockMs;
    for (std::int32_t i = kFreeFailures + 1; i < record.failures && block < kLongestBlockMs; ++i)
        block *= 2;
    record.blockedUntilMs = now + std::min(block, kLongestBlockMs);
}

void RyLaunchAuthThrottle::recordSuccess(const RyString& client)
{
    std::lock_guard<RyMutex> hold(mutex_);
    records_.erase(client);
}

std::size_t RyLaunchAuthThrottle::recordCount() const
{
    std::lock_guard<RyMutex> hold(mutex_);
    return records_.size();
}
