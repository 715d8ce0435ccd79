/*
 * Pins down the exact ip, nft and resolvectl command lines, log lines and forwarding writes that a
 * NetworkConfigurator produces, without touching the machine. The fixture supplies the
 * configurator_ under test, a runner_ that records commands and returns queued results, a host_
 * whose fields stand for the system's state, and logLines_ with the messages. A test sets up host_
 * and queues answers, calls configure before the install step it examines, then compares what was
 * recorded. All of this state carries over between steps of one test, so clearing a list or
 * removing an installation at the right moment decides what a comparison sees.
 */
#include "client/agent/NetworkConfigurator.h"

#include "client/agent/netcfg/NetcfgTestSupport.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

using namespace netcfgtest;

namespace {

// The -4 keeps these commands to the IPv4 tables. The constants end in a blank because the tests
// append the subcommand directly, and expectations compare whole lines.
const std::string kRoute = "/usr/sbin/ip -4 route ";
const std::string kNft = "/usr/sbin/nft ";
// Removal deletes a rule by its handle, so the listing asks for handles with -a and for JSON
// output with -j. The string is both an expected line and the key under which canned listings are
// queued.
const std::string kListChain = "/usr/sbin/nft -j -a list chain ip halvo forward";

std::string ruleAdd(const char* source, const char* destination, const char* suffix)
{
    return kNft + "add rule ip halvo forward ip saddr " + source + " ip daddr " + destination
        + " accept comment \"Halvo Mesh Gateway 198.18.2.0/24 " + suffix + "\"";
}

// A chain listing holding one rule per given comment suffix, handles from 10.
std::string chainListing(const std::vector<std::string>& suffixes)
{
    // The nftables array is left open here and closed by the return statement. Since the chain
    // object is already in it, each rule can start with a comma, and an empty suffix list still
    // gives valid JSON: a chain without rules.
    std::string json = R"({"nftables": [{"metainfo": {"json_schema_version": 1}}, {"chain": {"family": "ip",)"
                       R"( "table": "halvo", "name": "forward", "handle": 1, "hook": "forward", "policy": "accept"}})";
    // Numbering restarts for each call, so the first rule listed has handle 10 whichever suffix it
    // carries. {"mesh-in", "mesh-out"} gives 10 and 11, while {"lan-out"} alone gives 10.
    int handle = 10;
    for (const std::string& suffix : suffixes) {
        json += R"(, {"rule": {"family": "ip", "table": "halvo", "chain": "forward", "handle": )"
            + std::to_string(handle++) + R"(, "comment": "Halvo Mesh Gateway 198.18.2.0/24 )" + suffix
            + R"(", "expr": [{"accept": null}]}})";
    }
    return json + "]}";
}

class NetworkConfiguratorTest : public ConfiguratorFixture {};

}  // namespace

