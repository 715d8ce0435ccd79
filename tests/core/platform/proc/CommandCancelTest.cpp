/*
 * Checks how a cancel reaches tool runs, real and faked. A Scope installs a CommandCancel for the
 * calling thread, a run made on that thread looks it up, and the CommandResult tells whether the
 * run was refused, ended early or succeeded. Where a worker thread does the run, the test first
 * waits for proof that the tool has started, then raises the cancel, and joins before it reads the
 * result the worker wrote.
 */
#include "core/platform/proc/CommandCancel.h"
#include "core/platform/proc/CommandRunner.h"

#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/TempFolder.h"
#include "support/proc/ProcTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace proctest;

namespace {

// Reads one line the tool wrote into the FIFO: opening blocks until the tool
// opened its end, so the line proves the tool is running.
std::string readFifoLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string line = readFrom(fd, true);
    ::close(fd);
    return line;
}

}  // namespace

TEST(CommandCancelTest, ARaisedCancelRefusesRunsUntilReset)
{
    CommandCancel cancel;
    CommandCancel::Scope scope(cancel);
    ASSERT_EQ(CommandCancel::current(), &cancel);

    cancel.cancel();
    EXPECT_TRUE(cancel.isCancelled());
    const CommandResult refused = CommandRunner::host().run("true", {});
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.errorNumber, CommandCancel::kCancelledError);

    ScopedFakeCommandRunner fake;
    const CommandResult fakeRefused = CommandRunner::current().run("ip", {"link"});
    EXPECT_FALSE(fakeRefused.started);
    EXPECT_EQ(fakeRefused.errorNumber, CommandCancel::kCancelledError);
    // The fake counts a refused call as well, so a test can still see what was asked for.
    EXPECT_EQ(fake.calls().size(), 1u);

    cancel.reset();
    EXPECT_FALSE(cancel.isCancelled());
    // Reset makes the same object usable again inside the same scope; no new Scope is needed.
    EXPECT_TRUE(CommandRunner::host().run("true", {}).succeeded());
    EXPECT_TRUE(CommandRunner::current().run("ip", {"link"}).succeeded());
    EXPECT_TRUE(noChildren());
}

TEST(CommandCancelTest, TheScopeBelongsToItsThreadAndNests)
{
    CommandCancel outer;
    CommandCancel inner;
    outer.cancel();
    {
        CommandCancel::Scope first(outer);
        {
            // Only the innermost scope counts: inner is not raised, so the run succeeds although
            // outer, installed around it, is already cancelled.
            CommandCancel::Scope second(inner);
            EXPECT_EQ(CommandCancel::current(), &inner);
            EXPECT_TRUE(CommandRunner::host().run("true", {}).succeeded());
        }
        EXPECT_EQ(CommandCancel::current(), &outer);
        // A new thread starts with no cancel, even when its creator is inside a scope.
        std::thread other([] { EXPECT_EQ(CommandCancel::current(), nullptr); });
        other.join();
    }
    EXPECT_EQ(CommandCancel::current(), nullptr);
}

TEST(CommandCancelTest, ARunUnderWayEndsWhenAnotherThreadRaisesTheCancel)
{
    TempFolder folder;
    const std::string fifo = folder.path() + "/started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    CommandCancel cancel;
    CommandResult result;
    std::thread worker([&] {
        // The scope has to be opened inside the worker, because one opened by the test thread
        // would not apply to runs made here.
        CommandCancel::Scope scope(cancel);
        // The default time limit is far below 30 s; a long limit shows the
        // cancel, not the limit, ended the tool.
        result = CommandRunner::host().run("sh", {"-c", "echo $$ > " + fifo + "; exec sleep 30"}, 600000);
    });
    // The shell writes its own pid and then execs sleep, which keeps that pid, so this number
    // names the sleeping tool itself.
    const std::string pid = readFifoLine(fifo);
    cancel.cancel();
    worker.join();

    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.errorNumber, CommandCancel::kCancelledError);
    EXPECT_FALSE(result.succeeded());
    // std::stoul throws on an empty string, so a pid that never came has to stop the test here.
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(gone(static_cast<std::uint32_t>(std::stoul(pid))));
    EXPECT_TRUE(noChildren());
}

TEST(CommandCancelTest, AFakeBlockingToolRunsUntilCancelled)
{
    ScopedFakeCommandRunner fake;
    fake.script(FakeCommandRunner::blocksUntilCancelled());
    CommandCancel cancel;
    CommandResult result;
    std::thread worker([&] {
        CommandCancel::Scope scope(cancel);
        result = CommandRunner::current().run("ip", {"route"});
    });
    // Cancelling before the call has reached the fake could get the run refused at its start, and
    // the blocking path would go untested.
    ASSERT_TRUE(fake.waitForCalls(1));
    cancel.cancel();
    worker.join();
    EXPECT_EQ(result.errorNumber, CommandCancel::kCancelledError);
    EXPECT_FALSE(result.succeeded());
}
