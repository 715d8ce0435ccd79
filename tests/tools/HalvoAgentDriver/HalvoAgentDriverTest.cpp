// The driver program against a real agent program in a fresh home: answers
// of remote calls, a signal value caused by a call, the usage errors (nothing
// sent) and a domain where no agent runs. The suite runs only in the network
// namespace ry_netns_run makes: the agent sweeps its tagged routes and
// firewall table in the namespace it starts in.
#include "core/platform/proc/ChildSpawn.h"
#include "support/proc/CapturedProcess.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/netns/NetnsTestGuard.h"
#include "tests/client/agent/support/AgentHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ry::test::CapturedRun;
using ry::test::runCaptured;

// Generous: the agent's start-up under ASan on a loaded machine; a request
// sent before the agent declared its methods waits in the queue for it.
constexpr const char* kStartLimit = "--timeout_ms=60000";

// Runs the driver to its end with --sys put ahead of the given words, so options in `words` still
// come before the command.
CapturedRun drive(const std::string& domain, std::vector<std::string> words)
{
    words.insert(words.begin(), "--sys=" + domain);
    return runCaptured(RY_AGENT_DRIVER_PATH, words);
}

// The agent program in a mkdtemp home; ended through requestShutdown when
// the test asks, else killed.
class DrivenAgent {
public:
    // A failed spawn is recorded as a test failure but does not stop the test; child_ then stays
    // invalid and the destructor has nothing to kill.
    explicit DrivenAgent(const std::string& domain)
    {
        home_ = agenttest::makeAgentHome("ry_driven_");
        if (home_.empty())
            return;
        ry::plat::proc::ChildSpec spec;
        spec.program = RY_AGENT_PATH;
        // The log file lies inside the home, so it goes away with it. The path is pasted into the
        // JSON unescaped and must hold no quote or backslash.
        spec.arguments = {"--sys=" + domain, "--config_root=" + home_ + "/root",
                          R"(--config_json={"tun/dns":"","log/to_file":true,"log/file_path":")" + home_ +
                              R"(/agent.log"})"};
        spec.workingDirectory = home_;
        spec.environment = agenttest::agentHomeEnvironment(home_);
        ry::plat::proc::SpawnResult spawned = ry::plat::proc::spawnChild(spec);
        if (!spawned.ok()) {
            ADD_FAILURE() << "the agent did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
    }
    ~DrivenAgent()
    {
        // The child is reaped before the home is removed, so the agent no longer writes there.
        // After wait() it has been reaped already and must not be killed or reaped again.
        if (child_.valid() && !ended_) {
            child_.kill();
            child_.reapBlocking();
        }
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ec);
    }
    // Blocks without a limit until the agent exits, so call it only once the agent was asked to
    // shut down. Setting ended_ hands the reaping over from the destructor.
    int wait()
    {
        ended_ = true;
        return child_.reapBlocking();
    }

private:
    std::string home_;
    ry::plat::proc::ChildProcess child_;
    bool ended_ = false;
};

class HalvoAgentDriverTest : public ::testing::Test {
protected:
    void SetUp() override { RY_SKIP_UNLESS_TEST_NETNS(); }
};

