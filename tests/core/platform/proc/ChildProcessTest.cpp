/*
 * Follows a started child through running, exiting, being observed and being reaped, and checks
 * what signals to it or to its group reach. waitExit observes the exit but leaves the zombie, so
 * the pid stays taken until reap, reapBlocking or the Reaper collects it. A child gets to the
 * Reaper by handToReaper or by being dropped unreaped. Tests with grandchildren learn their pids
 * from the shell's output and finish with killSurvivor, so that a failed check leaves no long
 * sleep behind.
 */
#include "core/platform/proc/ChildProcess.h"

#include "core/platform/proc/Reaper.h"
#include "support/proc/ProcTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace proctest;

TEST(ChildProcessTest, ExitCodeMapping)
{
    struct Case {
        const char* name;
        bool killed;
        int value;
        int code;
    };
    const Case cases[] = {
        {"clean exit", false, 0, 0},
        {"exit 3", false, 3, 3},
        {"exit 255", false, 255, 255},
        {"SIGKILL", true, 9, 137},
        {"SIGSEGV", true, 11, 139},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A normal exit passes its status through; an end by signal gives 128 plus the signal
        // number, so 9 becomes 137 and 11 becomes 139.
        EXPECT_EQ(exitCodeFromStatus(c.killed, c.value), c.code);
    }
}

TEST(ChildProcessTest, ExitWatchReportsHowTheChildEnded)
{
    struct Case {
        const char* name;
        const char* script;
        bool killFromOutside;
        int code;
    };
    // With exec, sleep takes over the shell's pid, so the outside kill hits it directly. The crash
    // case turns core files off and lets the shell signal itself through $$.
    const Case cases[] = {
        {"exit status", "exit 3", false, 3},
        {"killed from outside", "exec sleep 100", true, 137},
        {"crash", "ulimit -c 0; kill -SEGV $$", false, 139},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipedChild child = startShell(c.script);
        ASSERT_TRUE(child.spawned.ok());
        if (c.killFromOutside)
            ::kill(static_cast<pid_t>(child.spawned.child.pid()), SIGKILL);
        const ExitWait exit = child.spawned.child.waitExit(-1);
        EXPECT_EQ(exit.outcome, ExitWait::Outcome::Exited);
        EXPECT_EQ(exit.exitCode, c.code);
        // Observing twice gives the same answer: nothing was reaped.
        EXPECT_EQ(child.spawned.child.waitExit(-1).exitCode, c.code);
        EXPECT_TRUE(child.spawned.child.reap());
        EXPECT_FALSE(child.spawned.child.valid());
    }
}

TEST(ChildProcessTest, CancelEndsTheExitWatchAndReapWaitsForTheExit)
{
    PipedChild child = startPiped("sleep", {"100"});
    ASSERT_TRUE(child.spawned.ok());
    UniqueFd cancel = makeCancelEvent();
    ASSERT_TRUE(cancel.valid());
    // The child sleeps for 100 seconds, so the watch can end this early only through the event.
    std::thread setter([&] { setCancelEvent(cancel.get()); });
    EXPECT_EQ(child.spawned.child.waitExit(cancel.get()).outcome, ExitWait::Outcome::Cancelled);
    setter.join();
    // On a running child reap returns false and keeps the handle valid, so the child can still be
    // killed and collected by reapBlocking below.
    EXPECT_FALSE(child.spawned.child.reap());
    EXPECT_TRUE(child.spawned.child.valid());
    EXPECT_EQ(child.spawned.child.kill(), 0);
    EXPECT_EQ(child.spawned.child.reapBlocking(), 137);
    // Signalling a reaped (released) child does nothing.
    EXPECT_EQ(child.spawned.child.kill(), 0);
}

TEST(ChildProcessTest, GroupKillTakesTheGrandchildAndReleasesThePipes)
{
    // A shell without job control leaves its background sleep in its own process group, and $!
    // prints that sleep's pid. The second sleep keeps the leader alive until the group kill.
    PipedChild child = startShell("sleep 100 & echo $!; sleep 100");
    ASSERT_TRUE(child.spawned.ok());
    const std::uint32_t leader = child.spawned.child.pid();
    const std::uint32_t grandchild = readPidLine(child.out.parentEnd.get());
    ASSERT_GT(grandchild, 0u);
    child.spawned.child.killGroup();
    // The grandchild held the output pipe: its end shows it went too.
    EXPECT_EQ(readFrom(child.out.parentEnd.get()), "");
    EXPECT_EQ(child.spawned.child.waitExit(-1).exitCode, 137);
    EXPECT_TRUE(child.spawned.child.reap());
    EXPECT_TRUE(waitGone(leader));
    EXPECT_TRUE(waitGone(grandchild));
    killSurvivor(grandchild);
}

