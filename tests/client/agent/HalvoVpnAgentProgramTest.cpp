// The agent program as a user starts it: its own process in a fresh home, a
// second process (this test and the peer program) on its remote surface,
// and the ways it ends. The suite runs only in the network namespace
// ry_netns_run makes: the agent sweeps its tagged routes and firewall table
// in the namespace it starts in.
#include "support/proc/SignalRounds.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RyRemoteObject.h"
#include "core/remote/Signal.h"
#include "core/types/RyJsonDocument.h"
#include "core/platform/proc/ChildPipe.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "support/ipc/IpcPeer.h"
#include "support/files/TestFiles.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/netns/NetnsTestGuard.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/AgentHome.h"
#include "tests/core/remote/RemoteReplySupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace ry::plat::proc;
using agenttest::spinUntil;
using ry::ipc::listRegistryEntries;

namespace {

using ry::test::readFile;

// Polls a state another process brings about; fails naming it after 30 s.
::testing::AssertionResult eventually(const std::function<bool()>& done, const char* what)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        // The time is looked at only after a failed poll, so a state already reached passes even
        // when the machine stalled beyond the limit.
        if (std::chrono::steady_clock::now() > limit)
            return ::testing::AssertionFailure() << "never happened: " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
}

// The registry channels of `domain` that process `pid` holds.
std::vector<std::string> channelsOf(const RyString& domain, int pid)
{
    // The pid filter matters because other processes, this test among them, may hold channels in
    // the same domain.
    std::vector<std::string> channels;
    for (const RyJsonValue& row : listRegistryEntries(domain)) {
        const RyJsonObject o = row.toObject();
        if (o.at("pid").toInt() == pid)
            channels.push_back(o.at("signal").toString().toStdString());
    }
    return channels;
}

// Compares whole names, so a channel that merely contains the wanted text doesn't count.
bool holds(const std::vector<std::string>& channels, const std::string& channel)
{
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

// One agent process in a mkdtemp home of its own (HOME, XDG_*, TMPDIR, its
// working folder: the home, or the empty folder `workFolder` made inside
// it); it shares this program's IPC folder so the test sees its registry.
// No system bus: the sleep block fails at once, as on CI.
class AgentProcess {
public:
    // Starts the agent and a thread that collects its stderr. gtest's fatal assertions can't be
    // used in a constructor, so a failed step adds a failure and returns. The pid then stays 0,
    // and the destructor copes with whatever had been set up by then.
    explicit AgentProcess(std::vector<std::string> arguments, const std::string& workFolder = std::string())
    {
        home_ = agenttest::makeAgentHome("ry_agentprog_");
        if (home_.empty())
            return;
        // With "work" the agent runs in home/work, apart from whatever else the home holds; with
        // an empty name it runs in the home itself.
        work_ = workFolder.empty() ? home_ : home_ + "/" + workFolder;
        std::filesystem::create_directories(work_);
        ChildSpec spec;
        spec.program = RY_AGENT_PATH;
        for (std::string& argument : arguments) {
            const std::string marker = "@HOME@";
            // The home is known only now, so callers write a marker in its place:
            // "--config_root=@HOME@/root" becomes the home's path followed by "/root". Each search
            // starts from the front again, which ends because the path put in doesn't contain the
            // marker.
            for (std::size_t at = argument.find(marker); at != std::string::npos; at = argument.find(marker))
                argument.replace(at, marker.size(), home_);
        }
        spec.arguments = std::move(arguments);
        spec.workingDirectory = work_;
        spec.environment = agenttest::agentHomeEnvironment(home_);
        PipeStep step = PipeStep::None;
        if (makeChildPipe(PipeDirection::FromChild, errors_, step) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        spec.stderrFd = errors_.childEnd.get();
        SpawnResult spawned = spawnChild(spec);
        // This process must give up its copy of the write end. While it stayed open the pipe would
        // not report its end when the agent exits, and joining the reader would hang. It is closed
        // before the result is checked, so a failed start closes it too.
        errors_.childEnd.reset();
        if (!spawned.ok()) {
            ADD_FAILURE() << "the agent did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
        pid_ = static_cast<int>(child_.pid());
        // The pipe is emptied all the time the agent runs, because a full pipe would block the
        // agent in a write to stderr and it might then not end.
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ReadResult got = readSome(errors_.parentEnd.get(), -1, buffer, sizeof buffer);
                if (got.outcome != ReadResult::Outcome::Data)
                    return;
                // Held only for the append and not for the read, which may block for as long as
                // the agent is silent.
                std::lock_guard<std::mutex> hold(mutex_);
                stderr_.append(buffer, got.size);
            }
        });
    }
    ~AgentProcess()
    {
        // The order matters: the agent's end closes the pipe, that ends the reader, and only then
        // can the join return. The home goes last, when no agent is left to write into it.
        if (child_.valid()) {
            child_.kill();
            child_.reapBlocking();
        }
        if (reader_.joinable())
            reader_.join();
        // The form with an error code doesn't throw, as a destructor must not; what can't be
        // removed is left behind.
        std::error_code ec;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ec);
    }

    const std::string& home() const { return home_; }
    const std::string& workingFolder() const { return work_; }
    int pid() const { return pid_; }
    // The exit code (128 + N for signal N), once the process ended.
    int wait()
    {
        // Joins the reader after the process has ended, so errors() called afterwards holds all
        // that the agent wrote. The call blocks without a limit: the agent must be on its way out
        // already, or be a run that ends by itself.
        const int code = child_.reapBlocking();
        if (reader_.joinable())
            reader_.join();
        return code;
    }
    std::string errors()
    {
        // Returns a copy made under the lock, as the reader may still be appending.
        std::lock_guard<std::mutex> hold(mutex_);
        return stderr_;
    }

