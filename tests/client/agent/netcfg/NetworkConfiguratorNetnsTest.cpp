// The configurator against the kernel's routes, nftables and sysctls, run by
// ry_netns_run in a network namespace of its own. Each case removes the
// links, tables and routes it made, so the namespace is as the runner left
// it (lo, ry0, ry1 and its 224.0.0.0/4 route on lo) for the cases after it.
#include "client/agent/NetworkConfigurator.h"

#include "core/platform/TempFolder.h"
#include "core/platform/fake/proc/RecordingCommandRunner.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "client/agent/netcfg/NetcfgTestSupport.h"
#include "support/netns/NetnsHolder.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/proc/ProcTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace ry::plat;
using netcfgtest::ScopedVariable;

namespace {

// One entry of the JSON that "ip route show" prints. Gateway and protocol are empty when ip leaves
// them out. The ordering looks at destination and device only and serves to sort a listing.
struct RouteRow {
    std::string dst;
    std::string gateway;
    std::string dev;
    long long metric = 0;
    std::string protocol;
    bool operator<(const RouteRow& other) const { return dst + dev < other.dst + other.dev; }
};

// Returns the result without checking it, so the clean-up can try to delete things that a case
// never made.
proc::CommandResult tool(const char* program, const std::vector<std::string>& arguments)
{
    return proc::CommandRunner::host().run(program, arguments);
}

// For set-up steps that must work: a failure is recorded with ip's output, and the returned value
// lets the caller stop through ASSERT_TRUE.
bool ip(const std::vector<std::string>& arguments)
{
    const proc::CommandResult r = tool("ip", arguments);
    EXPECT_TRUE(r.succeeded()) << "ip failed: " << r.output;
    return r.succeeded();
}

// The selection is appended to "ip -j route show", for example {"table", "main"}. Rows come back
// sorted, so their order does not depend on how the kernel lists them.
std::vector<RouteRow> routes(const std::vector<std::string>& selection)
{
    std::vector<std::string> arguments{"-j", "route", "show"};
    arguments.insert(arguments.end(), selection.begin(), selection.end());
    const proc::CommandResult r = tool("ip", arguments);
    EXPECT_TRUE(r.succeeded()) << r.output;
    std::vector<RouteRow> rows;
    const RyJsonArray list = RyJsonDocument::fromJson(RyString(r.output)).array();
    for (const RyJsonValue& value : list) {
        const RyJsonObject route = value.toObject();
        RouteRow row;
        row.dst = route.at("dst").toString().toStdString();
        row.gateway = route.contains("gateway") ? route.at("gateway").toString().toStdString() : "";
        row.dev = route.at("dev").toString().toStdString();
        row.metric = route.at("metric").toLongLong();
        row.protocol = route.contains("protocol") ? route.at("protocol").toString().toStdString() : "";
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The configurator marks its routes with protocol 250, so this listing separates them from those
// made by the kernel, the runner or the test itself.
std::vector<RouteRow> taggedRoutes()
{
    return routes({"proto", "250"});
}

bool hasRoute(const std::vector<RouteRow>& rows, const std::string& dst, const std::string& dev)
{
    return std::any_of(rows.begin(), rows.end(), [&](const RouteRow& r) { return r.dst == dst && r.dev == dev; });
}

// getline drops the trailing newline, so callers compare with "1" or "0". A file that cannot be
// opened gives an empty string, which fails either comparison instead of passing as "off".
std::string sysctl(const std::string& path)
{
    std::ifstream in("/proc/sys/net/ipv4/" + path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The cases search this JSON text for names with their quotes included, such as "halvo" in quotes,
// so a longer name containing the same letters does not match.
std::string ruleset()
{
    return tool("nft", {"-j", "list", "ruleset"}).output;
}

// Gives each case a real TUN device, an address on it and a configurator whose sweep has already
// run. The devices and the configurator sit behind pointers, so nothing is created before the
// checks in SetUp have passed.
class NetworkConfiguratorNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RY_SKIP_UNLESS_TEST_NETNS();
        if (!tun::tunControlDeviceExists() || !std::filesystem::exists("/usr/sbin/nft")) {
            // In strict mode a missing prerequisite fails the case, so a run that is meant to
            // cover it cannot pass by skipping.
            if (netcfgtest::strictTestMode())
                FAIL() << "needs a TUN control device and nftables";
            GTEST_SKIP() << "needs a TUN control device and nftables";
        }
        // The failing and skipping paths above return before this point. gtest still calls
        // TearDown after them, and the flag tells it that there is nothing to undo.
        active_ = true;
        // Set before the configurator exists, so the forwarding state file goes to this case's own
        // folder.
        runtime_ = std::make_unique<ScopedVariable>("XDG_RUNTIME_DIR", folder_.path());
        tun_ = tun::makeKernelDevice();
        ASSERT_TRUE(tun_->open("RyVPN").ok());
        ASSERT_TRUE(ip({"addr", "add", "198.18.0.1/24", "dev", "RyVPN"}));
        ASSERT_TRUE(ip({"link", "set", "RyVPN", "up"}));
        configurator_ = std::make_unique<NetworkConfigurator>(
            [this](const RyString& text) { lines_.push_back(text.toStdString()); });
        // The sweep is remembered across configurators in this process. Resetting and running it
        // here keeps its commands and log lines out of the case, where some checks expect no
        // commands at all.
        NetworkConfigurator::TEST_resetSweep();
        configurator_->sweepLeftovers();
        lines_.clear();
    }

    void TearDown() override
    {
        if (!active_)
            return;
        // The configurator undoes its work while the links still exist; removing them first would
        // take their routes and sysctl entries away.
        configurator_->removeAll();
        configurator_.reset();
        tun_.reset();
        // Results are ignored from here on, because each case makes only some of these. Deleting
        // one end of a veth pair removes the other end too.
        for (const char* link : {"lan0", "ovl0"})
            tool("ip", {"link", "del", link});
        tool("nft", {"delete", "table", "ip", "halvo"});
        tool("nft", {"delete", "table", "ip", "other"});
        tool("ip", {"route", "del", "198.51.100.0/24", "dev", "ry0", "proto", "static"});
        // Runs after every active case, so a route left behind is reported by the case that made
        // it.
        EXPECT_TRUE(taggedRoutes().empty());
    }

    // Both ends are brought up because a veth end has carrier only while its peer is up. Nothing
    // answers behind lanp; the address alone makes the LAN's gateway on-link, which is enough to
    // add routes.
    void makeLan(const char* address)
    {
        ASSERT_TRUE(ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lanp"}));
        ASSERT_TRUE(ip({"addr", "add", address, "dev", "lan0"}));
        ASSERT_TRUE(ip({"link", "set", "lan0", "up"}));
        ASSERT_TRUE(ip({"link", "set", "lanp", "up"}));
    }

    // The address and prefix repeat what SetUp gave the TUN, and the default gateway lies inside
    // that subnet.
    bool configured(const char* gateway = "198.18.0.254", const char* dns = "")
    {
        return configurator_->configure("RyVPN", "198.18.0.1", 24, 1400, gateway, dns);
    }

    // Compares whole lines, so the cases fix the exact wording of the messages.
    bool logged(const std::string& line) const
    {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

    static SiteRoute route(const char* cidr, const char* interfaceName = "")
    {
        SiteRoute r;
        EXPECT_TRUE(SiteRoute::parseCidr(cidr, r));
        r.interfaceName = interfaceName;
        return r;
    }

    // Members are destroyed in reverse order: the configurator goes before lines_, which its
    // callback writes to, and the environment variable is restored before the folder it names is
    // removed.
    bool active_ = false;
    TempFolder folder_;
    std::unique_ptr<ScopedVariable> runtime_;
    std::unique_ptr<tun::TunDevice> tun_;
    std::vector<std::string> lines_;
    std::unique_ptr<NetworkConfigurator> configurator_;
};

}  // namespace

TEST_F(NetworkConfiguratorNetnsTest, OverlayRoutesLeaveForeignRoutesAlone)
{
    ASSERT_TRUE(ip({"route", "add", "198.51.100.0/24", "dev", "ry0", "proto", "static"}));
    // Called after each step. One route was added by this case, the other came with the namespace
    // and has the same destination as the multicast overlay route.
    auto foreignSurvive = [] {
        const std::vector<RouteRow> main = routes({"table", "main"});
        EXPECT_TRUE(hasRoute(main, "224.0.0.0/4", "lo"));
        EXPECT_TRUE(hasRoute(main, "198.51.100.0/24", "ry0"));
    };
    ASSERT_TRUE(configured());
    ASSERT_TRUE(configurator_->installOverlayRoutes());
    const std::vector<RouteRow> tagged = taggedRoutes();
    ASSERT_EQ(tagged.size(), 3u);
    // A multiset keeps the repeated 1 that a set would merge. Two routes have metric 1 and one has
    // 5, whichever order ip lists them in.
    std::multiset<long long> metrics;
    for (const RouteRow& row : tagged) {
        EXPECT_EQ(row.dev, "RyVPN");
        EXPECT_EQ(row.gateway, "198.18.0.254");
        metrics.insert(row.metric);
    }
    EXPECT_EQ(metrics, (std::multiset<long long>{1, 1, 5}));
    EXPECT_TRUE(hasRoute(tagged, "224.0.0.0/4", "RyVPN"));
    // ip prints a host route without its /32, so the destination is the bare address.
    EXPECT_TRUE(hasRoute(tagged, "255.255.255.255", "RyVPN"));
    EXPECT_TRUE(hasRoute(tagged, "198.18.0.0/24", "RyVPN"));
    foreignSurvive();

    configurator_->removeOverlayRoutes();
    EXPECT_TRUE(taggedRoutes().empty());
    foreignSurvive();

    // A gateway outside the subnet cannot be a next hop: the strict add fails
    // with its line and nothing of ours stays.
    configurator_->removeAll();
    lines_.clear();
    // configure() accepts the gateway; whether it is reachable shows only when the kernel is asked
    // to add a route through it.
    ASSERT_TRUE(configured("198.18.5.254"));
    EXPECT_FALSE(configurator_->installOverlayRoutes());
    // ip exits with 2 when the kernel refuses a request.
    EXPECT_TRUE(logged("ERROR: Adding multicast overlay route failed (rc=2)"));
    EXPECT_TRUE(taggedRoutes().empty());
    foreignSurvive();
}

TEST_F(NetworkConfiguratorNetnsTest, FullTunnelWithExclusionsAndItsUndo)
{
    makeLan("198.18.1.2/24");
    ASSERT_TRUE(configured());
    {
        // There is no default route yet, so the exclusions have no gateway to use. The empty
        // recording shows that the install gives up before running a command, with nothing to roll
        // back.
        proc::ScopedRecordingCommandRunner recording;
        EXPECT_FALSE(configurator_->installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
        EXPECT_TRUE(logged("ERROR: Cannot detect default gateway"));
        EXPECT_TRUE(recording.calls().empty());
    }

    // The exclusion routes take their next hop and device from this route.
    ASSERT_TRUE(ip({"route", "add", "default", "via", "198.18.1.1", "dev", "lan0"}));
    ASSERT_TRUE(configurator_->installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
    std::vector<RouteRow> tagged = taggedRoutes();
    ASSERT_EQ(tagged.size(), 4u);
    for (const RouteRow& row : tagged) {
        if (row.dst == "198.18.9.9" || row.dst == "198.18.9.10") {
            EXPECT_EQ(row.gateway, "198.18.1.1");
            EXPECT_EQ(row.dev, "lan0");
            EXPECT_EQ(row.metric, 1);
        } else {
            EXPECT_TRUE(row.dst == "0.0.0.0/1" || row.dst == "128.0.0.0/1") << row.dst;
            EXPECT_EQ(row.gateway, "198.18.0.254");
            EXPECT_EQ(row.dev, "RyVPN");
            EXPECT_EQ(row.metric, 10);
        }
    }
    configurator_->removeFullTunnel();
    EXPECT_TRUE(taggedRoutes().empty());

    // Another protocol's route with the same key makes the upper half fail;
    // ours go, the foreign one stays.
    ASSERT_TRUE(ip({"route", "add", "128.0.0.0/1", "via", "198.18.0.254", "dev", "RyVPN", "metric", "10", "proto",
                    "static"}));
    lines_.clear();
    EXPECT_FALSE(configurator_->installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
    // The kernel refuses a second route with the same destination and metric, even under another
    // protocol. This is why the route made above uses metric 10, the value passed to the install.
    EXPECT_TRUE(logged("ERROR: Adding upper half default route failed (rc=2)"));
    EXPECT_TRUE(logged("ERROR: Adding upper half default route output: RTNETLINK answers: File exists"));
    // A failed install is undone as a whole: the routes it did add are gone and it does not count
    // as installed.
    EXPECT_TRUE(taggedRoutes().empty());
    EXPECT_TRUE(hasRoute(routes({"table", "main"}), "128.0.0.0/1", "RyVPN"));
    EXPECT_FALSE(configurator_->fullTunnelInstalled());
}

TEST_F(NetworkConfiguratorNetnsTest, SiteRoutesAreReplacedOnlyWhenTheListChanges)
{
    ASSERT_TRUE(configured());
    const std::vector<SiteRoute> first{route("198.19.20.0/24"), route("198.19.30.0/24")};
    ASSERT_TRUE(configurator_->installSiteRoutes(first));
    EXPECT_EQ(taggedRoutes().size(), 2u);
    {
        // Installing the same list again succeeds without running a command, so traffic over the
        // existing routes is not interrupted.
        proc::ScopedRecordingCommandRunner recording;
        EXPECT_TRUE(configurator_->installSiteRoutes(first));
        EXPECT_TRUE(recording.calls().empty());
    }
    ASSERT_TRUE(configurator_->installSiteRoutes({route("198.19.40.0/24")}));
    const std::vector<RouteRow> tagged = taggedRoutes();
    // The new list replaces the old one instead of adding to it: both earlier routes are gone.
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(tagged[0].dst, "198.19.40.0/24");
    EXPECT_EQ(tagged[0].metric, 5);
}

TEST_F(NetworkConfiguratorNetnsTest, GatewayForwardingRulesAndSysctls)
{
    makeLan("198.18.2.1/24");
    ASSERT_TRUE(configured());
    ASSERT_TRUE(configurator_->applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    // Forwarding is switched on for the two interfaces involved. The global ip_forward stays off,
    // since writing it would change the setting of the other interfaces as well.
    EXPECT_EQ(sysctl("conf/RyVPN/forwarding"), "1");
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "1");
    EXPECT_EQ(sysctl("ip_forward"), "0");
    const std::string rules = ruleset();
    for (const char* suffix : {"mesh-in", "mesh-out", "lan-in", "lan-out"}) {
        // The rule comments are how the four directions are told apart. The quotes here are those
        // of the JSON string, so the whole comment must match.
        EXPECT_NE(rules.find(std::string("\"Halvo Mesh Gateway 198.18.2.0/24 ") + suffix + "\""), std::string::npos)
            << suffix;
    }
    // With only the configurator's own chain present, whose policy is accept, there is nothing to
    // warn about.
    for (const std::string& line : lines_)
        EXPECT_EQ(line.find("WARNING: Forwarded traffic may be dropped"), std::string::npos) << line;

    configurator_->removeGatewayForwarding();
    EXPECT_EQ(sysctl("conf/RyVPN/forwarding"), "0");
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "0");
    EXPECT_EQ(ruleset().find("\"halvo\""), std::string::npos);

    // Already forwarding: stays so. Another table's drop policy is warned.
    ASSERT_TRUE(ip({"link", "set", "lan0", "up"}));
    // The temporary stream is closed at the end of the statement, so the value is written before
    // the configurator reads it.
    std::ofstream("/proc/sys/net/ipv4/conf/lan0/forwarding") << "1\n";
    ASSERT_TRUE(tool("nft", {"add", "table", "ip", "other"}).succeeded());
    ASSERT_TRUE(tool("nft", {"add", "chain", "ip", "other", "fw",
                             "{ type filter hook forward priority 0 ; policy drop ; }"})
                    .succeeded());
    lines_.clear();
    ASSERT_TRUE(configurator_->applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    // An accept in one nftables chain does not end the matter: a later base chain on the same hook
    // can still drop the packet. The configurator can only report such a chain, and leaves it
    // alone.
    EXPECT_TRUE(logged("WARNING: Forwarded traffic may be dropped by nftables chain ip other fw"));
    configurator_->removeGatewayForwarding();
    // Removal restores the earlier value of each interface rather than writing 0: lan0 was 1
    // before and stays 1, RyVPN goes back to 0.
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "1");
    EXPECT_EQ(sysctl("conf/RyVPN/forwarding"), "0");
    EXPECT_NE(ruleset().find("\"other\""), std::string::npos);

    // An unknown LAN leaves nothing behind.
    lines_.clear();
    // The adapter's forwarding and the table are checked too, because a failed call must not leave
    // half of the set-up in place.
    EXPECT_FALSE(configurator_->applyGatewayForwarding({route("198.18.2.0/24", "nosuch0")}));
    EXPECT_TRUE(logged("ERROR: Cannot apply gateway forwarding; LAN interface not found: nosuch0"));
    EXPECT_EQ(sysctl("conf/RyVPN/forwarding"), "0");
    EXPECT_EQ(ruleset().find("\"halvo\""), std::string::npos);
}

TEST_F(NetworkConfiguratorNetnsTest, DnsIsNotSetWithoutTheResolver)
{
    proc::ScopedRecordingCommandRunner recording;
    // Missing DNS support is not fatal: configure() still succeeds, logs a warning and runs no
    // command.
    EXPECT_TRUE(configured("198.18.0.254", "198.18.0.53"));
    EXPECT_TRUE(logged("WARNING: TUN DNS not set: systemd-resolved is not available for this network namespace"));
    EXPECT_TRUE(recording.calls().empty());
}

TEST_F(NetworkConfiguratorNetnsTest, SweepRemovesWhatAKilledRunLeft)
{
    makeLan("198.18.1.2/24");
    ASSERT_TRUE(ip({"route", "add", "default", "via", "198.18.1.1", "dev", "lan0"}));
    // The probe makes its own TUN of that name.
    tun_.reset();

    // A separate process is needed because the state must be left by a run that ends without its
    // clean-up.
    proctest::PipedChild probe = proctest::startPiped(RY_NETCFG_CRASH_PROBE, {});
    ASSERT_TRUE(probe.spawned.ok());
    const std::string ready = proctest::readFrom(probe.out.parentEnd.get(), true);
    // The outcome is kept and asserted only after the child has been killed and reaped, so a
    // failed assertion cannot leave it running.
    const bool probeReady = ready == "READY\n";
    probe.spawned.child.kill();
    probe.spawned.child.reapBlocking();
    ASSERT_TRUE(probeReady) << ready;

    // What outlives the process: the exclusion route on the LAN, the table,
    // LAN forwarding and the state file.
    EXPECT_TRUE(hasRoute(taggedRoutes(), "198.18.9.9", "lan0"));
    EXPECT_NE(ruleset().find("\"halvo\""), std::string::npos);
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "1");

    std::vector<std::string> lines;
    // SetUp has already used up this process's one sweep. The reset makes the new configurator
    // behave like the first one in a fresh process.
    NetworkConfigurator::TEST_resetSweep();
    NetworkConfigurator next([&](const RyString& text) { lines.push_back(text.toStdString()); });
    // This configurator has installed nothing itself, so what disappears below was found by the
    // sweep: routes by their tag, the table by its name and forwarding through the state file.
    next.removeAll();
    EXPECT_TRUE(taggedRoutes().empty());
    EXPECT_EQ(ruleset().find("\"halvo\""), std::string::npos);
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "0");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Restoring interface forwarding left by an earlier run on lan0"),
              lines.end());
    // The default route does not carry the tag, so the sweep passes over it.
    EXPECT_TRUE(hasRoute(routes({"table", "main"}), "default", "lan0"));
}

namespace {

// The drop chain's packet counter, -1 when it cannot be read.
long long counterOf(const char* table, const char* chain)
{
    const proc::CommandResult r = tool("nft", {"-j", "list", "chain", "ip", table, chain});
    const RyJsonArray items = RyJsonDocument::fromJson(RyString(r.output)).object().at("nftables").toArray();
    // The listing mixes rules with other kinds of object, such as the chain itself. Those have no
    // rule expressions and are passed over; the first counter found is returned.
    for (const RyJsonValue& item : items) {
        const RyJsonObject rule = item.toObject().at("rule").toObject();
        for (const RyJsonValue& expression : rule.at("expr").toArray()) {
            const RyJsonObject statement = expression.toObject();
            if (statement.contains("counter"))
                return statement.at("counter").toObject().at("packets").toLongLong();
        }
    }
    // Differs from a counter of 0, and a caller waiting for a value above 0 keeps waiting in both
    // cases.
    return -1;
}

}  // namespace

// The test namespace is the gateway between holder O, on the overlay side
// (veth ovl0, named as the adapter by its alias), and holder S, the site.
TEST_F(NetworkConfiguratorNetnsTest, GatewayForwardsTrafficBetweenOverlayAndSite)
{
    // Removes the real RyVPN device, so that the name can only be found as the alias of ovl0.
    tun_.reset();
    ry::test::NetnsHolder overlay;
    ry::test::NetnsHolder site;
    ASSERT_TRUE(overlay.ready());
    ASSERT_TRUE(site.ready());
    // The peer end is created directly inside the holder's namespace, which is named by the
    // holder's process id.
    ASSERT_TRUE(ip({"link", "add", "ovl0", "type", "veth", "peer", "name", "ovlp", "netns", overlay.pid()}));
    ASSERT_TRUE(ip({"link", "set", "ovl0", "alias", "RyVPN"}));
    ASSERT_TRUE(ip({"addr", "add", "198.18.0.1/24", "dev", "ovl0"}));
    ASSERT_TRUE(ip({"link", "set", "ovl0", "up"}));
    ASSERT_TRUE(ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lanp", "netns", site.pid()}));
    ASSERT_TRUE(ip({"addr", "add", "198.18.2.1/24", "dev", "lan0"}));
    ASSERT_TRUE(ip({"link", "set", "lan0", "up"}));
    // Each side uses the test namespace's address on its own link as default gateway. Requests and
    // replies can therefore both find their way without address translation.
    const std::pair<const ry::test::NetnsHolder*, std::vector<std::vector<std::string>>> setups[] = {
        {&overlay,
         {{"link", "set", "lo", "up"}, {"addr", "add", "198.18.0.2/24", "dev", "ovlp"}, {"link", "set", "ovlp", "up"},
          {"route", "add", "default", "via", "198.18.0.1"}}},
        {&site,
         {{"link", "set", "lo", "up"}, {"addr", "add", "198.18.2.2/24", "dev", "lanp"}, {"link", "set", "lanp", "up"},
          {"route", "add", "default", "via", "198.18.2.1"}}},
    };
    for (const auto& [holder, commands] : setups) {
        for (const std::vector<std::string>& command : commands) {
            const proc::CommandResult r = holder->ip(command);
            ASSERT_TRUE(r.succeeded()) << r.output;
        }
    }

    ASSERT_TRUE(configured(""));
    ASSERT_TRUE(configurator_->applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    // The setting is checked on ovl0, the real interface name: the configurator was given RyVPN
    // and had to resolve the alias.
    EXPECT_EQ(sysctl("conf/ovl0/forwarding"), "1");
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "1");
    EXPECT_EQ(sysctl("ip_forward"), "0");

    const std::string peer = std::string(RY_TEST_PEERS_DIR) + "/udp_peer.py";
    proctest::PipedChild echo = proctest::startPiped(
        "/usr/bin/nsenter", site.enter("/usr/bin/python3", {peer, "echo", "--bind", "198.18.2.2"}));
    ASSERT_TRUE(echo.spawned.ok());
    const std::string portLine = proctest::readFrom(echo.out.parentEnd.get(), true);
    ASSERT_EQ(portLine.rfind("PORT ", 0), 0u) << portLine;
    // Takes the digits between "PORT " and the newline: for "PORT 40000\n", 11 characters long,
    // that is 5 characters from position 5.
    const std::string port = portLine.substr(5, portLine.size() - 6);
    const std::vector<std::string> ask{peer,         "ask",        "--bind",    "198.18.0.2",
                                       "--to-host",  "198.18.2.2", "--to-port", port};

    proctest::PipedChild client = proctest::startPiped("/usr/bin/nsenter", overlay.enter("/usr/bin/python3", ask));
    ASSERT_TRUE(client.spawned.ok());
    // The client prints its own port line first, so this line has to be read before the reply.
    EXPECT_EQ(proctest::readFrom(client.out.parentEnd.get(), true).rfind("PORT ", 0), 0u);
    // A reply proves both directions, since the request and the answer each cross the gateway.
    EXPECT_EQ(proctest::readFrom(client.out.parentEnd.get(), true), "REPLY ping\n");
    client.spawned.child.kill();
    client.spawned.child.reapBlocking();

    // Another table's forward chain with a drop policy: warned, and it drops
    // what ours accepts (its counter proves the packet reached it).
    configurator_->removeGatewayForwarding();
    ASSERT_TRUE(tool("nft", {"add", "table", "ip", "other"}).succeeded());
    ASSERT_TRUE(tool("nft", {"add", "chain", "ip", "other", "fw",
                             "{ type filter hook forward priority 0 ; policy drop ; }"})
                    .succeeded());
    // The rule counts and gives no verdict, so the packet goes on to the chain's drop policy.
    ASSERT_TRUE(tool("nft", {"add", "rule", "ip", "other", "fw", "counter"}).succeeded());
    lines_.clear();
    ASSERT_TRUE(configurator_->applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    EXPECT_TRUE(logged("WARNING: Forwarded traffic may be dropped by nftables chain ip other fw"));
    proctest::PipedChild blocked = proctest::startPiped("/usr/bin/nsenter", overlay.enter("/usr/bin/python3", ask));
    ASSERT_TRUE(blocked.spawned.ok());
    EXPECT_EQ(proctest::readFrom(blocked.out.parentEnd.get(), true).rfind("PORT ", 0), 0u);
    // The port line says nothing about whether the packet has already been sent, so the counter is
    // polled.
    EXPECT_TRUE(proctest::eventually([] { return counterOf("other", "fw") > 0; }));
    blocked.spawned.child.kill();
    blocked.spawned.child.reapBlocking();
    // Read after the child is gone, so the output has come to its end. Nothing followed the port
    // line, which means no reply arrived.
    EXPECT_EQ(proctest::readFrom(blocked.out.parentEnd.get()), "");

    configurator_->removeGatewayForwarding();
    EXPECT_EQ(sysctl("conf/ovl0/forwarding"), "0");
    EXPECT_EQ(sysctl("conf/lan0/forwarding"), "0");
    echo.spawned.child.kill();
    echo.spawned.child.reapBlocking();
    tool("ip", {"link", "del", "ovl0"});
}
