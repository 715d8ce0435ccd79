// The real coordination service and two real agents, each in a network
// namespace of its own, inside the namespace ry_netns_run made for the
// suite: S holds the service behind bridge br0 (10.250.0.1/24), A and B one
// agent each on a veth into that bridge (10.250.0.11 and 10.250.0.12).
// Users, the workspace and the VPN come from the service's admin command; the
// agents are driven from outside the namespaces with HalvoAgentDriver, as a
// console would drive them, and traffic between their VPN addresses is
// carried by udp_peer.py bound to those addresses. Nothing is made in the
// runner's own namespace but the three holders.
//
// Every wait has a hard limit and names what never happened; a failed case
// prints the tails of the service's and both agents' logs.
#include "core/platform/proc/ChildSpawn.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/net/PeerProcess.h"
#include "support/netns/NetnsHolder.h"
#include "support/pg/PgTestCluster.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/proc/CapturedProcess.h"
#include "tests/client/agent/support/AgentHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace proc = ry::plat::proc;
using ry::test::CapturedRun;
using ry::test::NetnsHolder;

constexpr const char* kServiceIp = "10.250.0.1";
constexpr const char* kBaseUrl = "https://10.250.0.1:9800";
constexpr const char* kDomain = "halvo-e2e";
constexpr const char* kEmail = "ada@halvo.test";
// Start-up, sign-in and a join under ASan on a loaded machine.
constexpr int kWaitMs = 90000;
// A member change shows in an agent's list well inside its own 30-s ping
// tick, which asks for the members again anyway.
constexpr long long kPushSeenWithinMs = 10000;
const std::string kWait = "--timeout_ms=" + std::to_string(kWaitMs);