private:
    std::string home_;
    std::string work_;
    ChildPipe errors_;
    ChildProcess child_;
    int pid_ = 0;
    // Started in the constructor's body, when all members exist. The mutex and the text it uses
    // are declared after it and so are destroyed before it, which is why the destructor's body has
    // to join the thread itself.
    std::thread reader_;
    std::mutex mutex_;
    std::string stderr_;
};

// Makes one remote call from a separate peer process and returns the line that process prints. The
// caller chooses the id, which comes back in the reply, so an answer to another request would not
// match expectedReply for this one.
std::string callAgent(const RyString& domain, const char* method, std::uint64_t id)
{
    ry::test::IpcPeer peer({"call", domain.toStdString(), "tunvpn/HalvoVpnAgent", method, std::to_string(id)});
    if (!peer.started())
        return "not started";
    const std::string line = peer.readLine();
    peer.finish();
    return line;
}

// The last method queue exists: the surface is declared (the log file is
// not flushed per line, so it tells nothing before the end).
bool startedUp(const RyString& domain, AgentProcess& agent)
{
    // Rests on requestShutdown being declared after the other methods. If a method were declared
    // later, the tests could start before the surface is whole.
    return holds(channelsOf(domain, agent.pid()), "__rpc__|100|requestShutdown");
}

// The root and the log file both lie in the agent's own home. Logging to the file has to be
// switched on here, because several tests read agent.log after the agent has ended.
std::vector<std::string> startArguments(const RyString& domain)
{
    return {"--sys=" + domain.toStdString(), "--config_root=@HOME@/root",
            R"(--config_json={"log/to_file":true,"log/file_path":"@HOME@/agent.log"})"};
}

