/*
 * Checks the throttle for failed logins on a clock set by the test: how long a client is blocked
 * after each failure, what a success clears, and how the number of records stays bounded under a
 * flood of clients.
 */
#include "tools/RyNode/RyLaunch/RyLaunchAuthThrottle.h"

#include <gtest/gtest.h>

#include <string>

TEST(RyLaunchAuthThrottleTest, BlocksAfterTheFreeFailuresForAGrowingWhile)
{
    RyLaunchAuthThrottle throttle;
    std::int64_t now = 1000000;
    // Captured by reference, so moving now moves the throttle's time without any waiting.
    throttle.TEST_setClock([&now] { return now; });
    const RyString client("127.0.0.1");
    struct Step {
        const char* name;
        std::int64_t blockMs;  // the block after this failure
    };
    // Three failures are free; from the fourth on the block doubles from 1000 ms. The tenth would
    // give 64000 and is held at 60000.
    const Step steps[] = {
        {"first", 0},   {"second", 0},  {"third", 0},   {"fourth", 1000},  {"fifth", 2000},
        {"sixth", 4000}, {"seventh", 8000}, {"eighth", 16000}, {"ninth", 32000}, {"tenth", 60000},
        {"eleventh", 60000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        throttle.recordFailure(client);
        EXPECT_EQ(throttle.blockedForMs(client), step.blockMs);
        if (step.blockMs > 0) {
            // For 1000 ms: 1 ms is left after 999, none after 1000. The failure count outlasts the
            // block, or the next one would not be longer.
            now += step.blockMs - 1;
            EXPECT_EQ(throttle.blockedForMs(client), 1);
            now += 1;
            EXPECT_EQ(throttle.blockedForMs(client), 0);
        }
    }
    EXPECT_EQ(throttle.blockedForMs(RyString("127.0.0.2")), 0) << "other clients are apart";
    throttle.recordSuccess(client);
    EXPECT_EQ(throttle.recordCount(), 0u);
    for (int i = 0; i < 3; ++i)
        throttle.recordFailure(client);
    EXPECT_EQ(throttle.blockedForMs(client), 0) << "a success starts the count over";

    // No peer address: never throttled, nothing kept.
    for (int i = 0; i < 10; ++i)
        throttle.recordFailure(RyString());
    EXPECT_EQ(throttle.blockedForMs(RyString()), 0);
    // The one record is that of client, from the three failures above.
    EXPECT_EQ(throttle.recordCount(), 1u);
}

TEST(RyLaunchAuthThrottleTest, RecordsAreBoundedAndABlockedClientOutlivesTheFlood)
{
    RyLaunchAuthThrottle throttle;
    std::int64_t now = 1000000;
    throttle.TEST_setClock([&now] { return now; });
    const RyString guesser("10.0.0.1");
    // Eight failures give a block of 16000 ms.
    for (int i = 0; i < 8; ++i)
        throttle.recordFailure(guesser);
    const std::int64_t blocked = throttle.blockedForMs(guesser);
    ASSERT_GT(blocked, 0);
    // A flood of fresh sources, each failing once.
    for (std::size_t i = 0; i < RyLaunchAuthThrottle::kMaxRecords * 2; ++i)
        throttle.recordFailure(RyString("fd00::" + std::to_string(i)));
    EXPECT_LE(throttle.recordCount(), RyLaunchAuthThrottle::kMaxRecords);
    // The clock stands still, so the remaining time must be exactly the same.
    EXPECT_EQ(throttle.blockedForMs(guesser), blocked) << "records never blocked go first";
}
