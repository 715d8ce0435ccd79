// The gateway end to end, in the network namespace ry_netns_run made for
// this program: the agent runs in process on the test's loop with a real
// TUN, a bridge LAN with a veth port whose far end sits in a second
// namespace, and a permanent neighbour standing for a LAN host. The
// coordination service is tests/peers/gateway_service_peer.py over HTTPS on
// 127.0.0.1. A configuration turns forwarding and the four allow rules on for
// the LAN and the report lists its neighbour; a disabling one takes it all
// back; a refused token ends the session. Nothing leaves the namespaces.
#include "client/agent/AgentPlanes.h"
#include "client/agent/HalvoVpnAgent.h"

#include "core/io/RyTun.h"
#include "core/platform/fake/proc/FakeSleepInhibitor.h"
#include "core/platform/netcfg/HostNetwork.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/netns/NetnsHolder.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/tls/TlsTestSupport.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/AgentHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace proc = ry::plat::proc;

namespace {

// Given to the peer as its --token and placed in the agent's session as sessionToken, so both
// sides must use this one constant. The end of the case also searches the agent's log for it.
constexpr const char* kToken = "tok-gw-e2e";
constexpr const char* kClientId = "node-gw-e2e";
// Only a hang guard for the whole case.
constexpr std::chrono::milliseconds kCaseLimit{240000};

// Returns the result unchecked. Cleanup relies on that, since deleting a link or table that does
// not exist must not fail the case.
proc::CommandResult tool(const std::string& program, const std::vector<std::string>& arguments)
{
    return proc::CommandRunner::host().run(program, arguments);
}

// The failed expectation records the command's output but does not stop the test. The returned
// bool lets the caller's ASSERT_TRUE do that, so later steps do not run on a half-built network.
bool ip(const std::vector<std::string>& arguments)
{
    const proc::CommandResult r = tool("ip", arguments);
    EXPECT_TRUE(r.succeeded()) << "ip failed: " << r.output;
    return r.succeeded();
}

// A missing entry gives an empty string, because getline on an unopened stream leaves the text
// empty. That equals neither "0" nor "1", so an interface that does not exist cannot pass a
// forwarding check.
std::string sysctl(const std::string& path)
{
    std::ifstream in("/proc/sys/net/ipv4/" + path);
    std::string text;
    std::getline(in, text);
    return text;
}

std::string ruleset()
{
    return tool("nft", {"-j", "list", "ruleset"}).output;
}

// Counts how many of the four rule comments are present, not how often they occur: a rule listed
// twice still adds one, so the result runs from 0 to 4. The quotes are part of the search text,
// because nft prints the comments as JSON strings, and they stop a longer comment from matching.
int gatewayRuleCount()
{
    const std::string rules = ruleset();
    int n = 0;
    for (const char* suffix : {"mesh-in", "mesh-out", "lan-in", "lan-out"})
        n += rules.find(std::string("\"Halvo Mesh Gateway 198.18.2.0/24 ") + suffix + "\"") != std::string::npos;
    return n;
}

// With RY_TEST_STRICT set to exactly "1", a missing prerequisite is a failure instead of a skip.
// An unset variable or other text leaves the skip in place.
bool strictMode()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

// The LAN side of the gateway; removed whatever way the case ends.
struct LanTopology {
    ~LanTopology()
    {
        // Removing lan0 also removes lanp, since the two ends of a veth pair go together. This
        // body runs before the station member is destroyed, so the second namespace is still held
        // while the links are taken down.
        for (const char* link : {"lan0", "lanbr"})
            tool("ip", {"link", "del", link});
        tool("nft", {"delete", "table", "ip", "halvo"});
    }
    ry::test::NetnsHolder station;
};

// Polls the link table until the named link reports the wanted state or 30 seconds pass. A failed
// read is simply tried again. It blocks the calling thread, so the case uses it before the loop
// starts.
bool bridgeUp(const std::string& name)
{
    std::vector<ry::plat::netcfg::LinkRow> rows;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        if (ry::plat::netcfg::HostNetwork::host().links(rows).ok()) {
            for (const auto& row : rows) {
                if (row.name == name && row.operState == 6)
                    return true;
            }
        }
        std::this_thread::yield();
    }
    return false;
}

