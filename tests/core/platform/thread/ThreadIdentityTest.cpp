/*
 * Compares the thread and process ids with the kernel's, on the test's thread, on a second thread
 * and in a forked child.
 */
#include "core/platform/thread/ThreadIdentity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ry::plat;

TEST(ThreadIdentityTest, IdsAreTheKernelOnes)
{
    const std::uint32_t self = currentThreadId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(currentThreadId(), self);
    EXPECT_EQ(currentProcessId(), static_cast<std::uint32_t>(::getpid()));

    std::uint32_t other = 0;
    std::uint32_t otherProcess = 0;
    std::thread([&] {
        other = currentThreadId();
        otherProcess = currentProcessId();
    }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, self);
    EXPECT_EQ(otherProcess, currentProcessId());
}

TEST(ThreadIdentityTest, ForkedChildSeesItsOwnIds)
{
    // Read before the fork, so an id cached in memory would be copied into the child and show up
    // there as the parent's.
    const std::uint32_t parentThread = currentThreadId();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Expectations in the child would not reach the parent's results, so the verdict travels in
    // the exit status.
    if (child == 0) {
        // The only thread of the child is a new kernel thread, its id the pid.
        const bool ok = currentThreadId() != parentThread
                        && currentThreadId() == static_cast<std::uint32_t>(::getpid())
                        && currentProcessId() == static_cast<std::uint32_t>(::getpid());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
