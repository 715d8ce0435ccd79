/*
 * Checks the numeric process state, 0 for running and 1 for gone, and its agreement with
 * isProcessRunning for pid 0, the test itself, a pid above the signed range and an exited child.
 */
#include "core/remote/ProcessState.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using ry::ipc::detail::processState;

TEST(ProcessStateTest, Numbers)
{
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    // WNOWAIT waits for the exit without reaping, so the child is still a zombie while the cases
    // run; the last waitpid reaps it.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);

    struct Case {
        const char* label;
        std::uint32_t pid;
        int expected;
        bool running;  // isProcessRunning
    };
    const Case cases[] = {
        {"zero is gone", 0, 1, false},
        {"own pid runs", static_cast<std::uint32_t>(::getpid()), 0, true},
        {"above 0x7FFFFFFF is gone", 0x80000001u, 1, false},
        {"zombie is gone", static_cast<std::uint32_t>(zombie), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(processState(c.pid), c.expected);
        EXPECT_EQ(ry::ipc::isProcessRunning(c.pid), c.running);
    }
    ::waitpid(zombie, nullptr, 0);
}