// The peer's output lines, read while the loop runs.
class PeerLines {
public:
    // Keeps a reference, so the peer process must outlive this object. The case declares the peer
    // first for that reason.
    explicit PeerLines(ry::test::PeerProcess& peer) : peer_(peer) {}
    void poll()
    {
        // Drains what the peer has printed so far, and an empty read ends the drain. Lines are
        // appended and not removed, so readers with their own positions can go over the same
        // history.
        for (;;) {
            const std::string line = peer_.readLine(2);
            if (line.empty())
                return;
            seen_.push_back(line);
        }
    }
    // The first line from `from` on starting with `prefix`, waited for.
    std::string waitStarting(const std::string& prefix, std::size_t& from)
    {
        std::string found;
        const bool ok = agenttest::spinUntil(
            [&] {
                poll();
                // The position belongs to the caller and also moves past lines that do not match.
                // With "SCRIPTED CONFIG" at 0 and a REPORT line at 1, a wait for "REPORT " from 0
                // returns the second line and leaves the position at 2.
                for (; from < seen_.size(); ++from) {
                    if (seen_[from].rfind(prefix, 0) == 0) {
                        // Stepping past the match keeps the next wait with the same position from
                        // returning this line again.
                        found = seen_[from++];
                        return true;
                    }
                }
                return false;
            },
            prefix.c_str());
        EXPECT_TRUE(ok);
        return found;
    }
    // Sends one command and waits until the peer acknowledges it, so the new behaviour is in place
    // before the agent's next request. It returns false if the write fails or no acknowledgement
    // comes.
    bool script(const std::string& line)
    {
        if (!peer_.writeLine(line))
            return false;
        // The verb is the text before the first space: "CONFIG {...}" waits for "SCRIPTED CONFIG".
        // "DENY" has no space, so find gives npos and substr keeps the whole word.
        const std::string verb = line.substr(0, line.find(' '));
        // Searching from cursor_ matters for repeated verbs. The second CONFIG must wait for its
        // own acknowledgement and not match the one already seen for the first.
        return !waitStarting("SCRIPTED " + verb, cursor_).empty();
    }
    // Gives a position after the output read so far. It polls first, so that lines already printed
    // but not yet read count as old, and a later wait from here matches newer ones.
    std::size_t mark()
    {
        poll();
        return seen_.size();
    }

private:
    ry::test::PeerProcess& peer_;
    std::vector<std::string> seen_;
    std::size_t cursor_ = 0;
};

// Needs a line that starts with "REPORT ", whose seven characters are cut off to leave the JSON.
// An empty line would make substr throw, so the callers assert that the wait found something
// first.
RyJsonObject reportBody(const std::string& line)
{
    return RyJsonDocument::fromJson(RyString(line.substr(std::string("REPORT ").size()))).object();
}

// Returns the first entry with this name. A missing one is recorded as a failure and gives an
// empty object, so the test goes on and the checks after it may fail as well.
RyJsonObject interfaceNamed(const RyJsonObject& report, const std::string& name)
{
    for (const RyJsonValue& value : report.at("interfaces").toArray()) {
        if (value.toObject().at("name").toString() == RyString(name))
            return value.toObject();
    }
    ADD_FAILURE() << "no interface " << name;
    return RyJsonObject();
}

// Turns both sides of a comparison into text through the same writer, so spacing in the literal
// does not count and a mismatch prints as readable JSON.
std::string compact(const RyJsonObject& object)
{
    return RyJsonDocument(object).toJson(0).toStdString();
}

class GatewayEndToEndNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure in SetUp keeps the test body from running, but gtest still
        // calls TearDown.
        RY_SKIP_UNLESS_TEST_NETNS();
        if (!ry::plat::tun::tunControlDeviceExists() || !std::filesystem::exists("/usr/sbin/nft")) {
            if (strictMode())
                FAIL() << "needs a TUN control device and nftables";
            GTEST_SKIP() << "needs a TUN control device and nftables";
        }
        home_ = agenttest::makeAgentHome("ry_gw_e2e_");
        ASSERT_FALSE(home_.empty());
        // The home, XDG and temporary directories all point into the made folder before the body
        // constructs the agent, so paths taken from these variables land there and go away with
        // it.
        env_.set("HOME", home_ + "/home");
        env_.set("XDG_CONFIG_HOME", home_ + "/config");
        env_.set("XDG_DATA_HOME", home_ + "/data");
        env_.set("XDG_CACHE_HOME", home_ + "/cache");
        env_.set("XDG_STATE_HOME", home_ + "/state");
        env_.set("XDG_RUNTIME_DIR", home_ + "/runtime");
        env_.set("TMPDIR", home_ + "/tmp");
        env_.set("RY_SSL_CA_FILE", certs_.caA);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // home_ is still empty when SetUp skipped before making the folder, and there is then
        // nothing to remove. The error_code overload keeps a failed removal from throwing.
        if (!home_.empty())
            std::filesystem::remove_all(home_, ignored);
    }

    const ry::test::TlsCertificates& certs_ = ry::test::TlsCertificates::get();
    ry::test::ScopedTlsEnvironment env_;
    proc::ScopedFakeSleepInhibitor inhibitor_;
    agenttest::ScopedWorkFolder folder_;
    std::string home_;
};