// The published configuration as a flat map "area/name" -> JSON text,
// without the framework's meta object.
std::map<std::string, std::string> flatten(const RyJsonObject& config)
{
    std::map<std::string, std::string> out;
    for (auto area = config.begin(); area != config.end(); ++area) {
        if (area.key() == RyString("__ryconfig__") || !area.value().isObject())
            continue;
        const RyJsonObject inner = area.value().toObject();
        for (auto it = inner.begin(); it != inner.end(); ++it) {
            const RyJsonValue& v = it.value();
            // Strings get quotes and other values don't, so the number 24 and the string "24" stay
            // apart in a comparison, and an empty string still reads as a pair of quotes. Quotes
            // inside a string are not escaped.
            std::string text = v.isString() ? "\"" + v.toString().toStdString() + "\"" : v.toString().toStdString();
            out[area.key().toStdString() + "/" + it.key().toStdString()] = text;
        }
    }
    return out;
}

}  // namespace

// Looks at the agent as a console would: first its list of channels, then its published
// configuration, then two calls, the last of which ends it.
TEST(HalvoVpnAgentProgramTest, ASecondProcessSeesTheWholeSurfaceAndShutsTheAgentDown)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const RyString domain(ry::test::uniqueIpcName("agentprog"));
    AgentProcess agent(startArguments(domain));
    const std::string logPath = agent.home() + "/agent.log";
    ASSERT_TRUE(eventually([&] { return startedUp(domain, agent); }, "the agent's remote methods"));

    // Read once, after the last method has appeared, so the checks below all look at the same
    // list.
    const std::vector<std::string> channels = channelsOf(domain, agent.pid());
    for (const char* signal : {"logLine", "stats", "tunState", "wsState", "clientConfigState", "meshTransportState",
                               "assignedNetworkState", "authState", "vpnCatalogState", "vpnEndpointsState"}) {
        EXPECT_TRUE(holds(channels, signal)) << signal;
    }
    // A method's channel carries a prefix, while a signal's channel above is the bare name.
    for (const char* method : {"createTun", "closeTun", "connectWs", "disconnectWs", "clearLog", "tunIsOpen",
                               "wsIsConnected", "setRemoteConfig", "loginUser", "logoutUser", "refreshVpnCatalog",
                               "refreshVpnEndpoints", "setInspectedHotspot", "setEndpointVpnState", "connectHotspot",
                               "disconnectHotspot", "requestShutdown"}) {
        EXPECT_TRUE(holds(channels, std::string("__rpc__|100|") + method)) << method;
    }
    EXPECT_TRUE(holds(channels, "__config__|HalvoVpnAgent"));

    // Key, then its published value; the two log keys come from the start-up
    // parameters, the client id is generated.
    const std::map<std::string, std::string> golden = {
        {"tun/ip", "\"10.6.7.1\""}, {"tun/mask", "24"}, {"tun/mtu", "1320"}, {"tun/adapter_name", "\"RyVPN\""},
        {"tun/dns", "\"8.8.8.8\""}, {"tun/metric", "10"}, {"tun/use_server_assigned_network", "true"},
        {"ws/host", "\"\""}, {"ws/port", "9800"}, {"ws/secure", "false"}, {"ws/hotspot", "\"\""},
        {"ws/ca_file", "\"\""}, {"ws/device_token", "\"\""}, {"ws/device_token_masked", "\"\""},
        {"ws/device_token_issued_at", "\"\""}, {"ws/url", "\"\""}, {"ws/auto_reconnect", "true"},
        {"ws/reconnect_delay_s", "5"}, {"ws/ping_interval_s", "30"}, {"ws/compression", "false"},
        {"startup/connect_ws", "true"}, {"vpn/require_secure_transport", "true"},
        {"mesh_v2/require_verified_peers", "true"}, {"mesh_v2/data_transport", "\"udp\""},
        {"mesh_v2/supported_transports", "\"udp\""}, {"mesh_v2/rekey_interval_sec", "300"},
        {"mesh_v2/rekey_packet_limit", "1048576"}, {"mesh_v2/offline_enabled", "false"},
        {"mesh_v2/offline_trigger", "\"server_unavailable\""}, {"mesh_v2/offline_multicast_group", "\"\""},
        {"mesh_v2/offline_multicast_port", "0"}, {"mesh_v2/offline_announce_interval_ms", "1000"},
        {"mesh_v2/offline_server_loss_grace_ms", "10000"}, {"filter/protocol", "0"}, {"filter/forward_mode", "0"},
        {"filter/src_ip", "\"\""}, {"filter/dst_ip", "\"\""}, {"filter/port_min", "0"}, {"filter/port_max", "65535"},
        {"vpn/full_mode", "false"}, {"vpn/range_mode", "0"}, {"vpn/allowed_ranges", "\"\""},
        {"vpn/blocked_ranges", "\"\""}, {"perf/ring_buffer_kb", "4096"}, {"perf/max_packet_queue", "4096"},
        {"perf/stats_refresh_ms", "500"}, {"log/verbosity", "1"}, {"log/file_path", "\"" + logPath + "\""},
        {"log/to_file", "true"},
    };
    ry::test::runInLoop([&] {
        const ry::ipc::Registry registry(domain, RyString("tunvpn/HalvoVpnAgent"));
        // Shared with the callback, which holds its own reference, so the text exists for as long
        // as the subscription may write to it.
        auto published = std::make_shared<RyString>();
        RyRemoteObject::ConfigSignal config(registry, RyString("__config__|HalvoVpnAgent"));
        auto subscription = config.connect([published](std::uint64_t, RyString text) { *published = text; }, true);
        // The start-up parameters are the last change main publishes.
        ASSERT_TRUE(spinUntil(
            [&] { return flatten(RyJsonDocument::fromJson(*published).object())["log/to_file"] == "true"; },
            "the configuration published after the start-up parameters"));
        // No more updates may arrive from here on: the key count and the values below must come
        // from one and the same text.
        subscription.stop();
        std::map<std::string, std::string> keys = flatten(RyJsonDocument::fromJson(*published).object());
        // Finds keys the agent has but the table doesn't. The loop over the table further down
        // covers the other direction, a key that is missing or has another value.
        for (const auto& [key, value] : keys)
            EXPECT_TRUE(key == "client/id" || golden.count(key) == 1) << "unexpected key " << key;
        ASSERT_EQ(keys.count("client/id"), 1u);
        // The id differs from home to home, so only its form is checked: "node-", some text, a
        // dash and twelve lowercase hex digits, as in "node-box-0123456789ab".
        EXPECT_TRUE(std::regex_match(keys["client/id"], std::regex("\"node-.+-[0-9a-f]{12}\""))) << keys["client/id"];
        keys.erase("client/id");
        // The table's 49 entries, once client/id has been taken out. The count has to come before
        // the loop below, whose lookup by index adds an entry for a missing key.
        EXPECT_EQ(keys.size(), 49u);
        for (const auto& [key, value] : golden) {
            SCOPED_TRACE(key);
            // A missing key yields an empty text here, which equals no value in the table, since
            // even an empty string is written there with its quotes.
            EXPECT_EQ(keys[key], value);
        }
    });

    EXPECT_EQ(callAgent(domain, "tunIsOpen", 7), "REPLY " + ry::test::expectedReply(7, false));
    EXPECT_EQ(callAgent(domain, "requestShutdown", 8), "REPLY " + ry::test::expectedReply(8, true));
    // The log is read only after the exit, because its lines are not flushed one by one.
    EXPECT_EQ(agent.wait(), 0) << agent.errors();
    EXPECT_NE(readFile(logPath).find("Shutdown requested by HALVO VPN Console"), std::string::npos);
    // A clean end takes the agent's channels out of the registry. The pid was stored at the start,
    // so it can still be asked for after the process is gone.
    EXPECT_TRUE(channelsOf(domain, agent.pid()).empty());
}

