/*
 * Checks that a log line passes once per reason and peer in a given second, and that the number of
 * remembered pairs is capped.
 */
#include "client/agent/mesh/MeshLogLimiter.h"

#include <gtest/gtest.h>

TEST(MeshLogLimiterTest, OneLinePerReasonAndPeerPerSecond)
{
    MeshLogLimiter limiter;
    struct Step {
        const char* reason;
        const char* peer;
        std::int64_t second;
        bool passes;
    };
    // For "closed" and "a", the repeats at 10 and 11 are refused, which makes the count 2. Another
    // peer or reason is counted separately.
    const Step steps[] = {
        {"closed", "a", 10, true},  {"closed", "a", 10, false}, {"closed", "b", 10, true},
        {"open", "a", 10, true},    {"closed", "a", 11, true},  {"closed", "a", 11, false},
        {"closed", "a", 13, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.reason) + " " + step.peer + " " + std::to_string(step.second));
        EXPECT_EQ(limiter.allow(step.reason, step.peer, step.second), step.passes);
    }
    EXPECT_EQ(limiter.suppressedCount(), 2u);
}

TEST(MeshLogLimiterTest, ManyPeersStayBounded)
{
    MeshLogLimiter limiter;
    // Fills every slot within second 5, so even an unseen peer is refused.
    for (std::size_t i = 0; i < kMeshLogLimiterKeys; ++i)
        EXPECT_TRUE(limiter.allow("r", RyString::number(static_cast<unsigned long>(i)), 5));
    EXPECT_FALSE(limiter.allow("r", "one more", 5));
    EXPECT_EQ(limiter.suppressedCount(), 1u);
    // A later second forgets the earlier pairs and lets new ones in.
    EXPECT_TRUE(limiter.allow("r", "one more", 6));
}
