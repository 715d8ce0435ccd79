/*
 * Steps a hand-driven clock past a client-keyed failure throttle to check how long each failure
 * blocks, when a block runs out, and how many records are kept. The clock moves only when a test
 * adds to it, so remaining times can be compared exactly. Tests record failures first and then ask
 * for the time left, since the answer depends on the count so far and on the current clock value.
 */
#include "core/runtime/RyFailureThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The callable returned by clock() holds a pointer to this object, so the clock must stay in place
// and outlive the throttle. The tests declare it first, which makes it the later one to be
// destroyed.
struct ManualClock {
    std::int64_t now = 1000000;
    RyFailureThrottle::Clock clock()
    {
        return [this] { return now; };
    }
};

}  // namespace

// The block after each failure, for the schedules the programs use and the
// edges of the schedule itself.
TEST(RyFailureThrottleTest, EachFailureBlocksAsTheScheduleSays)
{
    struct Row {
        const char* name;
        RyFailureThrottle::Schedule schedule;
        std::vector<std::int64_t> blocks;  // after failure 1, 2, ...
    };
    // Schedule fields in order are the free failures, the first block, the longest block and
    // whether blocks double. In the first row failure 4 gives 1000 and failure 9 gives 32000;
    // failure 10 would double to 64000 and is cut to 60000. Without doubling, the second block
    // jumps straight to the longest.
    const Row rows[] = {
        {"three free, doubling to 60", {3, 1000, 60000, true},
         {0, 0, 0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
        {"none free, 5 then 60", {0, 5000, 60000, false}, {5000, 60000, 60000, 60000}},
        {"first at the longest", {1, 70000, 60000, true}, {0, 60000, 60000}},
        {"doubling that lands on the longest", {0, 15, 60, true}, {15, 30, 60, 60}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock time;
        RyFailureThrottle throttle(row.schedule, 16, time.clock());
        const RyString client("127.0.0.1");
        for (std::size_t i = 0; i < row.blocks.size(); ++i) {
            SCOPED_TRACE("failure " + std::to_string(i + 1));
            throttle.recordFailure(client);
            const std::int64_t block = row.blocks[i];
            EXPECT_EQ(throttle.blockedFor(client), block);
            if (block > 0) {
                // Stops one unit short of the end, so an early or late expiry shows. The next
                // failure then comes after the block has run out, which proves that expiry does
                // not reset the count.
                time.now += block - 1;
                EXPECT_EQ(throttle.blockedFor(client), 1);
                time.now += 1;
                EXPECT_EQ(throttle.blockedFor(client), 0);
            }
        }
        EXPECT_EQ(throttle.blockedFor(RyString("127.0.0.2")), 0) << "other clients are apart";
        throttle.recordSuccess(client);
        EXPECT_EQ(throttle.recordCount(), 0u);
        throttle.recordFailure(client);
        EXPECT_EQ(throttle.blockedFor(client), row.blocks.front()) << "a success starts the count over";
    }
}

// Many failures: the block stays at its longest (the count never wraps).
TEST(RyFailureThrottleTest, ALongRunOfFailuresStaysAtTheLongestBlock)
{
    ManualClock time;
    RyFailureThrottle throttle({3, 1000, 60000, true}, 16, time.clock());
    const RyString client("10.0.0.9");
    // The clock stands still here. Doubling 1000 without a limit would overflow 64 bits after 54
    // steps, far fewer than this loop makes.
    for (int i = 0; i < 100000; ++i)
        throttle.recordFailure(client);
    EXPECT_EQ(throttle.blockedFor(client), 60000);
}

TEST(RyFailureThrottleTest, AnEmptyClientIsNeverThrottledNorKept)
{
    ManualClock time;
    RyFailureThrottle throttle({0, 5000, 60000, false}, 16, time.clock());
    for (int i = 0; i < 10; ++i)
        throttle.recordFailure(RyString());
    EXPECT_EQ(throttle.blockedFor(RyString()), 0);
    EXPECT_EQ(throttle.recordCount(), 0u);
}

// A flood of fresh clients: the map stays bounded, records never blocked or
// whose block ran out go first, then the earliest ends; a client blocked
// longer than the flood's keeps its block.
TEST(RyFailureThrottleTest, RecordsAreBoundedAndALongBlockOutlivesAFlood)
{
    constexpr std::size_t kMax = 8;
    struct Row {
        const char* name;
        RyFailureThrottle::Schedule schedule;
        int guesserFailures;
    };
    const Row rows[] = {
        {"flood never blocked", {3, 1000, 60000, true}, 8},
        {"flood blocked for less", {0, 5000, 60000, false}, 2},
    };
    // The guesser holds a 16000 block in the first row (five blocking failures after three free
    // ones) and 60000 in the second. The flood of 32 clients fails once apiece, earning 0 or 5000,
    // so the guesser's record ends last.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock time;
        RyFailureThrottle throttle(row.schedule, kMax, time.clock());
        const RyString guesser("10.0.0.1");
        for (int i = 0; i < row.guesserFailures; ++i)
            throttle.recordFailure(guesser);
        const std::int64_t blocked = throttle.blockedFor(guesser);
        ASSERT_GT(blocked, 0);
        for (std::size_t i = 0; i < kMax * 4; ++i) {
            throttle.recordFailure(RyString("fd00::" + std::to_string(i)));
            ASSERT_LE(throttle.recordCount(), kMax);
        }
        EXPECT_EQ(throttle.blockedFor(guesser), blocked);
    }
}