// A signal has to end the agent as cleanly as a remote request does. Without a handler SIGTERM
// would kill it, and wait() would give 128 + 15 = 143 and not 0.
TEST(HalvoVpnAgentProgramTest, SigtermEndsTheAgentThroughItsDestructor)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const RyString domain(ry::test::uniqueIpcName("agentterm"));
    AgentProcess agent(startArguments(domain));
    const std::string logPath = agent.home() + "/agent.log";
    ASSERT_TRUE(eventually([&] { return startedUp(domain, agent); }, "the agent's remote methods"));
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(), 0) << agent.errors();
    // The teardown asks for a sleep block first thing; without a bus it warns.
    EXPECT_NE(readFile(logPath).find("WARNING: Failed to block system sleep"), std::string::npos);
    EXPECT_TRUE(channelsOf(domain, agent.pid()).empty());
}

TEST(HalvoVpnAgentProgramTest, AnUnusableNodeConfigurationEndsWithCodeTwoBeforeAnyObject)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
    };
    // Each text is the start of the reason that follows "invalid config: "; the rest may hold a
    // path or a parser's message. The second case gives a file and a valid JSON text together: the
    // missing file decides, and the JSON doesn't rescue the start.
    const Case cases[] = {
        {"array root", {"--config_json=[1]"}, "json root must be an object"},
        {"missing file, JSON ignored", {"--config_file=@HOME@/missing.json", "--config_json={}"},
         "config_file not found: "},
        {"a folder", {"--config_file=@HOME@/home"}, "config_file not found: "},
        {"unparsable", {"--config_json={\"a\":"}, "json parse error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString domain(ry::test::uniqueIpcName("agentbad"));
        // Copied because the cases are const and each run adds a domain of its own.
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--sys=" + domain.toStdString());
        AgentProcess agent(arguments);
        // Nothing tells the agent to stop here, so the wait also shows that it ends by itself.
        EXPECT_EQ(agent.wait(), 2);
        const std::string errors = agent.errors();
        EXPECT_NE(errors.find("[RyNode] invalid config: " + c.error), std::string::npos) << errors;
        EXPECT_NE(errors.find("ry.core.remote.ryremoteobjectnode"), std::string::npos) << errors;
        // No entry under the domain means that the agent ended before it declared anything on its
        // remote surface.
        EXPECT_TRUE(listRegistryEntries(domain).isEmpty());
    }
}

