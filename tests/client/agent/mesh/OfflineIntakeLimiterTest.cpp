/*
 * Drives a per-source token bucket with hand-fed millisecond times, so the tests wait for nothing.
 * One test spends and refills a single source's tokens; the other offers more sources than the
 * limiter tracks and checks whose bucket is forgotten.
 */
#include "client/agent/mesh/OfflineIntakeLimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int intakeAllowed(OfflineIntakeLimiter& limiter, const RyString& source, int count, std::int64_t nowMs)
{
    int allowed = 0;
    for (int i = 0; i < count; ++i)
        allowed += limiter.allow(source, nowMs) ? 1 : 0;
    return allowed;
}

}  // namespace

TEST(OfflineIntakeLimiterTest, BurstThenRate)
{
    struct Row {
        const char* name;
        std::int64_t at;
        int offered;
        int allowed;
    };
    // One source, one row after the other.
    const Row rows[] = {
        {"a burst at one instant", 10000, 100, 40},
        {"the same instant again", 10000, 5, 0},
        {"half a second later: 10 tokens", 10500, 20, 10},
        {"a clock that went back refills nothing", 9000, 5, 0},
        {"a long pause refills at most the burst", 60000, 100, 40},
    };
    // One limiter serves all rows, so each row starts with the tokens the last one left. 500 ms
    // bring 10 tokens, a rate of 20 a second; the pause up to 60000 would bring hundreds but stops
    // at 40.
    OfflineIntakeLimiter limiter;
    std::uint64_t dropped = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(intakeAllowed(limiter, "198.18.12.9", row.offered, row.at), row.allowed);
        dropped += static_cast<std::uint64_t>(row.offered - row.allowed);
        EXPECT_EQ(limiter.dropped(), dropped);
    }
    EXPECT_EQ(intakeAllowed(limiter, "198.18.12.10", 50, 60000), 40) << "each source has its own budget";
}

TEST(OfflineIntakeLimiterTest, TracksAtMostTheNewestSources)
{
    OfflineIntakeLimiter limiter;
    ASSERT_EQ(intakeAllowed(limiter, "spent-early", 40, 0), 40);
    for (std::size_t i = 0; i < kOfflineIntakeSources; ++i) {
        // Both spent sources plus the hosts make two more than the limit. Touched halfway,
        // spent-late is newer than the first half of the hosts and outlives them.
        if (i == kOfflineIntakeSources / 2) {
            ASSERT_EQ(intakeAllowed(limiter, "spent-late", 41, 0), 40);
        }
        (void)limiter.allow(RyString("host-" + std::to_string(i)), 0);
    }
    EXPECT_EQ(limiter.trackedSources(), kOfflineIntakeSources);
    // The least recently seen source was forgotten and starts again; one
    // seen since keeps its empty bucket.
    EXPECT_TRUE(limiter.allow("spent-early", 0));
    EXPECT_FALSE(limiter.allow("spent-late", 0));
}
