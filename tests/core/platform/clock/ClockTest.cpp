/*
 * Checks the steady and wall clocks by comparing neighbouring readings, so that no test depends on
 * how long a step takes. Local time is checked against fixed rows under TZ values the test sets
 * itself, and the caller's zone is put back at the end.
 */
#include "core/platform/clock/Clock.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

using namespace ry::plat;

TEST(ClockTest, SteadyReadingsNeverGoBack)
{
    std::int64_t lastNs = steadyNanoseconds();
    std::uint64_t lastMs = tickMilliseconds();
    EXPECT_GT(lastNs, 0);
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t ns = steadyNanoseconds();
        const std::uint64_t ms = tickMilliseconds();
        // Equal readings are allowed: many turns of this loop fall within the same millisecond.
        EXPECT_GE(ns, lastNs);
        EXPECT_GE(ms, lastMs);
        lastNs = ns;
        lastMs = ms;
    }
}

// The tick must be the steady reading cut down to whole milliseconds. With 5999999 ns before and
// 6000001 ns after, the bounds are 5 and 6; a counter with another origin would fall outside them.
TEST(ClockTest, TicksShareTheSteadyOrigin)
{
    const std::int64_t before = steadyNanoseconds();
    const std::uint64_t ms = tickMilliseconds();
    const std::int64_t after = steadyNanoseconds();
    EXPECT_GE(ms, static_cast<std::uint64_t>(before / 1000000));
    EXPECT_LE(ms, static_cast<std::uint64_t>(after / 1000000));
}

TEST(ClockTest, WallClockCountsHundredNanosecondsSince1970)
{
    // std::time may read a coarse clock that lags the precise one by a tick, so
    // the bounds come from the precise system clock.
    const auto hundredNs = [] {
        using Tenths = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
        // The cast drops the remainder, so 1234567 ns become 12345 units.
        return std::chrono::duration_cast<Tenths>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t before = hundredNs();
    const std::int64_t wall = wallClock100ns();
    const std::int64_t after = hundredNs();
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, after);
}

TEST(ClockTest, LocalTimeFollowsTheZone)
{
    const char* saved = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer getenv returned.
    const std::string restore = saved ? saved : "";
    struct Row {
        const char* zone;
        LocalTime expected;
    };
    // 1700000000 is Tuesday 2023-11-14 22:13:20 UTC.
    const Row rows[] = {
        {"UTC0", {2023, 11, 14, 22, 13, 20, 2, 0}},
        {"XST-3", {2023, 11, 15, 1, 13, 20, 3, 3 * 3600}},
        {"YST5", {2023, 11, 14, 17, 13, 20, 2, -5 * 3600}},
    };
    // POSIX zone strings count westward, so the sign is the reverse of the offset: XST-3 is three
    // hours ahead and turns 22:13 into 01:13 on Wednesday, while YST5 is five hours behind and
    // stays on Tuesday.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zone);
        ::setenv("TZ", row.zone, 1);
        ::tzset();
        const LocalTime t = localTime(1700000000);
        EXPECT_EQ(t.year, row.expected.year);
        EXPECT_EQ(t.month, row.expected.month);
        EXPECT_EQ(t.day, row.expected.day);
        EXPECT_EQ(t.hour, row.expected.hour);
        EXPECT_EQ(t.minute, row.expected.minute);
        EXPECT_EQ(t.second, row.expected.second);
        EXPECT_EQ(t.weekday, row.expected.weekday);
        EXPECT_EQ(t.utcOffsetSeconds, row.expected.utcOffsetSeconds);
    }
    if (saved)
        ::setenv("TZ", restore.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