TEST(HalvoVpnAgentProgramTest, AnUnknownOptionOrABadDurationEndsWithCodeTwoAndItsLine)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    struct Case {
        const char* name;
        std::string argument;
        std::string line;
    };
    // The names are matched exactly: "--config-file" with a dash is not "--config_file". A
    // duration must be a number as a whole, so "250ms" is refused and not read as 250. The two
    // duration texts run up to the line's end, while the option texts stop where the list of
    // options begins.
    const Case cases[] = {
        {"unknown option", "--bogus=1", "HalvoVpnAgent: unknown option --bogus (options: --sys, "},
        {"misspelt option", "--config-file=x.json", "HalvoVpnAgent: unknown option --config-file (options: "},
        {"help", "--help", "HalvoVpnAgent: unknown option --help (options: "},
        {"duration in words", "--duration_ms=soon",
         "HalvoVpnAgent: bad value for --duration_ms: \"soon\" is not a whole number from -2147483648 to "
         "2147483647\n"},
        {"duration with a unit", "--duration_ms=250ms",
         "HalvoVpnAgent: bad value for --duration_ms: \"250ms\" is not a whole number from -2147483648 to "
         "2147483647\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString domain(ry::test::uniqueIpcName("agentopt"));
        AgentProcess agent({"--sys=" + domain.toStdString(), c.argument});
        EXPECT_EQ(agent.wait(), 2);
        // rfind from position 0 can match only at the very start, so this asks whether stderr
        // begins with the line. Anything printed before it would fail the test.
        EXPECT_EQ(agent.errors().rfind(c.line, 0), 0u) << agent.errors();
        EXPECT_TRUE(listRegistryEntries(domain).isEmpty());
    }
}

