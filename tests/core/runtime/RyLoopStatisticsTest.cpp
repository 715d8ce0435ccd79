/*
 * Checks the load figures by pushing passes with made-up timestamps, so no case has to sleep. Each
 * push gives a time in nanoseconds, then the busy and total microseconds of one pass. The lifetime
 * percent sums every push, while the recent percent counts only entries still fresh at the time
 * passed in. The last case reads a sample from an application.
 */
#include "core/runtime/RyLoopStatistics.h"

#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kSecond = 1000000000;

TEST(RyLoopStatisticsTest, EmptyStatisticsAnswerZero)
{
    RyLoopStatistics statistics;
    EXPECT_EQ(statistics.lastIterationUs(), 0);
    EXPECT_EQ(statistics.lifetimeBusyPercent(), 0.0);
    EXPECT_EQ(statistics.recentBusyPercent(5 * kSecond), 0.0);
    statistics.push(kSecond, 0, 0);
    EXPECT_EQ(statistics.lifetimeBusyPercent(), 0.0) << "no iteration time must not divide by zero";
    EXPECT_EQ(statistics.recentBusyPercent(kSecond), 0.0);
}

TEST(RyLoopStatisticsTest, OldEntriesLeaveTheRecentPercentBeforeTheNextPush)
{
    RyLoopStatistics statistics;
    statistics.push(10 * kSecond, 900, 1000);             // 90 %, soon old
    statistics.push(10 * kSecond + kSecond / 2, 100, 1000);  // 10 %
    // Both passes count: 900 + 100 busy out of 2000 gives 50 %.
    EXPECT_DOUBLE_EQ(statistics.lifetimeBusyPercent(), 50.0);
    EXPECT_DOUBLE_EQ(statistics.recentBusyPercent(10 * kSecond + kSecond / 2), 50.0);
    // 1.2 s after the first entry: it is skipped, though still stored.
    EXPECT_DOUBLE_EQ(statistics.recentBusyPercent(11 * kSecond + kSecond / 5), 10.0);
    EXPECT_EQ(statistics.windowEntryCount(), 2u);
    // Drops the entry from 10 s, while the one from 10.5 s is only 0.7 s old and stays beside the
    // new one.
    statistics.push(11 * kSecond + kSecond / 5, 300, 1000);
    EXPECT_EQ(statistics.windowEntryCount(), 2u) << "the push did not drop the old entry";
    EXPECT_EQ(statistics.lastIterationUs(), 1000);
    EXPECT_EQ(statistics.lastPassBusyUs(), 300);
    // The dropped entry still counts here: 900 + 100 + 300 busy out of 3000.
    EXPECT_DOUBLE_EQ(statistics.lifetimeBusyPercent(), 100.0 * 1300 / 3000);
    // Far later, nothing is recent any more.
    EXPECT_EQ(statistics.recentBusyPercent(100 * kSecond), 0.0);
}

TEST(RyLoopStatisticsTest, ApplicationLoadSampleCountsTimersAndEvents)
{
    RyCoreApplication app;
    app.addTimer([] {}, 1000000, false, 2);
    app.addTimer([] {}, 1000000, false, 2);
    // The loop has not run, so both timers are still registered and no iteration time exists.
    const LoadSample sample = app.collectLoadSample();
    EXPECT_EQ(sample.timerCount, 2);
    EXPECT_EQ(sample.normalEventQueueLength, 0);
    EXPECT_EQ(sample.priorityEventQueueLength, 0);
    EXPECT_EQ(sample.lastIterationUs, 0);
}

}  // namespace
