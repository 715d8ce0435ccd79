#include "core/platform/proc/CommandRunner.h"

#include "support/proc/ProcTestSupport.h"

#include <gtest/gtest.h>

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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = CommandRunner::host().run(c.program, c.arguments);
        EXPECT_EQ(r.started, c.started);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, c.output);
        EXPECT_FALSE(r.timedOut);
        if (!c.started) {
            EXPECT_EQ(r.errorNumber, 2);
        }
    }
    EXPECT_TRUE(noChildren());
}

TEST(CommandRunnerTest, OverTheLimitTheGroupIsKilledAndTheRunFails)
{
    const CommandResult r
        = CommandRunner::host().run("sh", {"-c", "sleep 100 & echo $!; sleep 100"}, 300);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.succeeded());
    const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul("0" + r.output));
    ASSERT_GT(grandchild, 0u);
    EXPECT_TRUE(waitGone(grandchild));
    killSurvivor(grandchild);
    EXPECT_TRUE(noChildren());
}