// Both parameters differ from the agent's defaults (9900 against 9800, "wss" against "udp"), so
// finding them in the user scope's files shows that they were saved.
TEST(HalvoVpnAgentProgramTest, StartUpParametersAreSavedOnlyWhenAskedAndBooleansReadAsIntegers)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    struct Case {
        const char* name;
        const char* saveOption;
        bool saved;
    };
    // Only the value 1 saves. The option without a value counts as not asked for.
    const Case cases[] = {
        {"save_to_disk=1", "--save_to_disk=1", true},
        {"save_to_disk=0", "--save_to_disk=0", false},
        {"a bare save_to_disk", "--save_to_disk", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString domain(ry::test::uniqueIpcName("agentsave"));
        // The duration ends the agent after 250 ms, so the wait needs neither a signal nor a
        // remote call.
        AgentProcess agent({"--sys=" + domain.toStdString(), "--config_root=@HOME@/root", "--duration_ms=250",
                            "--publish_to_shm=true", c.saveOption,
                            R"(--config_json={"ws/port":9900,"mesh_v2/data_transport":"wss"})"});
        EXPECT_EQ(agent.wait(), 0) << agent.errors();
        std::string userFile;
        // The files are joined into one text, so the checks don't depend on what they are called.
        // The iterator throws if the folder is missing.
        for (const auto& entry : std::filesystem::directory_iterator(agent.home() + "/root/user"))
            userFile += readFile(entry.path());
        // Compared with c.saved and not just expected, so the port must be absent in the two cases
        // that don't save.
        EXPECT_EQ(userFile.find("9900") != std::string::npos, c.saved) << userFile;
        EXPECT_EQ(userFile.find("\"wss\"") != std::string::npos, c.saved) << "a parameter replaces the agent's udp";
        // Holds in the saving case too, where data_transport has become "wss":
        // supported_transports has the value "udp" as well.
        EXPECT_NE(userFile.find("\"udp\""), std::string::npos) << "the agent's own writes are always saved";
        // Comes from --publish_to_shm=true: the option is read as an integer, and the word "true"
        // is not one.
        EXPECT_NE(agent.errors().find("Invalid int conversion in RyString: true"), std::string::npos);
    }
}

// The base object makes its scope folders while it is constructed, so the
// root must reach it then: given --config_root, nothing may appear in the
// working folder; without it the default root is made there, as before.
TEST(HalvoVpnAgentProgramTest, TheConfigurationRootAloneHoldsTheScopeFolders)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    struct Case {
        const char* name;
        const char* rootOption;
        const char* root;  // relative to the home
    };
    // With the option the scope folders lie in the given root; without it they lie in systemConfig
    // below the working folder, which is home/work here.
    const Case cases[] = {
        {"--config_root", "--config_root=@HOME@/root", "root"},
        {"no --config_root", nullptr, "work/systemConfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString domain(ry::test::uniqueIpcName("agentroot"));
        std::vector<std::string> arguments = {"--sys=" + domain.toStdString()};
        if (c.rootOption)
            arguments.push_back(c.rootOption);
        // The working folder is a new, empty one inside the home, so whatever is found in it later
        // was put there by the agent. No log file is configured, as it is not part of the
        // question.
        AgentProcess agent(arguments, "work");
        ASSERT_TRUE(eventually([&] { return startedUp(domain, agent); }, "the agent's remote methods"));
        EXPECT_EQ(callAgent(domain, "requestShutdown", 9), "REPLY " + ry::test::expectedReply(9, true));
        EXPECT_EQ(agent.wait(), 0) << agent.errors();
        for (const char* scope : {"global", "local", "user"})
            EXPECT_TRUE(std::filesystem::is_directory(agent.home() + "/" + c.root + "/" + scope)) << scope;
        // Listed after the agent has ended, so files written during its shutdown are seen too.
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::directory_iterator(agent.workingFolder()))
            written.push_back(entry.path().filename().string());
        if (c.rootOption)
            EXPECT_TRUE(written.empty()) << "the working folder holds " << ::testing::PrintToString(written);
        else
            EXPECT_EQ(written, std::vector<std::string>{"systemConfig"});
    }
}