TEST(ChildProcessTest, GroupKillAfterTheLeaderExitedStillReachesTheGroup)
{
    // The leader exits at once while its background sleep goes on in the same group.
    PipedChild child = startShell("sleep 100 & echo $!; exit 0");
    ASSERT_TRUE(child.spawned.ok());
    const std::uint32_t grandchild = readPidLine(child.out.parentEnd.get());
    // Leaves the leader as a zombie, which keeps its pid, and with it the group number, from being
    // reused. That is why killGroup has to come before reap.
    EXPECT_EQ(child.spawned.child.waitExit(-1).exitCode, 0);
    EXPECT_EQ(processState(grandchild), ProcessState::Running);
    child.spawned.child.killGroup();
    EXPECT_TRUE(waitGone(grandchild));
    EXPECT_TRUE(child.spawned.child.reap());
    killSurvivor(grandchild);
}

TEST(ChildProcessTest, GrandchildThatLeftTheSessionEscapesTheGroupKill)
{
    // setsid moves the sleep to a session and group of its own. The redirection also makes it let
    // go of the output pipe.
    PipedChild child = startShell("setsid sleep 100 >/dev/null 2>&1 & echo $!; sleep 100");
    ASSERT_TRUE(child.spawned.ok());
    const std::uint32_t escaped = readPidLine(child.out.parentEnd.get());
    // Field 2 is the process group. The shell may print $! before setsid has taken effect, so the
    // test waits until the group equals the pid; a kill sent earlier would still hit the sleep.
    ASSERT_TRUE(eventually([&] { return statField(escaped, 2) == std::to_string(escaped); }));
    child.spawned.child.killGroup();
    EXPECT_EQ(child.spawned.child.waitExit(-1).exitCode, 137);
    EXPECT_TRUE(child.spawned.child.reap());
    // A documented limit: only a kernel-enforced job could reach it.
    EXPECT_EQ(processState(escaped), ProcessState::Running);
    killSurvivor(escaped);
    // Its parent shell is dead, so another process has adopted it and decides when it is
    // collected; hence the longer limit.
    EXPECT_TRUE(waitGone(escaped, std::chrono::seconds(10)));
}

TEST(ReaperTest, ReapsAHandedChildOnceItExitsAndNoOther)
{
    PipedChild handed = startPiped("sleep", {"100"});
    PipedChild kept = startPiped("true", {});
    ASSERT_TRUE(handed.spawned.ok());
    ASSERT_TRUE(kept.spawned.ok());
    const std::uint32_t handedPid = handed.spawned.child.pid();
    const std::uint32_t keptPid = kept.spawned.child.pid();
    // The Reaper instance is shared by the whole program, so the count is compared with this
    // starting value and not with zero.
    const std::size_t before = Reaper::instance().TEST_pendingCount();
    handed.spawned.child.handToReaper();
    EXPECT_FALSE(handed.spawned.child.valid());
    // The kept child is now a zombie that any wait for "whichever child ended" would collect.
    // Finding it still in state Z at the end proves that the reaper waits just for what it was
    // given.
    ASSERT_TRUE(eventually([&] { return statField(keptPid, 0) == "Z"; }));
    EXPECT_EQ(processState(handedPid), ProcessState::Running);
    EXPECT_EQ(Reaper::instance().TEST_pendingCount(), before + 1);

    killSurvivor(handedPid);
    ASSERT_TRUE(eventually([&] { return Reaper::instance().TEST_pendingCount() == before; }));
    EXPECT_EQ(statField(handedPid, 0), "") << "the handed child is still a zombie";
    EXPECT_EQ(statField(keptPid, 0), "Z") << "the reaper took a child it was not handed";
    EXPECT_TRUE(kept.spawned.child.reap());
}

TEST(ReaperTest, DroppingAnUnreapedChildHandsItToTheReaper)
{
    std::uint32_t pid = 0;
    {
        PipedChild child = startPiped("true", {});
        ASSERT_TRUE(child.spawned.ok());
        pid = child.spawned.child.pid();
        // Makes sure the child is already a zombie when the scope ends, and does not collect it.
        // The pid is copied out first because the handle goes with the scope.
        EXPECT_EQ(child.spawned.child.waitExit(-1).exitCode, 0);
    }
    EXPECT_TRUE(eventually([&] { return statField(pid, 0).empty(); })) << "left as a zombie";
    EXPECT_TRUE(eventually([] { return noChildren(); }));
}
