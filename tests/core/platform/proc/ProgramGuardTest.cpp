// The guard every program test holds its children in: a wait that runs out
// names what it waited for and shows the child's last lines, and no child
// outlives the guard.
#include "support/proc/ProgramGuard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/platform/TempFolder.h"

namespace {

using namespace std::chrono_literals;

// A shell script as a child with its standard error in `errFile`.
pid_t startScript(const std::string& script, const std::string& errFile)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The copy dup2 makes on descriptor 2 does not inherit close-on-exec, so it lives on in
        // the shell while this original closes. O_TRUNC drops what an earlier script left in the
        // file.
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be written twice. Codes 126 and 127 tell a failed redirect from a
        // failed exec.
        if (err < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool exists(pid_t pid)
{
    // Signal 0 only asks whether the pid exists. Any error but ESRCH, such as a lack of
    // permission, still means that it does. An ended but unreaped child also counts as existing,
    // so false proves that the child was reaped too.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class ProgramGuardTest : public ::testing::Test {
protected:
    std::string err() const { return folder_.path() + "/child.err"; }

    TempFolder folder_;
};

TEST_F(ProgramGuardTest, AnEndThatNeverComesFailsWithTheLastLinesAndKillsTheChild)
{
    ry::test::ProgramGuard guard;
    const pid_t pid = guard.adopt(startScript("echo first >&2; echo second >&2; exec sleep 100", err()), {err()});
    // Waiting for the second line makes sure the script has done its printing, so the short wait
    // below runs against a child that only sleeps.
    ASSERT_TRUE(guard.waitUntil(pid, [&] { return ry::test::lastLinesOf(err()).find("second") != std::string::npos; },
                                "the second line"));
    int code = 0;
    // The macro passes only if the statement raises exactly one nonfatal failure containing this
    // text, so the guard's own failure does not fail the test.
    EXPECT_NONFATAL_FAILURE(code = guard.waitForExit(pid, "the sleeper's end", 100ms),
                            "the sleeper's end did not happen within 100 ms");
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(exists(pid)) << "the child was left running";
    EXPECT_FALSE(guard.holds(pid));
    // The failed wait made the guard let go of the pid, so asking again is an error of its own,
    // not another wait.
    EXPECT_NONFATAL_FAILURE((void)guard.waitForExit(pid, "x"), "no such child");
}

TEST_F(ProgramGuardTest, AFailureShowsWhatTheChildPrinted)
{
    ry::test::ProgramGuard guard;
    const pid_t pid = guard.adopt(startScript("echo the-last-word >&2; exec sleep 100", err()), {err()});
    ASSERT_TRUE(guard.waitUntil(pid, [&] { return !ry::test::lastLinesOf(err()).empty(); }, "a line"));
    // The text looked for comes from the file named in adopt(), not from the wait's own
    // description.
    EXPECT_NONFATAL_FAILURE((void)guard.waitForExit(pid, "the end", 50ms), "the-last-word");
}

TEST_F(ProgramGuardTest, AStateAfterTheChildEndedFailsAtOnceWithItsExitCode)
{
    ry::test::ProgramGuard guard;
    const pid_t pid = guard.adopt(startScript("echo bye >&2; exit 3", err()), {err()});
    const auto start = std::chrono::steady_clock::now();
    bool reached = true;
    // The condition can never hold, so the wait can end only by noticing the child's exit or by
    // using up its 60 s.
    EXPECT_NONFATAL_FAILURE(reached = guard.waitUntil(pid, [] { return false; }, "a state", 60s),
                            "a state did not happen: the program ended first (3)");
    EXPECT_FALSE(reached);
    // Half the limit leaves a slow machine plenty of time, yet a wait that ignored the child's
    // exit would still be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the wait ran to its limit";
    EXPECT_FALSE(guard.holds(pid));
}

TEST_F(ProgramGuardTest, ExitCodesAndSignalsAreAnswered)
{
    ry::test::ProgramGuard guard;
    EXPECT_EQ(guard.waitForExit(guard.adopt(startScript("exit 7", err()), {err()}), "exit 7"), 7);
    // Death by a signal is answered as 128 plus its number: SIGTERM is 15, so 143.
    EXPECT_EQ(guard.waitForExit(guard.adopt(startScript("kill -TERM $$", err()), {err()}), "the signal"),
              128 + SIGTERM);
}

TEST_F(ProgramGuardTest, NoChildOutlivesTheGuard)
{
    // Declared outside the block so that the pid can still be probed after the guard's destructor
    // has run.
    pid_t pid = -1;
    {
        ry::test::ProgramGuard guard;
        pid = guard.adopt(startScript("exec sleep 100", err()), {err()});
        ASSERT_TRUE(exists(pid));
    }
    EXPECT_FALSE(exists(pid));
}

}  // namespace