TEST_F(NetworkConfiguratorTest, GoldenCommands)
{
    // One scenario: the calls to make and the complete list of commands they must run, in order. A
    // missing, extra or reordered command fails the row.
    struct Row {
        const char* name;
        // ASSERT_ macros return from the enclosing function, which here is the lambda. A failed
        // step therefore ends only its own steps, and the loop still compares, cleans up and goes
        // on to the next row.
        std::function<void()> steps;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"overlay through the gateway, then removed",
         [&] {
             // The stale deletes for multicast and broadcast name no gateway, while the deletes at
             // removal repeat the via of the matching add. The overlay subnet gets no stale delete
             // and uses metric 5 instead of 1.
             ASSERT_TRUE(configured());
             ASSERT_TRUE(configurator_.installOverlayRoutes());
             configurator_.removeOverlayRoutes();
         },
         {kRoute + "del 224.0.0.0/4 dev RyVPN metric 1 proto 250",
          kRoute + "del 255.255.255.255/32 dev RyVPN metric 1 proto 250",
          kRoute + "add 224.0.0.0/4 via 198.18.0.254 dev RyVPN metric 1 proto 250",
          kRoute + "add 255.255.255.255/32 via 198.18.0.254 dev RyVPN metric 1 proto 250",
          kRoute + "add 198.18.0.0/24 via 198.18.0.254 dev RyVPN metric 5 proto 250",
          kRoute + "del 224.0.0.0/4 via 198.18.0.254 dev RyVPN metric 1 proto 250",
          kRoute + "del 255.255.255.255/32 via 198.18.0.254 dev RyVPN metric 1 proto 250",
          kRoute + "del 198.18.0.0/24 via 198.18.0.254 dev RyVPN metric 5 proto 250"}},
        {"overlay on-link without a gateway",
         [&] {
             ASSERT_TRUE(configured(""));
             ASSERT_TRUE(configurator_.installOverlayRoutes());
         },
         {kRoute + "del 224.0.0.0/4 dev RyVPN metric 1 proto 250",
          kRoute + "del 255.255.255.255/32 dev RyVPN metric 1 proto 250",
          kRoute + "add 224.0.0.0/4 dev RyVPN metric 1 proto 250",
          kRoute + "add 255.255.255.255/32 dev RyVPN metric 1 proto 250",
          kRoute + "add 198.18.0.0/24 dev RyVPN metric 5 proto 250"}},
        {"overlay with a gateway and no TUN index: no stale deletes, no device",
         [&] {
             ASSERT_TRUE(configurator_.configure("Other", "198.18.7.1", 24, 1400, "198.18.7.254", ""));
             ASSERT_TRUE(configurator_.installOverlayRoutes());
         },
         {kRoute + "add 224.0.0.0/4 via 198.18.7.254 metric 1 proto 250",
          kRoute + "add 255.255.255.255/32 via 198.18.7.254 metric 1 proto 250",
          kRoute + "add 198.18.7.0/24 via 198.18.7.254 metric 5 proto 250"}},
        {"leading zeros give canonical arguments",
         [&] {
             host_.resolver = true;
             ASSERT_TRUE(configurator_.configure("RyVPN", " 198.018.000.001 ", 24, 1400, "198.018.000.0254",
                                                 "010.000.000.053"));
             ASSERT_TRUE(configurator_.installOverlayRoutes());
         },
         {"/usr/bin/resolvectl dns RyVPN 10.0.0.53", kRoute + "del 224.0.0.0/4 dev RyVPN metric 1 proto 250",
          kRoute + "del 255.255.255.255/32 dev RyVPN metric 1 proto 250",
          kRoute + "add 224.0.0.0/4 via 198.18.0.254 dev RyVPN metric 1 proto 250",
          kRoute + "add 255.255.255.255/32 via 198.18.0.254 dev RyVPN metric 1 proto 250",
          kRoute + "add 198.18.0.0/24 via 198.18.0.254 dev RyVPN metric 5 proto 250"}},
        {"full tunnel with the relay exclusion, then removed",
         [&] {
             ASSERT_TRUE(configured());
             // The two /1 routes together cover the whole IPv4 space and, being more specific than
             // a default route, win over it without replacing it. The /32 routes go in first so
             // that packets to the server and the relay keep using lan0 instead of entering the
             // tunnel that carries them. Removal takes the halves away before the exclusions for
             // the same reason.
             ASSERT_TRUE(configurator_.installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
             configurator_.removeFullTunnel();
         },
         {kRoute + "add 198.18.9.9/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
          kRoute + "add 198.18.9.10/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
          kRoute + "add 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
          kRoute + "add 128.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
          kRoute + "del 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
          kRoute + "del 128.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
          kRoute + "del 198.18.9.9/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
          kRoute + "del 198.18.9.10/32 via 198.18.1.1 dev lan0 metric 1 proto 250"}},
        {"a relay equal to the server gets no second exclusion",
         [&] {
             ASSERT_TRUE(configured());
             ASSERT_TRUE(configurator_.installFullTunnel("198.18.9.9", 10, "198.018.9.9"));
         },
         {kRoute + "add 198.18.9.9/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
          kRoute + "add 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
          kRoute + "add 128.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250"}},
        {"site routes, then removed",
         [&] {
             ASSERT_TRUE(configured());
             ASSERT_TRUE(configurator_.installSiteRoutes({route("10.20.0.0/16"), route("010.30.0.0/16")}));
             configurator_.removeSiteRoutes();
         },
         {kRoute + "del 10.20.0.0/16 dev RyVPN metric 5 proto 250",
          kRoute + "add 10.20.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250",
          kRoute + "del 10.30.0.0/16 dev RyVPN metric 5 proto 250",
          kRoute + "add 10.30.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250",
          kRoute + "del 10.20.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250",
          kRoute + "del 10.30.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250"}},
        {"gateway rules: stale deletes find nothing, table ensured, four adds, ruleset checked",
         [&] {
             ASSERT_TRUE(configured());
             // The four listings at the start come from looking for an old copy of each of the
             // four rules before adding it. The semicolons in the add chain line stand as separate
             // words because nft parses them itself and no shell is meant to see them.
             ASSERT_TRUE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
         },
         {kListChain, kListChain, kListChain, kListChain, kNft + "add table ip halvo",
          kNft + "add chain ip halvo forward { type filter hook forward priority 0 ; policy accept ; }",
          ruleAdd("198.18.0.0/24", "198.18.2.0/24", "mesh-in"), ruleAdd("198.18.0.0/24", "198.18.2.0/24", "mesh-out"),
          ruleAdd("198.18.2.0/24", "198.18.0.0/24", "lan-in"), ruleAdd("198.18.2.0/24", "198.18.0.0/24", "lan-out"),
          kNft + "-j list ruleset"}},
        {"gateway rules removed by handle, then the empty table",
         [&] {
             ASSERT_TRUE(configured());
             ASSERT_TRUE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
             // Drops the commands of the apply, so that the row compares only what the removal
             // runs.
             runner_.clear();
             const std::string all = chainListing({"mesh-in", "mesh-out", "lan-in", "lan-out"});
             // Five answers are queued for the same command and used in turn, because the chain is
             // listed again before each delete. Each listing lacks the rule just deleted, and
             // since chainListing renumbers from 10, each of the four deletes expects handle 10.
             // The fifth listing holds no rule, which is what allows the table to be deleted.
             runner_.answer(kListChain, FakeCommandRunner::exitedWith(0, all));
             runner_.answer(kListChain,
                            FakeCommandRunner::exitedWith(0, chainListing({"mesh-out", "lan-in", "lan-out"})));
             runner_.answer(kListChain, FakeCommandRunner::exitedWith(0, chainListing({"lan-in", "lan-out"})));
             runner_.answer(kListChain, FakeCommandRunner::exitedWith(0, chainListing({"lan-out"})));
             runner_.answer(kListChain, FakeCommandRunner::exitedWith(0, chainListing({})));
             configurator_.removeGatewayForwarding();
         },
         {kListChain, kNft + "delete rule ip halvo forward handle 10", kListChain,
          kNft + "delete rule ip halvo forward handle 10", kListChain, kNft + "delete rule ip halvo forward handle 10",
          kListChain, kNft + "delete rule ip halvo forward handle 10", kListChain, kNft + "delete table ip halvo"}},
        {"DNS when the resolver is available",
         [&] {
             // Must be set before configured(), because the DNS command is issued by configure
             // itself and not by a later install step.
             host_.resolver = true;
             ASSERT_TRUE(configured("198.18.0.254", "198.18.0.53"));
         },
         {"/usr/bin/resolvectl dns RyVPN 198.18.0.53"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing here, after the previous row's removeAll, keeps that cleanup's commands out of
        // this row's comparison.
        runner_.clear();
        row.steps();
        EXPECT_EQ(runner_.lines(), row.lines);
        configurator_.removeAll();
        // Only some rows turn the resolver on. Left on, it would change how a later row that
        // passes a DNS address behaves.
        host_.resolver = false;
    }
}

TEST_F(NetworkConfiguratorTest, ConfigureRefusals)
{
    // A row with an error expects configure to return false and log exactly that one line; a row
    // with nullptr expects true and no log line. The limits are tested from both sides: prefix 32
    // passes and 33 fails, MTU 576 to 9000 passes while 575 and 9001 fail, and a name may have 128
    // bytes but not 129.
    struct Row {
        const char* name;
        const char* adapter;
        const char* address;
        int prefix;
        int mtu;
        const char* gateway;
        const char* dns;
        const char* error;  // nullptr: accepted
    };
    // Bytes above 127 and a blank are allowed in a name, unlike the ampersand. The hex escape \xa9
    // ends before the t because t is no hex digit; a letter from a to f there would be taken into
    // the escape.
    const std::string utf8Name = "VPN \xc3\xa9t\xc3\xa9";
    const std::string longName(129, 'a');
    // The rows store c_str() pointers, so these strings have to be named objects that outlive the
    // table.
    const std::string longestName(128, 'a');
    const char* const badPrefix = "ERROR: Refusing network configuration with invalid IPv4 prefix";
    const char* const badMtu = "ERROR: Refusing network configuration with invalid MTU";
    const char* const unsafeName = "ERROR: Refusing network configuration with unsafe adapter name";
    const Row rows[] = {
        {"bad address", "RyVPN", "198.18.0", 24, 1400, "", "",
         "ERROR: Refusing network configuration with invalid assigned IPv4 address"},
        {"bad gateway", "RyVPN", "198.18.0.1", 24, 1400, "198.18.0.256", "",
         "ERROR: Refusing network configuration with invalid gateway IPv4 address"},
        {"bad DNS", "RyVPN", "198.18.0.1", 24, 1400, "", "dns.example",
         "ERROR: Refusing network configuration with invalid DNS IPv4 address"},
        {"prefix 0", "RyVPN", "198.18.0.1", 0, 1400, "", "", badPrefix},
        {"prefix 33", "RyVPN", "198.18.0.1", 33, 1400, "", "", badPrefix},
        {"MTU 575", "RyVPN", "198.18.0.1", 24, 575, "", "", badMtu},
        {"MTU 9001", "RyVPN", "198.18.0.1", 24, 9001, "", "", badMtu},
        {"empty name", "", "198.18.0.1", 24, 1400, "", "", unsafeName},
        {"129 bytes", longName.c_str(), "198.18.0.1", 24, 1400, "", "",
         unsafeName},
        {"ampersand", "Ry&VPN", "198.18.0.1", 24, 1400, "", "",
         unsafeName},
        {"prefix 32, MTU 576", "RyVPN", "198.18.0.1", 32, 576, "", "", nullptr},
        {"MTU 9000 and 128 bytes", longestName.c_str(), "198.18.0.1", 24, 9000, "", "", nullptr},
        {"UTF-8 letters", utf8Name.c_str(), "198.18.0.1", 24, 1400, "", "", nullptr},
        {"DNS of blanks runs nothing", "RyVPN", "198.18.0.1", 24, 1400, "", "   ", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logLines_.clear();
        runner_.clear();
        EXPECT_EQ(configurator_.configure(row.adapter, row.address, row.prefix, row.mtu, row.gateway, row.dns),
                  row.error == nullptr);
        if (row.error != nullptr)
            EXPECT_EQ(logLines_, std::vector<std::string>{row.error});
        else
            EXPECT_TRUE(logLines_.empty());
        // Holds for accepted rows too: configure runs a command only for DNS, and a DNS text made
        // of blanks counts as none.
        EXPECT_TRUE(runner_.lines().empty());
        configurator_.removeAll();
    }
    // A refusal stores nothing: the overlay still has no adapter.
    EXPECT_FALSE(configurator_.configure("RyVPN", "198.18.0.1", 24, 100, "", ""));
    logLines_.clear();
    EXPECT_FALSE(configurator_.installOverlayRoutes());
    EXPECT_EQ(logLines_,
              std::vector<std::string>{"ERROR: Cannot install overlay routes without an active TUN interface"});
}

TEST_F(NetworkConfiguratorTest, DnsWithoutTheResolverIsAWarningAndRunsNothing)
{
    // A DNS address that cannot be applied does not make configure fail; it still returns true and
    // only the warning tells.
    ASSERT_TRUE(configured("198.18.0.254", "198.18.0.53"));
    EXPECT_TRUE(runner_.lines().empty());
    EXPECT_EQ(logLines_, std::vector<std::string>{
                             "WARNING: TUN DNS not set: systemd-resolved is not available for this network namespace"});
}

TEST_F(NetworkConfiguratorTest, FailedCommandLogsCodeAndFirstOutputLine)
{
    // The answer is keyed by the start of the command and matches the longer line with via, dev
    // and metric. Its output begins with an empty line, has leading blanks, a tab and a second
    // line, so the logged text shows the first non-empty line being picked, trimmed and its tab
    // turned into a blank.
    runner_.answer(kRoute + "add 224.0.0.0/4",
                   failedWith(2, "\n  RTNETLINK answers: File\texists\nsecond line\n"));
    ASSERT_TRUE(configured());
    logLines_.clear();
    EXPECT_FALSE(configurator_.installOverlayRoutes());
    EXPECT_TRUE(logged("Adding multicast overlay route: " + kRoute
                       + "add 224.0.0.0/4 via 198.18.0.254 dev RyVPN metric 1 proto 250"));
    EXPECT_TRUE(logged("ERROR: Adding multicast overlay route failed (rc=2)"));
    EXPECT_TRUE(logged("ERROR: Adding multicast overlay route output: RTNETLINK answers: File exists"));
    EXPECT_FALSE(configurator_.overlayRoutesInstalled());

    // Each kind of failure is reported as one rc number, whether the command ran out of time,
    // never started or exited with an error. A failed stale delete is only a warning and the
    // install goes on to the add, since the usual cause is that there was no old route.
    struct Row {
        const char* name;
        CommandResult result;
        const char* line;
    };
    const Row rows[] = {
        {"time-out", FakeCommandRunner::timedOut(), "WARNING: Removing stale remote site route failed (rc=258)"},
        {"tool missing", FakeCommandRunner::notStarted(2), "WARNING: Removing stale remote site route failed (rc=2)"},
        {"cancelled", FakeCommandRunner::notStarted(1223),
         "WARNING: Removing stale remote site route failed (rc=1223)"},
        {"no such route", failedWith(2, "RTNETLINK answers: No such process"),
         "WARNING: Removing stale remote site route failed (rc=2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        configurator_.removeSiteRoutes();
        logLines_.clear();
        runner_.answer(kRoute + "del 10.20.0.0/16", row.result);
        EXPECT_TRUE(configurator_.installSiteRoutes({route("10.20.0.0/16")}));
        EXPECT_TRUE(logged(row.line));
    }
    // Output longer than 200 bytes is cut, control bytes become blanks.
    configurator_.removeSiteRoutes();
    logLines_.clear();
    // Of the 300 characters the log keeps the first 200.
    runner_.answer(kRoute + "del 10.20.0.0/16", failedWith(2, std::string(300, 'x') + "\n"));
    EXPECT_TRUE(configurator_.installSiteRoutes({route("10.20.0.0/16")}));
    EXPECT_TRUE(logged("WARNING: Removing stale remote site route output: " + std::string(200, 'x')));
}

TEST_F(NetworkConfiguratorTest, FullTunnelEdgeCasesAndUndo)
{
    // No gateway: the Mesh V2-only warning, nothing run.
    ASSERT_TRUE(configured(""));
    EXPECT_FALSE(configurator_.installFullTunnel("198.18.9.9", 10));
    EXPECT_TRUE(logged("WARNING: Full tunnel is not available in this Mesh V2-only runtime"));
    EXPECT_TRUE(runner_.lines().empty());
    configurator_.removeAll();

    // No default route: its error and no command.
    ASSERT_TRUE(configured());
    host_.defaultRoutes.clear();
    EXPECT_FALSE(configurator_.installFullTunnel("198.18.9.9", 10));
    EXPECT_TRUE(logged("ERROR: Cannot detect default gateway"));
    EXPECT_TRUE(runner_.lines().empty());
    host_.defaultRoutes = {{"198.18.1.1", lan_, 0}};

    // The default route through the TUN itself is not the host's.
    host_.defaultRoutes.push_back({"198.18.0.254", tun_, 0});
    host_.defaultRoutes.front().metric = 50;
    // Empty server: only the two halves, and removal deletes only those.
    ASSERT_TRUE(configurator_.installFullTunnel("", 7));
    EXPECT_EQ(runner_.lines(), (std::vector<std::string>{
                                   kRoute + "add 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 7 proto 250",
                                   kRoute + "add 128.0.0.0/1 via 198.18.0.254 dev RyVPN metric 7 proto 250"}));
    runner_.clear();
    EXPECT_TRUE(configurator_.installFullTunnel("198.18.9.9", 7));
    EXPECT_TRUE(runner_.lines().empty());
    configurator_.removeFullTunnel();
    EXPECT_EQ(runner_.lines(), (std::vector<std::string>{
                                   kRoute + "del 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 7 proto 250",
                                   kRoute + "del 128.0.0.0/1 via 198.18.0.254 dev RyVPN metric 7 proto 250"}));

    // The upper half failing undoes the lower half and both exclusions.
    runner_.clear();
    // The failed add is not followed by a delete of its own; only steps that succeeded are undone,
    // newest first: the lower half, the relay, then the server. An ordinary removal differs in
    // taking the server's exclusion before the relay's.
    runner_.answer(kRoute + "add 128.0.0.0/1", failedWith(2, "RTNETLINK answers: File exists"));
    EXPECT_FALSE(configurator_.installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
    EXPECT_FALSE(configurator_.fullTunnelInstalled());
    EXPECT_EQ(runner_.lines(), (std::vector<std::string>{
                                   kRoute + "add 198.18.9.9/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
                                   kRoute + "add 198.18.9.10/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
                                   kRoute + "add 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
                                   kRoute + "add 128.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
                                   kRoute + "del 0.0.0.0/1 via 198.18.0.254 dev RyVPN metric 10 proto 250",
                                   kRoute + "del 198.18.9.10/32 via 198.18.1.1 dev lan0 metric 1 proto 250",
                                   kRoute + "del 198.18.9.9/32 via 198.18.1.1 dev lan0 metric 1 proto 250"}));
    runner_.clear();
    // The undo has also forgotten its routes, so a removal afterwards has nothing to delete.
    configurator_.removeFullTunnel();
    EXPECT_TRUE(runner_.lines().empty());

    // The relay exclusion failing takes the server's back.
    runner_.answer(kRoute + "add 198.18.9.10/32", failedWith(2));
    EXPECT_FALSE(configurator_.installFullTunnel("198.18.9.9", 10, "198.18.9.10"));
    EXPECT_EQ(runner_.lines().back(), kRoute + "del 198.18.9.9/32 via 198.18.1.1 dev lan0 metric 1 proto 250");
}

TEST_F(NetworkConfiguratorTest, SiteRoutesUndoAndSignature)
{
    ASSERT_TRUE(configured());
    const std::vector<SiteRoute> routes{route("10.20.0.0/16"), route("10.30.0.0/16")};
    ASSERT_TRUE(configurator_.installSiteRoutes(routes));
    runner_.clear();
    // An unchanged list counts as already installed: the call succeeds and neither stale deletes
    // nor adds run again.
    EXPECT_TRUE(configurator_.installSiteRoutes(routes));
    EXPECT_TRUE(runner_.lines().empty());

    // A list without a valid route removes the installed ones.
    SiteRoute invalid;
    invalid.cidr = "10.0.0.0/32";
    // Ending with no routes is a success, not an error. The return value is therefore true
    // although siteRoutesInstalled() is false afterwards.
    EXPECT_TRUE(configurator_.installSiteRoutes({invalid}));
    EXPECT_EQ(runner_.lines(), (std::vector<std::string>{
                                   kRoute + "del 10.20.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250",
                                   kRoute + "del 10.30.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250"}));
    EXPECT_FALSE(configurator_.siteRoutesInstalled());

    // The second add failing removes the first.
    runner_.clear();
    runner_.answer(kRoute + "add 10.30.0.0/16", failedWith(2));
    EXPECT_FALSE(configurator_.installSiteRoutes(routes));
    EXPECT_EQ(runner_.lines().back(), kRoute + "del 10.20.0.0/16 via 198.18.0.254 dev RyVPN metric 5 proto 250");
    EXPECT_FALSE(configurator_.siteRoutesInstalled());

    // Without a TUN index and a gateway there is nowhere to route.
    configurator_.removeAll();
    // Either a TUN index or a gateway would give the routes a target. This adapter has no index
    // and the gateway is empty, so the refusal comes before any delete or add.
    ASSERT_TRUE(configurator_.configure("Other", "198.18.7.1", 24, 1400, "", ""));
    logLines_.clear();
    EXPECT_FALSE(configurator_.installSiteRoutes(routes));
    EXPECT_EQ(logLines_, std::vector<std::string>{"ERROR: Cannot install site routes without a TUN interface index"});
}

TEST_F(NetworkConfiguratorTest, GatewayForwardingRefusalsAndRestore)
{
    ASSERT_TRUE(configured());
    // NAT: refused, no rule and no forwarding change left.
    EXPECT_FALSE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0", true)}));
    EXPECT_TRUE(logged("ERROR: Gateway NAT site routes are not implemented in this Windows runtime"));
    // A refusal has to leave both the interface state and the record of changes as they were,
    // otherwise a later removal would restore something that was never applied.
    EXPECT_FALSE(host_.forwarding[tun_]);
    EXPECT_TRUE(configurator_.forwardingChanges().empty());
    for (const std::string& line : runner_.lines())
        EXPECT_EQ(line.find("add rule"), std::string::npos) << line;

    struct Row {
        const char* name;
        SiteRoute route;
        const char* error;
    };
    // Two refusals are told apart by their messages. A name that is blank or holds a forbidden
    // character is reported with the route's CIDR, while one that passes that check but matches no
    // interface is reported by name. The path in the second row gets as far as the lookup and
    // fails there.
    const Row rows[] = {
        {"unknown LAN", route("198.18.2.0/24", "nosuch0"),
         "ERROR: Cannot apply gateway forwarding; LAN interface not found: nosuch0"},
        {"a path is no interface", route("198.18.2.0/24", "../../x"),
         "ERROR: Cannot apply gateway forwarding; LAN interface not found: ../../x"},
        {"unsafe LAN name", route("198.18.2.0/24", "lan|0"),
         "ERROR: Cannot apply gateway forwarding with invalid LAN interface for 198.18.2.0/24"},
        {"no LAN name", route("198.18.2.0/24", " "),
         "ERROR: Cannot apply gateway forwarding with invalid LAN interface for 198.18.2.0/24"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logLines_.clear();
        host_.forwardingWrites.clear();
        EXPECT_FALSE(configurator_.applyGatewayForwarding({row.route}));
        EXPECT_TRUE(logged(row.error));
        // The TUN was turned on first and is off again.
        EXPECT_FALSE(host_.forwarding[tun_]);
        EXPECT_FALSE(configurator_.gatewayForwardingApplied());
        configurator_.removeGatewayForwarding();
    }

    // Forwarding already on stays on after the removal; ours goes off.
    host_.forwarding[lan_] = true;
    host_.forwardingWrites.clear();
    ASSERT_TRUE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    EXPECT_TRUE(host_.forwarding[tun_]);
    ASSERT_EQ(configurator_.forwardingChanges().size(), 2u);
    EXPECT_TRUE(configurator_.forwardingChanges()[1].previouslyEnabled);
    configurator_.removeGatewayForwarding();
    EXPECT_TRUE(host_.forwarding[lan_]);
    EXPECT_FALSE(host_.forwarding[tun_]);
    ASSERT_EQ(host_.forwardingWrites.size(), 2u);
    EXPECT_EQ(host_.forwardingWrites[1].index, tun_);
    EXPECT_FALSE(host_.forwardingWrites[1].enabled);

    // Read and write failures carry the framework number.
    logLines_.clear();
    // The TUN is handled first, so it is the interface named in both messages. The read error
    // stops the apply before any write; it is then cleared so that the next attempt gets as far as
    // the write error.
    host_.readForwardingError = 5;
    EXPECT_FALSE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    EXPECT_TRUE(logged("ERROR: Cannot read Windows interface forwarding state for ifIndex 3 (rc=5)"));
    host_.readForwardingError = 0;
    host_.writeForwardingError = 2;
    // Nothing is recorded as changed at this point, so the removal has no interface to restore and
    // does not meet the write error set above.
    configurator_.removeGatewayForwarding();
    EXPECT_FALSE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    EXPECT_TRUE(logged("ERROR: Cannot update Windows interface forwarding state for ifIndex 3 (rc=2)"));
}

TEST_F(NetworkConfiguratorTest, BlockingChainIsWarnedAndTheApplyStillSucceeds)
{
    // Accepting a packet in one nftables base chain does not stop another chain on the same hook
    // from dropping it. The ruleset is therefore read after the rules are added, and a forward
    // chain with policy drop in another table is named in a warning by family, table and chain.
    // The warning must not turn into a failure.
    runner_.answer(kNft + "-j list ruleset",
                   FakeCommandRunner::exitedWith(
                       0, R"({"nftables": [{"chain": {"family": "ip", "table": "other", "name": "fw",)"
                          R"( "hook": "forward", "policy": "drop"}}]})"));
    ASSERT_TRUE(configured());
    ASSERT_TRUE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    EXPECT_TRUE(logged("WARNING: Forwarded traffic may be dropped by nftables chain ip other fw"));
    EXPECT_EQ(logLines_.back(), "Windows gateway forwarding applied");
}

TEST_F(NetworkConfiguratorTest, RemoveAllOnAFreshConfiguratorRunsNothing)
{
    // Nothing was configured or installed, so each removal has to notice that it has no work and
    // stay silent in the log as well.
    configurator_.removeAll();
    EXPECT_TRUE(runner_.lines().empty());
    EXPECT_TRUE(logLines_.empty());
}

TEST_F(NetworkConfiguratorTest, SweepRunsOnceAndRestoresRecordedForwarding)
{
    // A run that turned lan0 on and was killed before its removal.
    ASSERT_TRUE(configured());
    // Both interfaces are off beforehand, so the TUN and lan0 are both turned on and both recorded
    // in the state file. The file is readable and writable by its owner only.
    ASSERT_TRUE(configurator_.applyGatewayForwarding({route("198.18.2.0/24", "lan0")}));
    const std::string state = NetworkConfigurator::forwardingStatePath();
    ASSERT_TRUE(std::filesystem::exists(state));
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // wan0 takes the TUN's index meanwhile (the TUN went with the process).
    host_.linkRows[static_cast<std::size_t>(tun_ - 1)].name = "wan9";
    host_.forwardingWrites.clear();

    // The sweep runs once per process, so the reset stands in for a new process. Creating the
    // LineRunner is enough to direct the following commands to it, which leaves runner_ out of
    // this part.
    NetworkConfigurator::TEST_resetSweep();
    LineRunner fresh;
    // Success of list table is how the sweep learns that a table was left behind; without it there
    // would be no delete.
    fresh.answer(kNft + "list table ip halvo", FakeCommandRunner::exitedWith(0));
    std::vector<std::string> lines;
    NetworkConfigurator next([&](const RyString& text) { lines.push_back(text.toStdString()); });
    next.removeAll();
    // The second call must add nothing: the expected list holds one flush, one listing and one
    // delete. The flush can go by proto 250 because the configurator's adds carry that tag, so no
    // list of old routes is needed.
    next.removeAll();
    EXPECT_EQ(fresh.lines(), (std::vector<std::string>{kRoute + "flush proto 250", kNft + "list table ip halvo",
                                                        kNft + "delete table ip halvo"}));
    // Two interfaces were recorded but only one is written: lan0 still has its name at its index,
    // while the TUN's index no longer matches. The state file is deleted afterwards, so the same
    // restore is not repeated by a later run.
    ASSERT_EQ(host_.forwardingWrites.size(), 1u);
    EXPECT_EQ(host_.forwardingWrites[0].index, lan_);
    EXPECT_FALSE(host_.forwardingWrites[0].enabled);
    EXPECT_FALSE(host_.forwarding[lan_]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Restoring interface forwarding left by an earlier run on lan0"),
              lines.end());
    EXPECT_FALSE(std::filesystem::exists(state));

    // Without a table nothing is deleted.
    NetworkConfigurator::TEST_resetSweep();
    // Takes over from fresh as the receiver of commands. The sweep is triggered by removeAll and
    // not by construction, which is why the existing next can be used again after the reset.
    LineRunner again;
    again.answer(kNft + "list table ip halvo", failedWith(1, "Error: No such file or directory"));
    next.removeAll();
    EXPECT_EQ(again.lines(), (std::vector<std::string>{kRoute + "flush proto 250", kNft + "list table ip halvo"}));
}
