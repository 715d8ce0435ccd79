// The RyLaunch program run as a user runs it: its command line, its exit
// code and what it prints, with private user folders.
#include "LaunchProgramRun.h"
#include "LaunchTestSupport.h"

#include "core/types/RyJsonDocument.h"
#include "support/netns/NetnsTestGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace launchtest;
using namespace std::chrono_literals;

namespace {

std::string nodeJson(const std::string& name, const std::string& extra = "")
{
    return R"({"ns": "t", "name": ")" + name + R"(", "executable": ")" + kUnit + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// The parsed start line of unit `id` among `lines`.
RyJsonObject startLineOf(const std::vector<std::string>& lines, const std::string& id)
{
    const std::string marker = "[" + id + "] {";
    for (const std::string& line : lines) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos)
            return RyJsonDocument::fromJson(RyString(line.substr(at + marker.size() - 1))).root().toObject();
    }
    return RyJsonObject();
}

}  // namespace

class RyLaunchProgramTest : public LaunchEnvironment {};

TEST_F(RyLaunchProgramTest, RefusalsAndInformationalOptions)
{
    std::filesystem::create_directories(base_ + "/dir");
    std::ofstream(base_ + "/broken.json") << "{\"nodes\": [";
    std::ofstream(base_ + "/array.json") << "[]";
    std::ofstream(base_ + "/port.json") << R"({"control_api": {"port": 65536}})";
    std::ofstream(base_ + "/negative.json") << R"({"control_api": {"port": -1}})";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::string text;  // a line holding it must be printed
    };
    const std::vector<Case> cases = {
        {"no arguments", {}, 2, "[ERROR] missing --config_file or --config_json"},
        {"missing file", {"--config_file=" + base_ + "/none.json"}, 2,
         "[ERROR] config_file not found: " + base_ + "/none.json"},
        {"a directory", {"--config_file=" + base_ + "/dir"}, 2, "[ERROR] config_file not found: " + base_ + "/dir"},
        {"broken JSON", {"--config_file=" + base_ + "/broken.json"}, 2, "[ERROR] json parse error: "},
        {"an array", {"--config_file=" + base_ + "/array.json"}, 2, "[ERROR] json root must be an object"},
        {"control_api null", {R"(--config_json={"control_api": null})"}, 2,
         "[ERROR] field 'control_api' must be an object when present"},
        {"port 65536 in the manifest", {"--config_file=" + base_ + "/port.json"}, 2,
         "[ERROR] control_port must be between 0 and 65535"},
        {"port -1 in the manifest", {"--config_file=" + base_ + "/negative.json"}, 2,
         "[ERROR] control_port must be between 0 and 65535"},
        {"port 65536 as option", {"--config_json={}", "--control_port=65536"}, 2,
         "[ERROR] control_port must be between 0 and 65535"},
        {"port -1 as option", {"--config_json={}", "--control_port=-1"}, 2,
         "[ERROR] control_port must be between 0 and 65535"},
        {"port without token", {"--config_json={}", "--control_port=8080"}, 3,
         "[ERROR] control API requires --control_token"},
        {"a token of 15 characters", {"--config_json={}", "--control_port=8080", "--control_token=123456789012345"},
         2, "[ERROR] control token must be at least 16 characters (make one with: openssl rand -hex 16)"},
        {"version wins over help", {"--version", "--help"}, 0, "RyLaunch 1.0.0 (git halvo-client)"},
        {"help without a manifest", {"--help"}, 0, "Accepted help topics:"},
        {"a help topic", {"--help=deploy"}, 0, "RyLaunch help: deploy"},
        {"an unknown topic", {"-h", "Nope"}, 2, "Unknown RyLaunch help topic: Nope"},
        {"an unknown option", {"--config_json={}", "--bogus=1"}, 2, "RyLaunch: unknown option --bogus (options: "},
        {"a misspelt option", {"--config-file=x.json"}, 2, "RyLaunch: unknown option --config-file (options: "},
        {"a port in words", {"--config_json={}", "--control_port=abc"}, 2,
         "RyLaunch: bad value for --control_port: \"abc\" is not a whole number"},
        {"a duration with a unit", {"--config_json={}", "--duration_ms=5s"}, 2,
         "RyLaunch: bad value for --duration_ms: \"5s\" is not a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRun run(c.arguments);
        EXPECT_EQ(run.finish(), c.exitCode) << run.output();
        EXPECT_EQ(run.count(c.text), 1u) << run.output();
    }
    LaunchRun version({"--version", "--help"});
    EXPECT_EQ(version.finish(), 0);
    EXPECT_EQ(version.output(), "RyLaunch 1.0.0 (git halvo-client)\n") << "only the version line";
}

