#include "core/platform/ipc/ProcessLiveness.h"
#include "support/ipc/IpcTestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

std::uint32_t reapedChildPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

// An exited child that is not reaped yet: a zombie until the caller reaps it.
std::uint32_t zombieChildPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    siginfo_t info{};
    // Waits for the exit but leaves the child waitable (a zombie).
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    return static_cast<std::uint32_t>(child);
}

}  // namespace

TEST(ProcessLivenessTest, States)
{
    const std::uint32_t zombie = zombieChildPid();
    struct Case {
        const char* label;
        std::uint32_t pid;
        ProcessState expected;
    };
    const Case cases[] = {
        {"zero (kill would address the own process group)", 0, ProcessState::Gone},
        {"own pid", static_cast<std::uint32_t>(::getpid()), ProcessState::Running},
        {"reaped child", reapedChildPid(), ProcessState::Gone},
        {"zombie", zombie, ProcessState::Gone},
        {"all ones (-1 as a pid)", 0xFFFFFFFFu, ProcessState::Gone},
        {"just above the pid range", 0x80000000u, ProcessState::Gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(processState(c.pid), c.expected);
    }
    // Pids that kill() would read as process groups never reach it.
    for (const std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(pid);
        const std::uint64_t probes = TEST_processProbeCount();
        EXPECT_EQ(processState(pid), ProcessState::Gone);
        EXPECT_EQ(TEST_processProbeCount(), probes);
    }
    EXPECT_NE(processState(1), ProcessState::Gone) << "pid 1 is alive";
    ::waitpid(static_cast<pid_t>(zombie), nullptr, 0);
}
