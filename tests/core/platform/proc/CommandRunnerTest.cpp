/*
 * Exercises the host runner against real tools and the two test doubles that can stand in its
 * place. The host tests check which programs may start, what environment and capabilities a child
 * gets, and that a run over its time limit takes its whole process group with it. The recording
 * runner forwards each call to another runner and keeps the call with its result. Tests that start
 * processes end with noChildren(), so a child left unreaped shows up in the test that caused it.
 */
#include "core/platform/proc/CommandRunner.h"

#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/proc/RecordingCommandRunner.h"
#include "support/proc/ProcTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace proctest;

TEST(CommandRunnerTest, RunsToolsFromTheSystemFoldersOnly)
{
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        bool started;
        int exitCode;
        std::string output;
    };
    const Case cases[] = {
        {"exit code and both streams", "sh", {"-c", "echo out; echo err >&2; exit 3"}, true, 3, "out\nerr\n"},
        {"fixed environment", "env", {}, true, 0, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n"},
        {"absolute path in a system folder", "/bin/echo", {"a b", "$HOME"}, true, 0, "a b $HOME\n"},
        {"absolute path elsewhere", "/tmp/echo", {}, false, -1, ""},
        {"relative path", "bin/echo", {}, false, -1, ""},
        {"climbing out of a system folder", "/usr/bin/../../tmp/echo", {}, false, -1, ""},
        {"unknown tool", "ry-no-such-tool", {}, false, -1, ""},
    };
    // A program that did not start leaves exit code -1 and empty output, so neither can be
    // mistaken for a tool that ran and returned 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = CommandRunner::host().run(c.program, c.arguments);
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, c.output);
        EXPECT_FALSE(r.timedOut);
        // A path outside the system folders and an unknown tool give the same error number, so a
        // caller cannot tell the two apart by it.
        if (!c.started) {
            EXPECT_EQ(r.errorNumber, 2);
        }
    }
    EXPECT_TRUE(noChildren());
}

TEST(CommandRunnerTest, OverTheLimitTheGroupIsKilledAndTheRunFails)
{
    // The shell puts one sleep in the background, prints its pid and waits in a second one.
    // Killing the shell alone would leave the background sleep running, which is what the pid is
    // for.
    const CommandResult r
        = CommandRunner::host().run("sh", {"-c", "sleep 100 & echo $!; sleep 100"}, 300);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    // The leading "0" turns empty output into 0 instead of an exception from stoul, and leaves a
    // real pid unchanged: "04711" is read in base 10 as 4711. The assertion below then reports the
    // missing pid.
    const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul("0" + r.output));
    ASSERT_GT(grandchild, 0u);
    // The grandchild is not a child of this process and cannot be reaped here, so its end is
    // waited for by pid.
    EXPECT_TRUE(waitGone(grandchild));
    killSurvivor(grandchild);
    EXPECT_TRUE(noChildren());
}

namespace {

// The hexadecimal capability set named `field` ("CapAmb", "CapPrm") in a
// /proc/<pid>/status text; all ones when the line is missing, so a missing
// line never passes for an empty set.
unsigned long long capabilitySet(const std::string& status, const std::string& field)
{
    const std::size_t at = status.find(field + ":");
    if (at == std::string::npos)
        return ~0ull;
    // Skips the name and its colon; stoull passes over the tab and stops at the line's end.
    // "CapAmb:\t0000000000001000" gives 0x1000.
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
}

std::string ownStatus()
{
    std::ifstream in("/proc/self/status");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A capability set is a mask indexed by capability number, and CAP_NET_ADMIN is number 12, so its
// bit is 0x1000.
constexpr unsigned long long kNetworkAdminBit = 1ull << 12;

}  // namespace

TEST(CommandRunnerTest, OnlyTheRunnersChildrenHoldNetworkAdminAsAmbient)
{
    // Linux lets a process raise an ambient capability only if it is in its permitted set, so
    // without it the runner has nothing to hand on.
    if ((capabilitySet(ownStatus(), "CapPrm") & kNetworkAdminBit) == 0)
        GTEST_SKIP() << "this process does not hold CAP_NET_ADMIN";
    // The test process itself has no ambient set to pass on.
    ASSERT_EQ(capabilitySet(ownStatus(), "CapAmb") & kNetworkAdminBit, 0u);

    // /proc/self means whichever process opens it, so grep prints the sets of the child, not those
    // of the test.
    const CommandResult r = CommandRunner::host().run("/usr/bin/grep", {"Cap", "/proc/self/status"});
    ASSERT_TRUE(r.succeeded()) << r.output;
    EXPECT_NE(capabilitySet(r.output, "CapAmb") & kNetworkAdminBit, 0u) << r.output;

    // The counter-check: the same command started without the runner must lack the bit, which
    // shows that the earlier run did not leave it set in this process.
    PipedChild plain = startPiped("/usr/bin/grep", {"Cap", "/proc/self/status"});
    ASSERT_TRUE(plain.spawned.ok());
    const std::string output = readFrom(plain.out.parentEnd.get());
    EXPECT_EQ(plain.spawned.child.reapBlocking(), 0);
    EXPECT_EQ(capabilitySet(output, "CapAmb") & kNetworkAdminBit, 0u) << output;
    EXPECT_TRUE(noChildren());
}

TEST(CommandRunnerTest, RecordingRunnerRunsForRealAndKeepsTheCalls)
{
    FakeCommandRunner fake;
    // One result is scripted for two calls; the second call falls back to the fake's default, a
    // success.
    fake.script(FakeCommandRunner::exitedWith(2, "RTNETLINK answers: No such process\n"));
    RecordingCommandRunner recording(fake);
    const CommandResult first = recording.run("/usr/sbin/ip", {"-4", "route", "del", "10.0.0.0/24"});
    const CommandResult second = recording.run("/usr/sbin/nft", {"list", "ruleset"});
    EXPECT_EQ(first.exitCode, 2);
    EXPECT_TRUE(second.succeeded());
    ASSERT_EQ(recording.calls().size(), 2u);
    EXPECT_EQ(recording.calls()[0].arguments, (std::vector<std::string>{"-4", "route", "del", "10.0.0.0/24"}));
    EXPECT_EQ(recording.calls()[0].result.output, "RTNETLINK answers: No such process\n");
    EXPECT_EQ(recording.calls()[1].program, "/usr/sbin/nft");
    EXPECT_EQ(fake.calls().size(), 2u);
    recording.clear();
    EXPECT_TRUE(recording.calls().empty());

    {
        // With no inner runner given, the scoped recorder runs the tool for real and is the
        // current runner until the block ends.
        ScopedRecordingCommandRunner scoped;
        EXPECT_EQ(&CommandRunner::current(), &scoped);
        const CommandResult r = CommandRunner::current().run("sh", {"-c", "echo real"});
        EXPECT_EQ(r.output, "real\n");
        ASSERT_EQ(scoped.calls().size(), 1u);
        EXPECT_EQ(scoped.calls()[0].result.output, "real\n");
    }
    EXPECT_EQ(&CommandRunner::current(), &CommandRunner::host());
}