TEST_F(RyLaunchProgramTest, CrashSwitchCrashesBeforeAnythingElse)
{
    // Compared as a whole argument before parsing: also with a manifest.
    LaunchRun run({"--config_json={}", "-crash_test"});
    EXPECT_EQ(run.finish(), 128 + SIGSEGV) << run.output();
    EXPECT_EQ(run.count("[launcher]"), 0u) << run.output();
}

TEST_F(RyLaunchProgramTest, ReadmeSampleRuns)
{
    if (connects(7777))
        GTEST_SKIP() << "port 7777 is taken on this machine";
    LaunchRun run({"--config_file=" RY_LAUNCH_SAMPLE_PATH}, {"RY_LAUNCH_CONTROL_TOKEN=0123456789abcdef0123456789abcdef"});
    ASSERT_TRUE(run.waitFor("[launcher] control API listening on 127.0.0.1:7777")) << run.output();
    ASSERT_TRUE(run.waitFor("[demo/ticker] tick ")) << run.output();
    // The README's two commands: the state, and the log stream following
    // the ticker.
    std::string state;
    ASSERT_EQ(runCommand({"curl", "-s", "-H", "Authorization: Bearer 0123456789abcdef0123456789abcdef",
                          "http://127.0.0.1:7777/api/launch/state"},
                         state),
              0);
    EXPECT_NE(state.find(R"("ownerKey": "node:demo/ticker","running": true)"), std::string::npos) << state;
    std::string stream;
    ASSERT_EQ(runCommand({"python3", std::string(RY_TEST_PEERS_DIR) + "/sse_client.py", "--port", "7777", "--token",
                          "0123456789abcdef0123456789abcdef", "--backlog", "0", "--until", "[demo/ticker] tick ", "--timeout", "60"},
                         stream),
              0);
    EXPECT_NE(stream.find(R"({"end": "until"})"), std::string::npos) << stream;
    const std::uint32_t unitPid =
        static_cast<std::uint32_t>(startLineOf(run.lines(), "demo/ticker").at("pid").toInt());
    ASSERT_GT(unitPid, 0u);
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_TRUE(eventually([&] { return !running(unitPid); })) << "the unit outlived the launcher";
}

TEST_F(RyLaunchProgramTest, DurationStopEndsEveryUnit)
{
    const std::string options = R"("params": {"ticker": true}, "options": {"reloadOnCrash": true})";
    const std::string manifest =
        R"({"duration_ms": 1000, "nodes": [)" + nodeJson("dur-a", options) + ", " + nodeJson("dur-b", options) + "]}";
    const std::int64_t started = steadyNs();
    LaunchRun run({"--config_json=" + manifest});
    ASSERT_TRUE(run.waitFor("[launcher] stopping all processes")) << run.output();
    EXPECT_GE(steadyNs() - started, 1000LL * 1000000);
    EXPECT_EQ(run.finish(), 0) << run.output();
    for (const char* name : {"--name=dur-a", "--name=dur-b"})
        EXPECT_TRUE(eventually([&] { return pidWithArgument(name) == 0; })) << name << " outlived the launcher";
    EXPECT_EQ(run.count("[launcher] restarting node="), 0u) << run.output();
}