// A caller may queue its request before the agent has declared the method
// (a console started first, a driver racing the agent's start-up): the agent
// serves what waits in the queue once it registers, so each request is
// answered, not left to the caller's time-out.
TEST(HalvoVpnAgentProgramTest, RequestsQueuedBeforeTheAgentStartsAreAnswered)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const RyString domain(ry::test::uniqueIpcName("agentearly"));
    const ry::ipc::Registry registry(domain, RyString("tunvpn/HalvoVpnAgent"));
    // The pid is part of the reply channel's name and travels in each request, so both must be
    // this process's own for the answers to arrive here.
    const std::uint32_t pid = ry::plat::currentProcessId();
    // The reply queues are opened before a request is pushed, so no answer can come before there
    // is a place for it.
    ry::test::ReplyQueue openReplies(registry, ry::test::replyChannel("tunIsOpen", pid));
    ry::test::ReplyQueue clearReplies(registry, ry::test::replyChannel("clearLog", pid));
    ry::ipc::RingQueue<100, std::uint64_t, std::uint32_t, RyString> tunIsOpen(
        registry, ry::ipc::detail::rpcRequestChannelName(RyString("tunIsOpen")));
    ry::ipc::RingQueue<100, std::uint64_t, std::uint32_t, RyString> clearLog(
        registry, ry::ipc::detail::rpcRequestChannelName(RyString("clearLog")));
    // Two requests wait in one queue and one in another. Ids 21 and 23 show that the agent works
    // through a queue and doesn't answer just its first or its newest entry.
    ASSERT_TRUE(tunIsOpen.push(21, pid, RyString("early")));
    ASSERT_TRUE(clearLog.push(22, pid, RyString("early")));
    ASSERT_TRUE(tunIsOpen.push(23, pid, RyString("early")));
    // Started only now, when the three requests are already waiting.
    AgentProcess agent(startArguments(domain));
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    EXPECT_EQ(ry::test::waitReply(openReplies, 1, pause), ry::test::expectedReply(21, false));
    EXPECT_EQ(ry::test::waitReply(clearReplies, 1, pause), ry::test::expectedReply(22, true));
    // The second reply on this channel must be the one to 23, so requests in one queue are
    // answered in the order they were pushed.
    EXPECT_EQ(ry::test::waitReply(openReplies, 2, pause), ry::test::expectedReply(23, false));
    EXPECT_EQ(callAgent(domain, "requestShutdown", 24), "REPLY " + ry::test::expectedReply(24, true));
    EXPECT_EQ(agent.wait(), 0) << agent.errors();
}

TEST(HalvoVpnAgentProgramTest, TheCrashTestSwitchDiesBySegmentationFaultAndLeavesAReport)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    AgentProcess agent({"--crash-test"});
    // The signal has to be the real cause of death: with SIGSEGV as 11 the code is 139. A handler
    // that wrote the report and then left with a normal exit would fail here.
    EXPECT_EQ(agent.wait(), 128 + SIGSEGV);
    bool report = false;
    // Searches at any depth, so the test fixes the report's name but not its folder below data.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.home() + "/data"))
        report = report || entry.path().filename() == "last_crash.txt";
    EXPECT_TRUE(report);
}