TEST_F(HalvoAgentDriverTest, CallsAnswerAsTheAgentDoesAndAWaitSeesTheLineACallCauses)
{
    const std::string domain = ry::test::uniqueIpcName("driver");
    DrivenAgent agent(domain);

    // The first call carries the long limit because the agent was only just spawned; its answer
    // shows the agent is up, and the later calls do without. Exit code 1 here stands for the
    // answer false, not for a failed call.
    CapturedRun closed = drive(domain, {kStartLimit, "call", "tunIsOpen"});
    EXPECT_EQ(closed.exitCode, 1) << closed.err;
    EXPECT_EQ(closed.out, "false\n");

    CapturedRun set = drive(domain, {"call", "setRemoteConfig", "log/verbosity", "2"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, "true\n");

    // The wait prints the current value first, which shows it subscribed
    // before the call that causes the line it waits for.
    ry::test::CapturedProcess waiting(
        RY_AGENT_DRIVER_PATH, {"--sys=" + domain, "--timeout_ms=60000", "wait", "logLine", "Log cleared, counters reset"});
    ASSERT_TRUE(waiting.waitForOutput("\n", std::chrono::seconds(60))) << "the wait never printed the current line";
    CapturedRun cleared = drive(domain, {"call", "clearLog"});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    const CapturedRun seen = waiting.finish();
    EXPECT_EQ(seen.exitCode, 0) << seen.err;
    // A search, not an equality, because the line that was current at the start is printed ahead
    // of the awaited one.
    EXPECT_NE(seen.out.find("Log cleared, counters reset\n"), std::string::npos) << seen.out;

    // wait-new passes over the line published before it started and sees
    // the one a later call causes.
    const CapturedRun stale = drive(domain, {"--timeout_ms=1500", "wait-new", "logLine", "Log cleared, counters reset"});
    EXPECT_EQ(stale.exitCode, 1) << stale.out;
    EXPECT_EQ(stale.out, "subscribed\n");
    ry::test::CapturedProcess fresh(
        RY_AGENT_DRIVER_PATH,
        {"--sys=" + domain, "--timeout_ms=60000", "wait-new", "logLine", "Log cleared, counters reset"});
    // clearLog may be called only after this line is seen; a log line published before the
    // subscription would be passed over as an old one.
    ASSERT_TRUE(fresh.waitForOutput("subscribed\n", std::chrono::seconds(60))) << "wait-new never subscribed";
    EXPECT_EQ(drive(domain, {"call", "clearLog"}).exitCode, 0);
    const CapturedRun fresher = fresh.finish();
    EXPECT_EQ(fresher.exitCode, 0) << fresher.err;
    // rfind() with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(fresher.out.rfind("subscribed\n", 0), 0u) << fresher.out;
    EXPECT_NE(fresher.out.find("Log cleared, counters reset\n"), std::string::npos) << fresher.out;

    CapturedRun state = drive(domain, {"get", "clientConfigState"});
    EXPECT_EQ(state.exitCode, 0) << state.err;
    EXPECT_EQ(state.out.rfind("node-", 0), 0u) << state.out;  // the generated client id, then a flag

    CapturedRun shutdown = drive(domain, {"call", "requestShutdown"});
    EXPECT_EQ(shutdown.out, "true\n") << shutdown.err;
    // Exit code 0 shows that the agent ended by itself on the request; the destructor then only
    // removes the home.
    EXPECT_EQ(agent.wait(), 0);
}

// No agent is started for this domain. A call or get that was sent and got no reply would also
// exit with 2, but would print "timeout" on standard output, so the empty output is what tells a
// usage error from an unanswered request.
TEST_F(HalvoAgentDriverTest, UsageErrorsExitTwoWithAUsageLineAndSendNothing)
{
    const std::string domain = ry::test::uniqueIpcName("driverusage");
    // `words` is the whole command line, --sys included, because some cases leave that option out
    // or misspell it; drive() would add it. `problem` is text that standard error must contain
    // after the usage line.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string problem;
    };
    // Each row is meant to break one rule: the setEndpointVpnState row, for example, passes three
    // arguments so that the complaint is about the third one's value, "1", and not about the
    // count.
    const Case cases[] = {
        {"unknown method", {"--sys=" + domain, "call", "launchMissiles"}, "unknown method launchMissiles"},
        {"too few arguments", {"--sys=" + domain, "call", "setRemoteConfig", "log/verbosity"},
         "setRemoteConfig takes 2 arguments, not 1"},
        {"too many arguments", {"--sys=" + domain, "call", "tunIsOpen", "x"}, "tunIsOpen takes 0 arguments, not 1"},
        {"flag not true or false", {"--sys=" + domain, "call", "setEndpointVpnState", "v", "d", "1"},
         "takes true or false as its third argument"},
        {"unknown signal", {"--sys=" + domain, "wait", "noSuchSignal", "x"}, "unknown signal noSuchSignal"},
        {"wait without text", {"--sys=" + domain, "wait", "logLine"}, "wrong number of words"},
        {"no domain", {"call", "tunIsOpen"}, "--sys=<domain> is required"},
        {"bad time limit", {"--sys=" + domain, "--timeout_ms=soon", "get", "stats"}, "--timeout_ms takes"},
        {"time limit zero", {"--sys=" + domain, "--timeout_ms=0", "get", "stats"}, "--timeout_ms takes"},
        {"unknown option", {"--sys=" + domain, "--bogus=1", "get", "stats"}, ": unknown option --bogus\n"},
        {"misspelt option", {"--system=" + domain, "get", "stats"}, ": unknown option --system\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CapturedRun result = runCaptured(RY_AGENT_DRIVER_PATH, c.words);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("usage: HalvoAgentDriver ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
    }
}

// The path is rejected before any waiting: exit code 2 with empty output, where an unanswered get
// would print "timeout". The domain needs no unique name, as no agent is contacted.
TEST_F(HalvoAgentDriverTest, ARelativeIpcFolderIsRefusedNotWaitedOn)
{
    const CapturedRun result = runCaptured(RY_AGENT_DRIVER_PATH, {"--sys=x", "get", "wsState"},
                                           std::vector<std::string>{"RY_IPC_DIR=build/run/agent-a/ipc",
                                                                    "PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(": RY_IPC_DIR must be an absolute path, not build/run/agent-a/ipc\n"),
              std::string::npos)
        << result.err;
}

TEST_F(HalvoAgentDriverTest, HelpBeforeTheCommandPrintsTheUsageAndExitsZero)
{
    // Run without drive(), since help has to work with no --sys at all. Asked-for usage goes to
    // standard output with exit code 0, while the usage errors above put it on standard error with
    // 2.
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const CapturedRun result = runCaptured(RY_AGENT_DRIVER_PATH, {help});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out.rfind("usage: HalvoAgentDriver --sys=<domain> ", 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// The three commands report silence differently. call and get need a reply, so its absence is exit
// code 2 with "timeout" on standard output; wait treats a value that never came as a plain no,
// exit code 1, and explains it on standard error only. The limits are short because each one has
// to run out.
TEST_F(HalvoAgentDriverTest, ADomainWithoutAgentTimesOut)
{
    const std::string domain = ry::test::uniqueIpcName("driverempty");
    const CapturedRun call = drive(domain, {"--timeout_ms=300", "call", "tunIsOpen"});
    EXPECT_EQ(call.exitCode, 2);
    EXPECT_EQ(call.out, "timeout\n");
    EXPECT_NE(call.err.find("no reply to tunIsOpen"), std::string::npos) << call.err;

    const CapturedRun wait = drive(domain, {"--timeout_ms=300", "wait", "wsState", "VPN "});
    EXPECT_EQ(wait.exitCode, 1);
    EXPECT_EQ(wait.out, "");
    EXPECT_NE(wait.err.find("no wsState value containing \"VPN \""), std::string::npos) << wait.err;

    const CapturedRun get = drive(domain, {"--timeout_ms=300", "get", "authState"});
    EXPECT_EQ(get.exitCode, 2);
    EXPECT_EQ(get.out, "timeout\n");
}

}  // namespace