std::string e2eFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lastLines(const std::string& path, std::size_t count)
{
    std::istringstream in(e2eFileText(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string tail;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        tail += lines[i] + "\n";
    return tail;
}

// A child whose standard error goes to a file; started through nsenter into
// a holder's namespace. Ended by its pid: SIGTERM with stop, SIGKILL with
// kill or at destruction.
class NamespacedProcess {
public:
    NamespacedProcess() = default;
    NamespacedProcess(const NetnsHolder& where, const std::string& program, const std::vector<std::string>& arguments,
                      std::vector<std::string> environment, const std::string& errorFile,
                      const std::string& workingDirectory)
    {
        const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << "cannot open " << errorFile;
            return;
        }
        proc::ChildSpec spec;
        spec.program = "/usr/bin/nsenter";
        spec.arguments = where.enter(program, arguments);
        spec.environment = std::move(environment);
        spec.workingDirectory = workingDirectory;
        spec.stderrFd = fd;
        spec.stdoutFd = fd;
        proc::SpawnResult spawned = proc::spawnChild(spec);
        ::close(fd);
        if (!spawned.ok()) {
            ADD_FAILURE() << program << " did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
    }
    NamespacedProcess(NamespacedProcess&&) = default;
    NamespacedProcess& operator=(NamespacedProcess&& other)
    {
        end();
        child_ = std::move(other.child_);
        return *this;
    }
    ~NamespacedProcess() { end(); }

    bool running() const { return child_.valid(); }
    // Waits for an end the test caused another way; the exit code.
    int wait()
    {
        if (!child_.valid())
            return -1;
        const int code = child_.reapBlocking();
        child_ = proc::ChildProcess();
        return code;
    }
    // SIGKILL, as a crash or a power loss ends it.
    void killHard() { end(); }
    // SIGTERM, then the exit code.
    int stop()
    {
        if (!child_.valid())
            return -1;
        child_.terminate();
        const int code = child_.reapBlocking();
        child_ = proc::ChildProcess();
        return code;
    }

private:
    void end()
    {
        if (child_.valid()) {
            child_.kill();
            child_.reapBlocking();
            child_ = proc::ChildProcess();
        }
    }
    proc::ChildProcess child_;
};

class CoordEndToEndNetnsTest : public ::testing::Test {
protected:
    struct Agent {
        std::string name;
        std::string clientId;
        std::string home;
        std::string address;  // the VPN address, once joined
        NamespacedProcess process;
        std::string log() const { return home + "/agent.log"; }
        std::string errors() const { return home + "/agent.err"; }
    };

    void SetUp() override
    {
        RY_SKIP_UNLESS_TEST_NETNS();
        ASSERT_TRUE(s_.ready() && a_.ready() && b_.ready()) << "a namespace holder did not start";
        folder_ = agenttest::makeAgentHome("ry_e2e_");
        ASSERT_FALSE(folder_.empty());
        std::filesystem::create_directories(folder_ + "/service");
        std::filesystem::permissions(folder_ + "/service", std::filesystem::perms::owner_all);
        buildTopology();
        if (HasFatalFailure())
            return;
        admin({"user", "add", kEmail});
        for (const std::string& line : adminLines_) {
            if (line.rfind("password: ", 0) == 0)
                password_ = line.substr(10);
        }
        ASSERT_FALSE(password_.empty()) << "the admin command printed no password";
        const std::string workspace = secondWordOf(admin({"workspace", "add", "E2E", std::string("--owner=") + kEmail}));
        hotspot_ = secondWordOf(admin({"hotspot", "add", workspace, "Mesh", "--auto_verify=true"}));
        ASSERT_EQ(hotspot_.rfind("hs-", 0), 0u) << hotspot_;
        startService();
        if (HasFatalFailure())
            return;
        agentA_.name = "a";
        agentA_.clientId = "node-e2e-a";
        agentB_.name = "b";
        agentB_.clientId = "node-e2e-b";
        startAgent(agentA_, a_);
        startAgent(agentB_, b_);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "---- service log tail\n" << lastLines(serviceErrors(), 30);
            for (Agent* agent : {&agentA_, &agentB_}) {
                if (agent->home.empty())
                    continue;
                std::cerr << "---- agent " << agent->name << " stderr tail\n" << lastLines(agent->errors(), 30);
            }
        }
        // Processes by their pid first, the holders last (members below).
        // SIGTERM: the agents write out their logs as they end.
        agentA_.process.stop();
        agentB_.process.stop();
        service_.stop();
        if (HasFailure()) {
            for (Agent* agent : {&agentA_, &agentB_}) {
                if (!agent->home.empty())
                    std::cerr << "---- agent " << agent->name << " log tail\n" << lastLines(agent->log(), 30);
            }
        }
        std::error_code ec;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ec);
    }

    void buildTopology()
    {
        auto ok = [](const NetnsHolder& holder, const std::vector<std::string>& arguments) {
            const proc::CommandResult result = holder.ip(arguments);
            return result.succeeded() ? ::testing::AssertionSuccess()
                                      : ::testing::AssertionFailure() << result.output;
        };
        ASSERT_TRUE(ok(s_, {"link", "set", "lo", "up"}));
        // Without snooping the bridge floods multicast to every port, so the
        // agents' offline announces reach each other without an IGMP querier.
        ASSERT_TRUE(ok(s_, {"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}));
        ASSERT_TRUE(ok(s_, {"addr", "add", std::string(kServiceIp) + "/24", "dev", "br0"}));
        ASSERT_TRUE(ok(s_, {"link", "set", "br0", "up"}));
        const std::pair<NetnsHolder*, const char*> members[] = {{&a_, "10.250.0.11/24"}, {&b_, "10.250.0.12/24"}};
        int n = 0;
        for (const auto& [holder, address] : members) {
            const std::string end = "veth-" + std::to_string(n++);
            ASSERT_TRUE(ok(s_, {"link", "add", end, "type", "veth", "peer", "name", "eth0", "netns", holder->pid()}));
            ASSERT_TRUE(ok(s_, {"link", "set", end, "master", "br0", "up"}));
            ASSERT_TRUE(ok(*holder, {"link", "set", "lo", "up"}));
            ASSERT_TRUE(ok(*holder, {"addr", "add", address, "dev", "eth0"}));
            ASSERT_TRUE(ok(*holder, {"link", "set", "eth0", "up"}));
            ASSERT_TRUE(ok(*holder, {"route", "add", "224.0.0.0/4", "dev", "eth0"}));
        }
    }

    // Both agents sign in and join, see each other online, carry a datagram
    // each way through the relay and end cleanly.
    void carryTrafficThroughTheRelay()
    {
        join(agentA_);
        join(agentB_);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NE(agentA_.address, agentB_.address);
        EXPECT_TRUE(seesOnline(agentA_, agentB_));
        EXPECT_TRUE(seesOnline(agentB_, agentA_));

        const std::vector<long> beforeA = stats(agentA_);
        const std::vector<long> beforeB = stats(agentB_);
        EXPECT_EQ(exchange(a_, agentA_, b_, agentB_), "REPLY ping") << "A to B and back";
        EXPECT_EQ(exchange(b_, agentB_, a_, agentA_), "REPLY ping") << "B to A and back";
        // The counters are published on a timer: wait for the rise, not a time.
        for (const Agent* agent : {&agentA_, &agentB_}) {
            const std::vector<long>& before = agent == &agentA_ ? beforeA : beforeB;
            EXPECT_TRUE(waitUntil(
                [&] {
                    const std::vector<long> now = stats(*agent);
                    return now[0] > before[0] && now[1] > before[1];
                },
                "the mesh frame counters rising"))
                << "agent " << agent->name;
        }
        // Each agent ends cleanly and its log (written out as it ends) shows the
        // data path on the service's relay.
        for (Agent* agent : {&agentA_, &agentB_}) {
            SCOPED_TRACE(agent->name);
            ASSERT_TRUE(driveOk(*agent, {kWait, "call", "requestShutdown"}));
            EXPECT_EQ(agent->process.wait(), 0);
            EXPECT_NE(e2eFileText(agent->log()).find(std::string("Mesh V2 UDP relay ready via ") + kServiceIp + ":9801"),
                      std::string::npos);
        }
    }

    std::string dataDir() const { return folder_ + "/service/data"; }
    std::string caFile() const { return dataDir() + "/tls/ca.pem"; }
    std::string serviceErrors() const { return folder_ + "/service/service.err"; }

    // The admin command's output lines (also kept in adminLines_); a
    // failure names the command.
    std::string admin(const std::vector<std::string>& words)
    {
        std::vector<std::string> arguments{"admin", "--data_dir=" + dataDir()};
        if (!store_.empty())
            arguments.push_back("--store=" + store_);
        arguments.insert(arguments.end(), words.begin(), words.end());
        const CapturedRun run = ry::test::runCaptured(RY_COORD_SERVICE_PATH, arguments, serviceEnvironment());
        EXPECT_EQ(run.exitCode, 0) << words[0] << " " << words[1] << ": " << run.err;
        adminLines_.clear();
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            adminLines_.push_back(line);
        return run.out;
    }
    static std::string secondWordOf(const std::string& text)
    {
        std::istringstream in(text);
        std::string first, second;
        in >> first >> second;
        return second;
    }
    std::vector<std::string> serviceEnvironment() const
    {
        return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + folder_ + "/home",
                "XDG_DATA_HOME=" + folder_ + "/data", "ASAN_OPTIONS=detect_leaks=0"};
    }

    void startService()
    {
        const std::size_t readyBefore = countIn(serviceErrors(), " ready");
        std::vector<std::string> arguments{"--data_dir=" + dataDir(), std::string("--listen=") + kServiceIp,
                                           std::string("--public_host=") + kServiceIp};
        if (!store_.empty())
            arguments.push_back("--store=" + store_);
        arguments.insert(arguments.end(), serviceOptions_.begin(), serviceOptions_.end());
        service_ = NamespacedProcess(s_, RY_COORD_SERVICE_PATH, arguments, serviceEnvironment(), serviceErrors(),
                                     folder_ + "/service");
        ASSERT_TRUE(waitUntil([&] { return countIn(serviceErrors(), " ready") > readyBefore; },
                              "the service's ready line"));
    }
    static std::size_t countIn(const std::string& path, const std::string& text)
    {
        const std::string all = e2eFileText(path);
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Polls a file another process writes; fails naming `what` at the limit.
    static ::testing::AssertionResult waitUntil(const std::function<bool()>& done, const char* what)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return ::testing::AssertionFailure() << "never happened: " << what;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionSuccess();
    }

    void startAgent(Agent& agent, const NetnsHolder& where)
    {
        agent.home = folder_ + "/agent-" + agent.name;
        std::filesystem::create_directories(agent.home);
        agenttest::layOutAgentHome(agent.home);
        std::filesystem::create_directories(agent.home + "/ipc");
        std::filesystem::permissions(agent.home + "/ipc", std::filesystem::perms::owner_all);
        RyJsonObject config;
        config["client/id"] = RyString(agent.clientId);
        config["ws/ca_file"] = RyString(caFile());
        config["tun/dns"] = RyString();
        config["log/to_file"] = true;
        config["log/file_path"] = RyString(agent.log());
        for (auto it = agentSettings_.begin(); it != agentSettings_.end(); ++it)
            config[it.key()] = it.value();
        agent.process = NamespacedProcess(
            where, RY_AGENT_PATH,
            {std::string("--sys=") + kDomain, "--config_root=" + agent.home + "/root",
             "--config_json=" + RyJsonDocument(config).toJson(1).toStdString()},
            agentEnvironment(agent), agent.errors(), agent.home);
    }
    std::vector<std::string> agentEnvironment(const Agent& agent) const
    {
        std::vector<std::string> environment = agenttest::agentHomeEnvironment(agent.home);
        for (std::string& entry : environment) {
            if (entry.rfind("RY_IPC_DIR=", 0) == 0)
                entry = "RY_IPC_DIR=" + agent.home + "/ipc";
        }
        environment.push_back("RY_SSL_CA_FILE=" + caFile());
        return environment;
    }

    // One driver command against `agent`, from outside the namespaces.
    CapturedRun drive(const Agent& agent, std::vector<std::string> words, const std::string& input = "")
    {
        words.insert(words.begin(), std::string("--sys=") + kDomain);
        std::vector<std::string> environment{"PATH=/usr/bin:/bin", "RY_IPC_DIR=" + agent.home + "/ipc",
                                             "ASAN_OPTIONS=detect_leaks=0"};
        if (input.empty())
            return ry::test::runCaptured(RY_AGENT_DRIVER_PATH, words, environment);
        // The password goes in on standard input, never on a command line.
        const std::string file = agent.home + "/tmp/driver.in";
        std::ofstream(file, std::ios::binary) << input << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" < " + file, RY_AGENT_DRIVER_PATH};
        shell.insert(shell.end(), words.begin(), words.end());
        CapturedRun run = ry::test::runCaptured("/bin/sh", shell, environment);
        std::filesystem::remove(file);
        return run;
    }
    // A driver's wait for `text` in `signal`, started before the action that
    // causes it: its first line is the current value, printed once it is
    // subscribed, so nothing published later can pass unseen. With
    // `onlyNew` the current value does not count (wait-new, whose first
    // line is "subscribed").
    std::unique_ptr<ry::test::CapturedProcess> watch(const Agent& agent, const std::string& signal,
                                                     const std::string& text, bool onlyNew = false)
    {
        auto process = std::make_unique<ry::test::CapturedProcess>(
            RY_AGENT_DRIVER_PATH,
            std::vector<std::string>{std::string("--sys=") + kDomain, kWait, onlyNew ? "wait-new" : "wait", signal,
                                     text},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "RY_IPC_DIR=" + agent.home + "/ipc",
                                     "ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_TRUE(process->waitForOutput(onlyNew ? "subscribed\n" : "\n", std::chrono::milliseconds(kWaitMs)))
            << "the wait for " << signal << " of agent " << agent.name << " never subscribed";
        return process;
    }
    static long long millisecondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    static ::testing::AssertionResult seen(ry::test::CapturedProcess& process, const char* what)
    {
        const CapturedRun run = process.finish();
        if (run.exitCode == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "never happened: " << what << "\n" << run.out << run.err;
    }

    ::testing::AssertionResult driveOk(const Agent& agent, const std::vector<std::string>& words,
                                       const std::string& input = "")
    {
        const CapturedRun run = drive(agent, words, input);
        if (run.exitCode == 0)
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "agent " << agent.name << ":";
        for (const std::string& word : words)
            failure << " " << word;
        return failure << " -> exit " << run.exitCode << "\n" << run.out << run.err;
    }

    // Signs `agent` in and joins it to the VPN; its adapter open on the
    // address the service gave.
    void join(Agent& agent)
    {
        ASSERT_TRUE(driveOk(agent, {kWait, "call", "loginUser", kBaseUrl, kEmail, "-"}, password_));
        ASSERT_TRUE(driveOk(agent, {kWait, "wait", "authState", "\"ready\""}));
        // The catalog arrives after the sign-in is ready; a hotspot it does
        // not list yet is refused.
        ASSERT_TRUE(driveOk(agent, {kWait, "wait", "vpnCatalogState", "\"id\": \"" + hotspot_ + "\""}));
        ASSERT_TRUE(driveOk(agent, {kWait, "call", "connectHotspot", hotspot_}));
        agent.address = openAddress(agent);
        ASSERT_EQ(agent.address.rfind("10.77.0.", 0), 0u) << agent.address;
    }
    // The address of the adapter once it is open on a VPN address; "" after
    // the limit.
    std::string openAddress(const Agent& agent)
    {
        const CapturedRun run = drive(agent, {kWait, "wait", "tunState", "true UP  10.77.0."});
        EXPECT_EQ(run.exitCode, 0) << "agent " << agent.name << " never opened its adapter on a VPN address\n"
                                   << run.out << run.err;
        const std::size_t at = run.out.rfind("true UP  ");
        if (run.exitCode != 0 || at == std::string::npos)
            return std::string();
        const std::string rest = run.out.substr(at + 9);
        return rest.substr(0, rest.find('/'));
    }

    // Waits until `agent`'s member list shows `other` online, asking for the
    // list again each time a wait for it ends without.
    ::testing::AssertionResult seesOnline(const Agent& agent, const Agent& other)
    {
        const std::string text = "\"clientId\": \"" + other.clientId + "\",\"controlOnline\": true";
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        std::string last;
        while (std::chrono::steady_clock::now() < limit) {
            if (!driveOk(agent, {"call", "refreshVpnEndpoints", hotspot_}))
                continue;
            const CapturedRun run = drive(agent, {"--timeout_ms=5000", "wait", "vpnEndpointsState", text});
            if (run.exitCode == 0)
                return ::testing::AssertionSuccess();
            last = run.out;
        }
        return ::testing::AssertionFailure() << "agent " << agent.name << " never saw " << other.clientId
                                             << " online; last member lists:\n"
                                             << last;
    }

    // "REPLY ping" when a datagram from `from`'s VPN address reached
    // `to`'s and the echo came back; "NOREPLY" when nothing came back. The
    // echo binds `to`'s VPN address, or every address with `anyAddress`
    // (while that address is gone).
    std::string exchange(const NetnsHolder& fromNs, const Agent& from, const NetnsHolder& toNs, const Agent& to,
                         bool anyAddress = false)
    {
        ry::test::PeerProcess echo(toNs.path().insert(0, "--net="),
                                   {"/usr/bin/python3", "-u", ry::test::udpPeerScript(), "echo", "--bind",
                                    anyAddress ? std::string("0.0.0.0") : to.address},
                                   "/usr/bin/nsenter");
        if (echo.port() == 0)
            return "no echo peer";
        ry::test::PeerProcess ask(fromNs.path().insert(0, "--net="),
                                  {"/usr/bin/python3", "-u", ry::test::udpPeerScript(), "ask", "--bind", from.address,
                                   "--to-host", to.address, "--to-port", std::to_string(echo.port())},
                                  "/usr/bin/nsenter");
        if (ask.port() == 0)
            return "no asking peer";
        return ask.readLine(30000);
    }

    // The signer key and group of each bundle in `agent`'s offline cache,
    // by client id: "<signerPublicKey> <groupHash>". The agent writes the
    // cache when it shuts down.
    std::map<std::string, std::string> cachedSigners(const Agent& agent) const
    {
        const RyJsonObject cache =
            RyJsonDocument::fromJson(RyString(e2eFileText(agent.home + "/config/HALVO/HalvoVpnAgent/mesh-offline-cache.json")))
                .object();
        std::map<std::string, std::string> signers;
        const RyJsonArray peers = cache.at("peersByHotspot").toObject().at(RyString(hotspot_)).toArray();
        for (const RyJsonValue& peer : peers) {
            const RyJsonObject bundle = peer.toObject().at("offlineBundle").toObject();
            signers[peer.toObject().at("clientId").toString().toStdString()] =
                bundle.at("signerPublicKey").toString().toStdString() + " " + bundle.at("groupHash").toString().toStdString();
        }
        return signers;
    }

    // The three counters of "stats": received, sent, dropped.
    std::vector<long> stats(const Agent& agent)
    {
        const CapturedRun run = drive(agent, {"get", "stats"});
        std::istringstream in(run.out);
        std::vector<long> values(3, -1);
        in >> values[0] >> values[1] >> values[2];
        return values;
    }

    NetnsHolder s_;
    NetnsHolder a_;
    NetnsHolder b_;
    std::string folder_;
    std::string password_;
    std::string hotspot_;
    // The service's --store value; empty for its default (SQLite in the
    // data folder).
    std::string store_;
    // Settings every agent starts with, besides the suite's own.
    RyJsonObject agentSettings_;
    // Options the service starts with, besides the suite's own.
    std::vector<std::string> serviceOptions_;
    std::vector<std::string> adminLines_;
    NamespacedProcess service_;
    Agent agentA_;
    Agent agentB_;
};

TEST_F(CoordEndToEndNetnsTest, TwoAgentsSignInJoinAndCarryTrafficThroughTheRelay)
{
    carryTrafficThroughTheRelay();
}

// The same road with the service's state in PostgreSQL: a throwaway cluster
// whose socket folder every namespace sees (Unix sockets do not depend on the
// network namespace).
class CoordEndToEndPostgresNetnsTest : public CoordEndToEndNetnsTest {
protected:
    void SetUp() override
    {
        RY_SKIP_UNLESS_TEST_NETNS();
        RY_PG_CLUSTER_OR_SKIP(cluster);
        std::string why;
        const std::string database = cluster->createDatabase(why);
        ASSERT_FALSE(database.empty()) << why;
        store_ = cluster->uri(database);
        cluster_ = cluster;
        database_ = database;
        CoordEndToEndNetnsTest::SetUp();
    }
    ry::test::PgTestCluster* cluster_ = nullptr;
    std::string database_;
};

TEST_F(CoordEndToEndPostgresNetnsTest, TwoAgentsSignInJoinAndCarryTrafficThroughTheRelay)
{
    carryTrafficThroughTheRelay();
    // The road's state is in the database, not in a file of the data folder.
    std::string leases, why;
    ASSERT_TRUE(cluster_->query(database_, "SELECT count(*) FROM leases", leases, why)) << why;
    EXPECT_EQ(leases, "2");
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/coord.sqlite3"));
}

TEST_F(CoordEndToEndNetnsTest, ARestartedServiceKeepsAddressesTokensAndSigner)
{
    join(agentA_);
    join(agentB_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(seesOnline(agentA_, agentB_));
    // A ends itself, which writes its offline cache: the bundles as the
    // service signed them before the restart.
    ASSERT_TRUE(driveOk(agentA_, {kWait, "call", "requestShutdown"}));
    ASSERT_EQ(agentA_.process.wait(), 0);
    const std::map<std::string, std::string> before = cachedSigners(agentA_);
    ASSERT_EQ(before.count(agentB_.clientId), 1u) << "A's cache holds no bundle of B";

    EXPECT_EQ(service_.stop(), 0) << "SIGTERM ends the service cleanly";
    startService();
    ASSERT_FALSE(HasFatalFailure());
    // B is taken back on its channel with the adapter still open: the
    // agent's own text. A starts again from what it stored (session and
    // device token) and opens its adapter on the address it had.
    EXPECT_TRUE(driveOk(agentB_, {kWait, "wait", "wsState", "VPN " + agentB_.address}));
    startAgent(agentA_, a_);
    EXPECT_EQ(openAddress(agentA_), agentA_.address) << "A came back on another address";
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_), "REPLY ping");

    ASSERT_TRUE(seesOnline(agentA_, agentB_));
    // Neither agent signed in again: each came back on what it holds.
    EXPECT_EQ(countIn(serviceErrors(), "sign-in ok"), 2u);
    ASSERT_TRUE(driveOk(agentA_, {kWait, "call", "requestShutdown"}));
    ASSERT_EQ(agentA_.process.wait(), 0);
    const std::map<std::string, std::string> after = cachedSigners(agentA_);
    for (const auto& [client, signer] : before) {
        SCOPED_TRACE(client);
        ASSERT_EQ(after.count(client), 1u);
        EXPECT_EQ(after.at(client), signer) << "another signer key or group after the restart";
    }
}

TEST_F(CoordEndToEndNetnsTest, ASwitchedOffOrRevokedDeviceLeavesAndComesBackOnItsAddress)
{
    join(agentA_);
    join(agentB_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(seesOnline(agentA_, agentB_));

    // A's user switches B off from A, as the console would; A's member list
    // shows it soon after.
    auto closed = watch(agentB_, "tunState", "false ");
    auto listedOff = watch(agentA_, "vpnEndpointsState", "\"vpnEnabled\": false", true);
    const auto offAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(driveOk(agentA_, {kWait, "call", "setEndpointVpnState", hotspot_, agentB_.clientId, "false"}));
    EXPECT_TRUE(seen(*listedOff, "A's member list showing B switched off"));
    EXPECT_LT(millisecondsSince(offAt), kPushSeenWithinMs) << "A's member list showed the switch-off late";
    ASSERT_TRUE(seen(*closed, "B's adapter closing when switched off"));
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_, true), "NOREPLY") << "B still answers while switched off";

    ASSERT_TRUE(driveOk(agentA_, {kWait, "call", "setEndpointVpnState", hotspot_, agentB_.clientId, "true"}));
    EXPECT_EQ(openAddress(agentB_), agentB_.address) << "B is back on another address";
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_), "REPLY ping");

    // The device token revoked: the service ends B's channel and B comes
    // back with a token it fetches again, on the same address.
    auto revoked = watch(agentB_, "tunState", "false ");
    admin({"token", "revoke", agentB_.clientId});
    ASSERT_TRUE(seen(*revoked, "B leaving the VPN when its token was revoked"));
    EXPECT_EQ(openAddress(agentB_), agentB_.address) << "B did not return on its address";
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_), "REPLY ping");

    // The device revoked: it leaves, and A, idle, sees it in its member list
    // from the service's push, well before its own next request for it.
    auto gone = watch(agentB_, "tunState", "false ");
    auto listedRevoked = watch(agentA_, "vpnEndpointsState", "\"vpnEnabled\": false", true);
    const auto revokedAt = std::chrono::steady_clock::now();
    admin({"device", "revoke", agentB_.clientId});
    EXPECT_TRUE(seen(*listedRevoked, "A's member list showing B revoked"));
    const long long seenAfter = millisecondsSince(revokedAt);
    RecordProperty("revocation_seen_after_ms", std::to_string(seenAfter));
    EXPECT_LT(seenAfter, kPushSeenWithinMs) << "A's member list showed the revocation late";
    EXPECT_TRUE(seen(*gone, "B leaving the VPN when revoked"));
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_, true), "NOREPLY") << "a revoked B still answers";
    // A revoked device gets no new token, so B does not come straight back
    // with one the service refuses, over and over (the service logs the
    // first five refusals a minute).
    EXPECT_LE(countIn(serviceErrors(), "control channel refused: device " + agentB_.clientId), 2u);
}

