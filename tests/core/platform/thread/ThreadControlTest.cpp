/*
 * Checks the per-thread settings and identity calls on short-lived threads, so the test runner's
 * own thread keeps its timer slack and priority. Values read before a change are what the later
 * checks compare with.
 */
#include "core/platform/thread/ThreadControl.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadControlTest, TimerSlackIsPerThreadAndRestorable)
{
    std::thread loopThread([] {
        const long before = ry::plat::currentTimerSlackNs();
        ASSERT_EQ(ry::plat::enableFineTimerSlack(), 0);
        EXPECT_EQ(ry::plat::currentTimerSlackNs(), 1000);
        ASSERT_EQ(ry::plat::restoreTimerSlack(), 0);
        EXPECT_EQ(ry::plat::currentTimerSlackNs(), before);
        // The thread ends with fine slack switched on, so the check after join() can tell a
        // per-thread setting from a process-wide one.
        ASSERT_EQ(ry::plat::enableFineTimerSlack(), 0);
    });
    loopThread.join();
    EXPECT_NE(ry::plat::currentTimerSlackNs(), 1000) << "another thread's slack reached this one";
}

TEST(ThreadControlTest, RaisingPriorityNeverLowersIt)
{
    std::thread loopThread([] {
        const int before = ry::plat::currentThreadNiceValue();
        ry::plat::raiseCurrentThreadPriority();
        const int after = ry::plat::currentThreadNiceValue();
        // Root may raise to -10; anyone else keeps the old value.
        EXPECT_TRUE(after == -10 || after == before) << after;
    });
    loopThread.join();
}

TEST(ThreadControlTest, HandleAndNameOfTheCallingThread)
{
    EXPECT_NE(ry::plat::currentThreadHandle(), 0u);
    std::uint64_t other = 0;
    std::thread t([&] {
        other = ry::plat::currentThreadHandle();
        ry::plat::setCurrentThreadName("a-name-longer-than-fifteen-bytes");
        ry::plat::onFrameworkThreadStart();
    });
    // join() makes the write to other visible before it is compared.
    t.join();
    EXPECT_NE(other, ry::plat::currentThreadHandle());
}

}  // namespace