namespace {


// Whether the process has ended (a zombie waiting for its reaping, or gone).
bool agentEnded(int pid)
{
    // The state follows the program's name, which stands in parentheses and may itself contain
    // spaces or a ')', hence the search from the end. In "812 (agent) Z 1" the last ')' is at 10
    // and the state at 12. If the process is gone the file can't be opened, the text stays empty
    // and the answer is true.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name = text.rfind(')');
    return name == std::string::npos || name + 2 >= text.size() || text[name + 2] == 'Z';
}


}  // namespace

// SIGTERM at a random moment of the agent's start-up (its loop, its remote
// surface) or of its shutdown: every run ends with exit 0 within its stop
// time. The rounds stay few for CI; RY_SIGNAL_ROUNDS raises them (200 for a
// soak on a busy machine).
TEST(HalvoVpnAgentProgramTest, SigtermAtAnyMomentOfStartUpOrShutdownEndsWithExitZero)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimit = std::chrono::seconds(30);
    // A first run to its remote surface gives the span the random moments
    // cover.
    std::chrono::microseconds span{0};
    {
        const RyString domain(ry::test::uniqueIpcName("agentsig"));
        const Clock::time_point started = Clock::now();
        AgentProcess first(startArguments(domain));
        ASSERT_TRUE(eventually([&] { return startedUp(domain, first); }, "the agent's remote methods"));
        // One and a half times the measured start plus 20 ms, so the moments also reach past the
        // point where the surface is up. A start of 200 ms gives a span of 320 ms.
        span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started) * 3 / 2 +
               std::chrono::milliseconds(20);
        ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
        EXPECT_EQ(first.wait(), 0) << first.errors();
    }
    // Chosen anew for each run and shown with a failure, so the same delays can be drawn again.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Both ends are included, so a delay of 0 can occur: the signal then comes right after the
    // handler was seen.
    std::uniform_int_distribution<long long> moment(0, span.count());
    const int rounds = ry::test::signalRounds();
    for (int round = 0; round < rounds; ++round) {
        const RyString domain(ry::test::uniqueIpcName("agentsig"));
        AgentProcess agent(startArguments(domain));
        const Clock::time_point started = Clock::now();
        // Before the agent has its handler in place SIGTERM would simply kill it, and the round
        // would fail for a reason it doesn't test. The wait also stops when the agent has died or
        // the limit is over.
        while (!ry::test::runsAndCatchesTerm(agent.pid(), RY_AGENT_PATH) &&
               !agentEnded(agent.pid()) && Clock::now() - started < kLimit) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Asked again because the loop may have ended for one of its other two reasons.
        ASSERT_TRUE(ry::test::runsAndCatchesTerm(agent.pid(), RY_AGENT_PATH))
            << "round " << round << ": the agent never took SIGTERM over\n"
            << agent.errors();
        const std::chrono::microseconds delay(moment(random));
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        const Clock::time_point signalled = Clock::now();
        // Polls without reaping, so an ended agent stays a zombie and its pid can't pass to
        // another process in the meantime.
        while (!agentEnded(agent.pid()) && Clock::now() - signalled < kLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Must be noted before the SIGKILL below, after which a hanging agent would look ended as
        // well.
        const bool ended = agentEnded(agent.pid());
        // A hanging agent is killed so that wait() can return. The test then fails on `ended`,
        // with the delay and the agent's stderr in the message.
        if (!ended) {
            ::kill(agent.pid(), SIGKILL);
        }
        const int code = agent.wait();
        ASSERT_TRUE(ended) << "round " << round << ", SIGTERM " << delay.count()
                           << " us after the handler was in place: the agent did not stop within "
                           << kLimit.count() << " s\n"
                           << agent.errors();
        ASSERT_EQ(code, 0) << "round " << round << ", SIGTERM " << delay.count()
                           << " us after the handler was in place\n"
                           << agent.errors();
        // Holds for a signal in the middle of the start too: whatever part of the surface had been
        // declared by then must be gone again.
        EXPECT_TRUE(channelsOf(domain, agent.pid()).empty()) << "round " << round;
    }
}