TEST_F(GatewayEndToEndNetnsTest, ConfigurationTurnsTheLanOnReportsItsHostAndTakesItBack)
{
    // Declared before the first link is made, so an ASSERT that returns early still runs the
    // cleanup.
    LanTopology lan;
    ASSERT_TRUE(lan.station.ready());
    ASSERT_TRUE(ip({"link", "add", "lanbr", "type", "bridge"}));
    ASSERT_TRUE(ip({"addr", "add", "198.18.2.1/24", "dev", "lanbr"}));
    // The far end is created directly in the station's namespace, named by its pid. From here on
    // lanp can be reached through lan.station.ip and not through the local ip helper.
    ASSERT_TRUE(ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lanp", "netns", lan.station.pid()}));
    ASSERT_TRUE(ip({"link", "set", "lan0", "master", "lanbr"}));
    ASSERT_TRUE(ip({"link", "set", "lan0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "lanbr", "up"}));
    // A veth end has carrier only when both ends are up, so lan0, and with it the bridge, stays
    // without carrier until lanp is set up here. That is why the wait for the bridge comes after
    // this loop.
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"addr", "add", "198.18.2.2/24", "dev", "lanp"}, {"link", "set", "lanp", "up"}}) {
        const proc::CommandResult r = lan.station.ip(step);
        ASSERT_TRUE(r.succeeded()) << r.output;
    }
    ASSERT_TRUE(bridgeUp("lanbr"));
    // No host owns 198.18.2.7. A permanent entry needs no answer from one and does not age out, so
    // it is still there when the report is built.
    ASSERT_TRUE(ip({"neigh", "add", "198.18.2.7", "lladdr", "02:00:00:00:00:07", "dev", "lanbr", "nud", "permanent"}));
    // The baseline for the later checks that the global switch stays at 0. If it started at 1,
    // those checks could not tell whether the agent had left it alone.
    ASSERT_EQ(sysctl("ip_forward"), "0");

    ry::test::PeerProcess peer(RY_TEST_PEERS_DIR "/gateway_service_peer.py",
                               {"--cert", certs_.localhostA.cert, "--key", certs_.localhostA.key, "--token", kToken});
    ASSERT_NE(peer.port(), 0);
    PeerLines lines(peer);

    // The agent is made, used and destroyed inside the loop. An ASSERT in this lambda returns from
    // the lambda alone, which destroys the agent while the LAN and the peer still exist.
    ry::test::runInLoop(
        [&] {
            auto log = std::make_shared<agenttest::EventLog>();
            HalvoVpnAgent::Parts parts;
            // The tap holds its own reference to the log, so it stays valid as long as the agent
            // keeps it. The first ten characters of each line are dropped, and a line shorter than
            // that would make substr throw.
            parts.logTap = [log](const RyString& line) { log->add(line.toStdString().substr(10)); };
            auto agent = std::make_unique<HalvoVpnAgent>(RyString(ry::test::uniqueIpcName("gwe2e")), "tunvpn",
                                                         "HalvoVpnAgent", nullptr, std::move(parts));
            // These values are set before the first turn of the loop, so the agent's start already
            // finds them.
            for (const auto& [key, value] : std::vector<std::pair<const char*, RyJsonValue>>{
                     {"startup/connect_ws", RyJsonValue(false)},
                     {"tun/ip", RyJsonValue("198.18.0.1")},
                     {"tun/use_server_assigned_network", RyJsonValue(false)},
                     {"tun/dns", RyJsonValue("")},
                     {"client/id", RyJsonValue(kClientId)}})
                agent->setConfigValue(key, value, false, false);
            // The agent's own start runs on the first turn; the session is
            // put in place after it, as a sign-in would leave it.
            ASSERT_TRUE(agenttest::nextTurn());
            AgentPlanes* planes = agent->TEST_planes();
            ASSERT_NE(planes, nullptr);
            // The port is known only once the peer is running, so the address is built here and
            // not set as a constant.
            planes->session().baseUrl = RyString("https://127.0.0.1:" + std::to_string(peer.port()));
            planes->session().sessionToken = kToken;
            planes->session().workspaceId = "ws-gw";

            ASSERT_TRUE(agent->createTun());
            // A true result from createTun does not yet mean an open adapter, so the case waits
            // for that before it asks for a configuration. The forwarding checks below need the
            // RyVPN interface to exist.
            ASSERT_TRUE(agenttest::spinUntil([&] { return agent->tunIsOpen(); }, "the adapter open"));

            // ---- enable ------------------------------------------------------
            ASSERT_TRUE(lines.script(R"(CONFIG {"gatewayEnabled":true,"siteRoutes":[{"id":"r1",)"
                                     R"("cidr":"198.18.2.0/24","interfaceName":"lanbr","firewallManaged":true}]})"));
            // Taken after the script is acknowledged and before the fetch, so a report printed
            // earlier cannot be taken for the answer to this configuration.
            std::size_t from = lines.mark();
            ASSERT_TRUE(agent->controlContext().fetchGatewayConfig(true));
            const std::string enabledReport = lines.waitStarting("REPORT ", from);
            ASSERT_FALSE(enabledReport.empty());
            // The report may arrive before the system changes are done, so these are waited for
            // separately. The sysctl comparison stands first because it is cheap: nft is run only
            // once forwarding already reads "1".
            ASSERT_TRUE(agenttest::spinUntil(
                [&] { return sysctl("conf/lanbr/forwarding") == "1" && gatewayRuleCount() == 4; },
                "forwarding and the allow rules for the LAN"));
            EXPECT_EQ(sysctl("conf/RyVPN/forwarding"), "1");
            // Forwarding is switched on for the two interfaces alone, and the global setting keeps
            // its starting value.
            EXPECT_EQ(sysctl("ip_forward"), "0");

            const RyJsonObject report = reportBody(enabledReport);
            // Attaches the whole enabled report to failures from here to the end of the lambda,
            // the disable and session steps included.
            SCOPED_TRACE(enabledReport);
            EXPECT_EQ(report.at("platform").toString(), "linux");
            const RyJsonObject bridge = interfaceNamed(report, "lanbr");
            EXPECT_EQ(bridge.at("type").toString(), "ethernet");
            EXPECT_EQ(bridge.at("state").toString(), "up");
            EXPECT_TRUE(bridge.at("gatewayCandidate").toBool());
            ASSERT_EQ(bridge.at("addresses").toArray().size(), 1u);
            EXPECT_EQ(bridge.at("addresses").toArray().at(0).toObject().at("cidr").toString(), "198.18.2.0/24");
            EXPECT_EQ(bridge.at("addresses").toArray().at(0).toObject().at("address").toString(), "198.18.2.1");
            const RyJsonObject tun = interfaceNamed(report, "RyVPN");
            EXPECT_EQ(tun.at("type").toString(), "tun");
            EXPECT_TRUE(tun.at("virtual").toBool());
            EXPECT_FALSE(tun.at("gatewayCandidate").toBool());
            EXPECT_TRUE(interfaceNamed(report, "lan0").at("virtual").toBool());
            const RyJsonArray nodes = report.at("lanNodes").toArray();
            // The size is asserted first because the next line takes element 0.
            ASSERT_EQ(nodes.size(), 1u);
            RyJsonObject node = nodes.at(0).toObject();
            // The time differs from run to run, so it is checked for being positive and then
            // removed. The hostname is removed without a check, and the remaining fields must
            // match exactly.
            EXPECT_GT(node.at("lastSeenAt").toLongLong(), 0);
            node.remove("lastSeenAt");
            node.remove("hostname");
            EXPECT_EQ(compact(node), compact(RyJsonDocument::fromJson(
                                                 R"({"ip":"198.18.2.7","mac":"02:00:00:00:00:07","state":"permanent",)"
                                                 R"("routeId":"r1","interfaceName":"lanbr","cidr":"198.18.2.0/24",)"
                                                 R"("source":"neighbor"})")
                                                 .object()));

            // ---- disable -----------------------------------------------------
            ASSERT_TRUE(agenttest::spinUntil([&] { return !planes->gateway().gatewayInterfacesInFlight; },
                                             "the report answered"));
            ASSERT_TRUE(lines.script(R"(CONFIG {"gatewayEnabled":false})"));
            // Moves the position past the lines of the enabling exchange, so the next wait returns
            // a report made under the disabling configuration.
            from = lines.mark();
            ASSERT_TRUE(agent->controlContext().fetchGatewayConfig(true));
            const std::string disabledReport = lines.waitStarting("REPORT ", from);
            ASSERT_FALSE(disabledReport.empty());
            // The neighbour entry is still in the kernel. The list is empty because the
            // configuration no longer names a route it could belong to.
            EXPECT_TRUE(reportBody(disabledReport).at("lanNodes").toArray().isEmpty()) << disabledReport;
            ASSERT_TRUE(agenttest::spinUntil(
                [&] {
                    // The table name is searched with its quotes, as nft prints it in JSON. Both
                    // interfaces must be back at "0" as well, since removing the table does not
                    // touch forwarding.
                    return sysctl("conf/lanbr/forwarding") == "0" && sysctl("conf/RyVPN/forwarding") == "0" &&
                           ruleset().find("\"halvo\"") == std::string::npos;
                },
                "forwarding and the table gone"));
            EXPECT_EQ(gatewayRuleCount(), 0);
            EXPECT_EQ(sysctl("ip_forward"), "0");

            // ---- session -----------------------------------------------------
            ASSERT_TRUE(lines.script("DENY"));
            // The session still holds its token here, so the request is accepted. The refusal
            // comes with the peer's answer, which is why the outcome is waited for below.
            ASSERT_TRUE(agent->controlContext().fetchGatewayConfig(true));
            ASSERT_TRUE(agenttest::spinUntil(
                [&] { return planes->session().authError == RyString("Session expired"); }, "the session ended"));
            // The refusal must clear the token as well as set the error. The next fetch returns
            // false at once.
            EXPECT_TRUE(planes->session().sessionToken.isEmpty());
            EXPECT_FALSE(agent->controlContext().fetchGatewayConfig(true)) << "signed out: nothing more is sent";
            // Checked last, so the log covers the enable, disable and refusal exchanges.
            for (const std::string& line : log->events())
                EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            // Destroys the agent while the loop is still running and before the LAN topology is
            // removed.
            agent.reset();
        },
        kCaseLimit);
}

}  // namespace
