/*
 * Fits the general failure throttle to the control API's clients by fixing its schedule, its
 * record limit and a steady millisecond clock.
 */
#include "tools/RyNode/RyLaunch/RyLaunchAuthThrottle.h"

#include "core/platform/clock/Clock.h"

#include <utility>

namespace {

constexpr std::int64_t kNanosecondsPerMs = 1000000;

std::int64_t steadyMs()
{
    return ry::plat::steadyNanoseconds() / kNanosecondsPerMs;
}

}  // namespace

// Failures one to three are free, the fourth blocks for 1000 ms and the fifth for 2000; the tenth
// would reach 64000 and is held at 60000.
RyLaunchAuthThrottle::RyLaunchAuthThrottle()
    : throttle_(RyFailureThrottle::Schedule{kFreeFailures, kFirstBlockMs, kLongestBlockMs, true}, kMaxRecords,
                &steadyMs)
{
}

void RyLaunchAuthThrottle::TEST_setClock(std::function<std::int64_t()> clock)
{
    throttle_.setClock(clock ? std::move(clock) : RyFailureThrottle::Clock(&steadyMs));
}

std::int64_t RyLaunchAuthThrottle::blockedForMs(const RyString& client) const
{
    return throttle_.blockedFor(client);
}

void RyLaunchAuthThrottle::recordFailure(const RyString& client)
{
    throttle_.recordFailure(client);
}

void RyLaunchAuthThrottle::recordSuccess(const RyString& client)
{
    throttle_.recordSuccess(client);
}

std::size_t RyLaunchAuthThrottle::recordCount() const
{
    return throttle_.recordCount();
}