// A cap of two sessions per user, and more sign-ins of the user than that
// from a script (curl): the agents' sessions are trimmed, and both agents
// stay on the VPN on their device tokens, each telling its console to sign
// in again. RY_E2E_FURTHER_SIGN_INS sets how many sign-ins follow (4).
class CoordEndToEndSessionCapNetnsTest : public CoordEndToEndNetnsTest {
protected:
    static constexpr int kSessionCap = 2;

    void SetUp() override
    {
        serviceOptions_ = {"--max_sessions_per_user=" + std::to_string(kSessionCap)};
        CoordEndToEndNetnsTest::SetUp();
    }

    // One sign-in of the suite's user from `where`; the HTTP status.
    std::string signInWithCurl(const NetnsHolder& where)
    {
        // The password goes in a private file, never on a command line.
        const std::string body = folder_ + "/sign-in.json";
        {
            RyJsonObject fields;
            fields["email"] = RyString(kEmail);
            fields["password"] = RyString(password_);
            std::ofstream(body, std::ios::binary) << RyJsonDocument(fields).toJson(0).toStdString();
        }
        std::filesystem::permissions(body, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const proc::CommandResult result = proc::CommandRunner::host().run(
            "/usr/bin/nsenter",
            where.enter("/usr/bin/curl", {"-sS", "--max-time", "60", "--cacert", caFile(), "-o", "/dev/null", "-w",
                                          "%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                                          "@" + body, std::string(kBaseUrl) + "/api/auth/login"}));
        std::filesystem::remove(body);
        return result.output;
    }
};

TEST_F(CoordEndToEndSessionCapNetnsTest, FurtherSignInsOfTheUserLeaveEveryDeviceOnTheVpn)
{
    join(agentA_);
    join(agentB_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(seesOnline(agentA_, agentB_));

    int further = 4;
    if (const char* count = std::getenv("RY_E2E_FURTHER_SIGN_INS"))
        further = std::max(std::atoi(count), kSessionCap);
    const std::string told = "sign in again to manage the account";
    auto toldA = watch(agentA_, "authState", told);
    auto toldB = watch(agentB_, "authState", told);
    for (int i = 0; i < further; ++i)
        ASSERT_EQ(signInWithCurl(i % 2 == 0 ? a_ : b_), "200") << "sign-in " << i;
    // The agents learn it at their next call to the service.
    EXPECT_TRUE(seen(*toldA, "A told to sign in again"));
    EXPECT_TRUE(seen(*toldB, "B told to sign in again"));

    // Adapters as they were, and traffic both ways at once.
    for (const Agent* agent : {&agentA_, &agentB_})
        EXPECT_TRUE(driveOk(*agent, {"--timeout_ms=5000", "wait", "tunState", "true UP  " + agent->address}));
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_), "REPLY ping");
    EXPECT_EQ(exchange(b_, agentB_, a_, agentA_), "REPLY ping");
}

}  // namespace

// Offline mode end to end, with the agents' own timings (a 10 s grace, pings
// 30 s apart): the service gone by SIGTERM (which closes the channels), by
// SIGKILL with its host refusing the reconnections, and by SIGKILL with its
// host dropping everything to and from the service's ports (nothing tells
// the agents; their pongs stop). Both agents find each other on the bridge
// and carry traffic without the service; an agent started during the outage
// joins them from its offline bundle; with the service back they
// authenticate again.
enum class ServiceEnd { Terminated, Killed, Dropped };

class CoordEndToEndOfflineNetnsTest : public CoordEndToEndNetnsTest, public ::testing::WithParamInterface<ServiceEnd> {
protected:
    // The agents' defaults, which the deadlines below are made of.
    static constexpr int kGraceMs = 10000;
    static constexpr int kPingIntervalMs = 30000;
    static constexpr int kPongWaitMs = 10000;
    // What the agents may take beyond the grace: an announce each way and
    // the first frames.
    static constexpr int kOfflineSlackMs = 2000;

    void SetUp() override
    {
        agentSettings_["mesh_v2/offline_enabled"] = true;
        agentSettings_["mesh_v2/offline_multicast_group"] = RyString("239.77.0.1");
        agentSettings_["mesh_v2/offline_multicast_port"] = 19901;
        CoordEndToEndNetnsTest::SetUp();
    }

    // Runs nft in the service's namespace with `rules` as its input file.
    ::testing::AssertionResult serviceFirewall(const std::string& rules)
    {
        const std::string file = folder_ + "/outage.nft";
        std::ofstream(file, std::ios::binary) << rules;
        const proc::CommandResult result =
            proc::CommandRunner::host().run("/usr/bin/nsenter", s_.enter("/usr/sbin/nft", {"-f", file}));
        return result.succeeded() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << result.output;
    }

    void endService()
    {
        switch (GetParam()) {
        case ServiceEnd::Terminated:
            EXPECT_EQ(service_.stop(), 0);
            break;
        case ServiceEnd::Killed:
            service_.killHard();
            break;
        case ServiceEnd::Dropped:
            // In and out, so not even the kill's resets reach the agents.
            ASSERT_TRUE(serviceFirewall(std::string("table inet outage {\n"
                                                    " chain in {\n"
                                                    "  type filter hook input priority 0; policy accept;\n"
                                                    "  ip daddr ") + kServiceIp + " tcp dport 9800 drop\n"
                                        + "  ip daddr " + kServiceIp + " udp dport 9801 drop\n"
                                        + " }\n"
                                          " chain out {\n"
                                          "  type filter hook output priority 0; policy accept;\n"
                                          "  tcp sport 9800 drop\n"
                                          "  udp sport 9801 drop\n"
                                          " }\n"
                                          "}\n"));
            service_.killHard();
            break;
        }
    }

    // How long after the service's end offline mode may take to carry
    // traffic: the grace, or for a silent path the time to notice it (the
    // next ping and its pong wait, which the grace runs during).
    int offlineDeadlineMs() const
    {
        if (GetParam() == ServiceEnd::Dropped)
            return kPingIntervalMs + std::max(kPongWaitMs, kGraceMs) + kOfflineSlackMs;
        return kGraceMs + kOfflineSlackMs;
    }

    // Milliseconds from `since` to the first datagram from `from` to `to`
    // and back, the asking peer trying every 100 ms for up to `limitMs`; -1
    // when none came back.
    long long firstReply(const NetnsHolder& fromNs, const Agent& from, const NetnsHolder& toNs, const Agent& to,
                         std::chrono::steady_clock::time_point since, int limitMs)
    {
        ry::test::PeerProcess echo(toNs.path().insert(0, "--net="),
                                   {"/usr/bin/python3", "-u", ry::test::udpPeerScript(), "echo", "--bind", to.address},
                                   "/usr/bin/nsenter");
        if (echo.port() == 0)
            return -1;
        ry::test::PeerProcess ask(fromNs.path().insert(0, "--net="),
                                  {"/usr/bin/python3", "-u", ry::test::udpPeerScript(), "ask", "--bind", from.address,
                                   "--to-host", to.address, "--to-port", std::to_string(echo.port()), "--tries",
                                   std::to_string(limitMs / 100 + 1)},
                                  "/usr/bin/nsenter");
        if (ask.port() == 0)
            return -1;
        if (ask.readLine(limitMs + kWaitMs) != "REPLY ping")
            return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count();
    }
};

TEST_P(CoordEndToEndOfflineNetnsTest, AgentsCarryTrafficWhileTheServiceIsGoneAndReturnToIt)
{
    join(agentA_);
    join(agentB_);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(exchange(a_, agentA_, b_, agentB_), "REPLY ping") << "online, A to B and back";

    // The relay went with the service: a datagram that gets through now went
    // over the bridge, once each agent has found the other offline.
    const auto ended = std::chrono::steady_clock::now();
    endService();
    ASSERT_FALSE(HasFatalFailure());
    const long long offlineAfter = firstReply(a_, agentA_, b_, agentB_, ended, offlineDeadlineMs());
    EXPECT_GE(offlineAfter, 0) << "no datagram from A to B and back without the service";
    EXPECT_LE(offlineAfter, offlineDeadlineMs()) << "offline mode carried traffic late";
    RecordProperty("offline_after_ms", std::to_string(offlineAfter));

    // A started while the service is away joins from what it keeps: its
    // session, device token and offline bundle.
    ASSERT_TRUE(driveOk(agentA_, {kWait, "call", "requestShutdown"}));
    ASSERT_EQ(agentA_.process.wait(), 0);
    const auto started = std::chrono::steady_clock::now();
    startAgent(agentA_, a_);
    EXPECT_EQ(openAddress(agentA_), agentA_.address) << "A, started during the outage, opened no adapter";
    const long long joinedAfter = firstReply(a_, agentA_, b_, agentB_, started, kGraceMs + kWaitMs);
    EXPECT_GE(joinedAfter, 0) << "A, started during the outage, never reached B";
    // The start itself (a process, its files, the adapter) is not part of
    // the grace, so this bound is the suite's, not the grace's.
    EXPECT_LE(joinedAfter, kGraceMs + kWaitMs);
    RecordProperty("started_agent_joined_after_ms", std::to_string(joinedAfter));

    if (GetParam() == ServiceEnd::Dropped)
        ASSERT_TRUE(serviceFirewall("delete table inet outage\n"));
    std::unique_ptr<ry::test::CapturedProcess> backA = watch(agentA_, "wsState", "VPN " + agentA_.address);
    std::unique_ptr<ry::test::CapturedProcess> backB = watch(agentB_, "wsState", "VPN " + agentB_.address);
    startService();
    EXPECT_TRUE(seen(*backA, "A authenticated again"));
    EXPECT_TRUE(seen(*backB, "B authenticated again"));
    EXPECT_EQ(exchange(b_, agentB_, a_, agentA_), "REPLY ping") << "back online, B to A and back";

    // Each agent's log (written out as it ends) shows it went offline.
    const std::string enabled = "Mesh offline discovery enabled for hotspot " + hotspot_;
    for (Agent* agent : {&agentA_, &agentB_}) {
        SCOPED_TRACE(agent->name);
        ASSERT_TRUE(driveOk(*agent, {kWait, "call", "requestShutdown"}));
        EXPECT_EQ(agent->process.wait(), 0);
        EXPECT_NE(e2eFileText(agent->log()).find(enabled), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(ServiceEnd, CoordEndToEndOfflineNetnsTest,
                         ::testing::Values(ServiceEnd::Terminated, ServiceEnd::Killed, ServiceEnd::Dropped),
                         [](const ::testing::TestParamInfo<ServiceEnd>& info) {
                             switch (info.param) {
                             case ServiceEnd::Killed:
                                 return std::string("KilledHostRefusing");
                             case ServiceEnd::Dropped:
                                 return std::string("KilledHostDropping");
                             case ServiceEnd::Terminated:
                                 break;
                             }
                             return std::string("Terminated");
                         });