TEST_F(RyLaunchProgramTest, TheTokenStaysOutOfTheCommandLineAndTheUnits)
{
    const std::uint16_t port = freeLoopbackPort();
    const std::string manifest = R"({"nodes": [)" + nodeJson("a", R"("params": {"ticker": true})") + "]}";
    {
        LaunchRun run({"--config_json=" + manifest, "--control_port=" + std::to_string(port),
                       "--control_token=SECRETTOKEN-0123456789"});
        ASSERT_TRUE(run.waitFor("[launcher] control API listening on 127.0.0.1:" + std::to_string(port)))
            << run.output();
        std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(cmdline.find("SECRETTOKEN-0123456789"), std::string::npos);
        EXPECT_NE(cmdline.find("--control_token=xxxxxxxxxxxxxxxxxxxxxx"), std::string::npos);
        ASSERT_TRUE(run.waitFor("[t/a] {")) << run.output();
        EXPECT_TRUE(startLineOf(run.lines(), "t/a").at("env").toObject().at("RY_LAUNCH_CONTROL_TOKEN").isNull());
    }
    {
        LaunchRun run({"--config_json=" + manifest, "--control_port=" + std::to_string(port)},
                      {"RY_LAUNCH_CONTROL_TOKEN=SECRETTOKEN-0123456789"});
        ASSERT_TRUE(run.waitFor("[launcher] control API listening on 127.0.0.1:" + std::to_string(port)))
            << run.output();
        ASSERT_TRUE(run.waitFor("[t/a] {")) << run.output();
        EXPECT_TRUE(startLineOf(run.lines(), "t/a").at("env").toObject().at("RY_LAUNCH_CONTROL_TOKEN").isNull())
            << "the unit inherited the token";
        EXPECT_EQ(run.count("non-loopback"), 0u);
    }
}

TEST_F(RyLaunchProgramTest, SigtermEndsTheLoopAndLetsDetachedUnitsRun)
{
    const std::string manifest = R"({"nodes": [)" + nodeJson("att", R"("params": {"ticker": true})") + ", " +
                                 nodeJson("det-prog", R"("params": {"ticker": true}, "options": {"detached": true})") + "]}";
    LaunchRun run({"--config_json=" + manifest});
    ASSERT_TRUE(run.waitFor("[t/att] {")) << run.output();
    const std::uint32_t attached = static_cast<std::uint32_t>(startLineOf(run.lines(), "t/att").at("pid").toInt());
    std::uint32_t detached = 0;
    ASSERT_TRUE(eventually([&] { return (detached = pidWithArgument("--name=det-prog")) != 0; }));
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_TRUE(eventually([&] { return !running(attached); })) << "the attached unit outlived the launcher";
    EXPECT_TRUE(running(detached)) << "the detached unit was ended";
    ::kill(static_cast<pid_t>(detached), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !running(detached); }));
}

namespace {

// Runs `program` with `arguments` and waits: its exit code, -1 when it did
// not start.
int runTool(const std::string& program, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Inside the namespace ry_netns_run makes: a bind outside 127.0.0.0/8 is
// served, with one warning.
class RyLaunchNetnsTest : public LaunchEnvironment {};

TEST_F(RyLaunchNetnsTest, NonLoopbackBindWarnsOnce)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    ASSERT_EQ(runTool(ip, {"addr", "add", "10.99.0.1/24", "dev", "ry0"}), 0);
    const std::uint16_t port = freeLoopbackPort();
    LaunchRun run({"--config_json={}", "--control_bind=10.99.0.1", "--control_port=" + std::to_string(port)},
                  {"RY_LAUNCH_CONTROL_TOKEN=launch-test-token"});
    ASSERT_TRUE(run.waitFor("[launcher] control API listening on 10.99.0.1:" + std::to_string(port))) << run.output();
    ASSERT_TRUE(run.waitFor("[launcher] control API bound to a non-loopback address; the bearer token travels "
                            "unencrypted"))
        << run.output();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ASSERT_EQ(::inet_pton(AF_INET, "10.99.0.1", &address.sin_addr), 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.count("non-loopback address"), 1u);
}
