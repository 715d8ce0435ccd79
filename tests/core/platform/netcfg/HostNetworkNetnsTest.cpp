// HostNetwork against the kernel, run by ry_netns_run in a network namespace
// of its own. Each case removes the links it made, so the namespace is as the
// runner left it for the suites after it.
#include "core/platform/netcfg/HostNetwork.h"

#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "support/netns/NetnsTestGuard.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace ry::plat;
using namespace ry::plat::netcfg;

namespace {

// Returns the result so that callers can wrap it in ASSERT_TRUE and stop the test; a fatal
// assertion cannot be used in a function that returns a value. The command's output is added to
// the failure message.
bool ip(const std::vector<std::string>& arguments)
{
    const proc::CommandResult r = proc::CommandRunner::host().run("ip", arguments);
    EXPECT_TRUE(r.succeeded()) << "ip failed: " << r.output;
    return r.succeeded();
}

// Gives the first line without its newline. A file that cannot be opened gives an empty string, so
// a comparison with "0" or "1" fails.
std::string readHostNetworkFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The pointer leads into rows and is valid only as long as that vector is neither changed nor
// destroyed. No match gives null.
const LinkRow* findLink(const std::vector<LinkRow>& rows, const std::string& name)
{
    for (const LinkRow& row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

class HostNetworkNetnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RY_SKIP_UNLESS_TEST_NETNS();
        // Set before the first command, so TearDown also cleans up after a setup that stops
        // half-way.
        made_ = true;
        // Creates both ends of a veth pair at once.
        ASSERT_TRUE(ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lanp"}));
        ASSERT_TRUE(ip({"link", "set", "lan0", "alias", "Office LAN"}));
        ASSERT_TRUE(ip({"addr", "add", "198.18.1.2/24", "dev", "lan0"}));
        ASSERT_TRUE(ip({"addr", "add", "198.18.3.2/24", "dev", "lanp"}));
        // Both ends must be up before a test can add routes through them.
        ASSERT_TRUE(ip({"link", "set", "lan0", "up"}));
        ASSERT_TRUE(ip({"link", "set", "lanp", "up"}));
        std::vector<LinkRow> rows;
        ASSERT_TRUE(HostNetwork::host().links(rows).ok());
        // Checked before the rows are dereferenced for their indexes below.
        ASSERT_NE(findLink(rows, "lan0"), nullptr);
        ASSERT_NE(findLink(rows, "lanp"), nullptr);
        lan0_ = findLink(rows, "lan0")->index;
        lanp_ = findLink(rows, "lanp")->index;
    }

    void TearDown() override
    {
        // Deleting one end of a veth pair removes the other as well, along with the addresses,
        // routes and neighbour entries on both. The result is ignored, since lan0 may not exist
        // after a failed setup.
        if (made_)
            proc::CommandRunner::host().run("ip", {"link", "del", "lan0"});
    }

    bool made_ = false;
    // The kernel assigns the indexes, so they are looked up for every test instead of being fixed.
    int lan0_ = 0;
    int lanp_ = 0;
};

}  // namespace

TEST_F(HostNetworkNetnsTest, LinksAndAddresses)
{
    // Declared at the top so that the device stays open until the test ends. Where the tun control
    // device is missing it stays null and the tun checks are left out.
    std::unique_ptr<tun::TunDevice> device;
    if (tun::tunControlDeviceExists()) {
        device = tun::makeKernelDevice();
        ASSERT_TRUE(device->open("rytun0").ok());
    }
    std::vector<LinkRow> rows;
    ASSERT_TRUE(HostNetwork::host().links(rows).ok());

    const LinkRow* lo = findLink(rows, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->type, 772);
    const LinkRow* lan = findLink(rows, "lan0");
    ASSERT_NE(lan, nullptr);
    EXPECT_EQ(lan->type, 1);
    EXPECT_EQ(lan->kind, "veth");
    EXPECT_EQ(lan->alias, "Office LAN");
    EXPECT_EQ(lan->mac.size(), 6u);
    EXPECT_EQ(HostNetwork::host().interfaceName(lan0_), "lan0");
    // No link has this index; the answer is an empty name.
    EXPECT_EQ(HostNetwork::host().interfaceName(100000), "");
    if (device) {
        const LinkRow* tunRow = findLink(rows, "rytun0");
        ASSERT_NE(tunRow, nullptr);
        EXPECT_EQ(tunRow->type, 65534);
        EXPECT_EQ(tunRow->kind, "tun");
        EXPECT_EQ(tunRow->tunMode, TunMode::Tun);
        EXPECT_TRUE(tunRow->mac.empty());
    }

    std::vector<AddressRow> addresses;
    ASSERT_TRUE(HostNetwork::host().ipv4Addresses(addresses).ok());
    // The loop alone would pass on an empty list, so the flag demands that the address of lan0 was
    // met.
    bool seen = false;
    for (const AddressRow& row : addresses) {
        if (row.index == lan0_) {
            EXPECT_EQ(row.localText, "198.18.1.2");
            EXPECT_EQ(row.prefixLength, 24);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(HostNetwork::host().isWireless(lan0_, "lan0"));
}

TEST_F(HostNetworkNetnsTest, DefaultRouteByMetricAndExclusion)
{
    // Having no default route is a successful answer with found left false, not an error.
    DefaultRoute route;
    ASSERT_TRUE(HostNetwork::host().defaultRoute(0, route).ok());
    EXPECT_FALSE(route.found);

    // The route with the higher metric is added first, so taking the first one found would give
    // the wrong answer.
    ASSERT_TRUE(ip({"route", "add", "default", "via", "198.18.1.1", "dev", "lan0", "metric", "20"}));
    ASSERT_TRUE(ip({"route", "add", "default", "via", "198.18.3.1", "dev", "lanp", "metric", "10"}));
    ASSERT_TRUE(HostNetwork::host().defaultRoute(0, route).ok());
    EXPECT_TRUE(route.found);
    EXPECT_EQ(route.gateway, "198.18.3.1");
    EXPECT_EQ(route.index, lanp_);
    EXPECT_EQ(route.name, "lanp");

    // With lanp excluded by its index, the route with metric 20 is what remains. The 0 passed
    // above excludes nothing, as link indexes start at 1.
    ASSERT_TRUE(HostNetwork::host().defaultRoute(lanp_, route).ok());
    EXPECT_TRUE(route.found);
    EXPECT_EQ(route.gateway, "198.18.1.1");
    EXPECT_EQ(route.name, "lan0");
}

TEST_F(HostNetworkNetnsTest, NeighboursWithStateAndAddress)
{
    ASSERT_TRUE(ip({"neigh", "add", "198.18.2.7", "lladdr", "02:00:00:00:00:07", "dev", "lan0", "nud", "permanent"}));
    ASSERT_TRUE(ip({"neigh", "add", "198.18.1.8", "lladdr", "02:00:00:00:00:08", "dev", "lan0", "nud", "stale"}));
    std::vector<NeighbourRow> rows;
    ASSERT_TRUE(HostNetwork::host().ipv4Neighbours(rows).ok());
    // Counts only the two entries added above, because the kernel may list others of its own.
    int seen = 0;
    for (const NeighbourRow& row : rows) {
        if (row.addressText == "198.18.2.7") {
            EXPECT_EQ(row.index, lan0_);
            // The state is the kernel's raw value: 0x80 for the permanent entry, 0x04 for the
            // stale one below.
            EXPECT_EQ(row.state, 0x80);
            EXPECT_EQ(row.mac, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 7}));
            ++seen;
        } else if (row.addressText == "198.18.1.8") {
            EXPECT_EQ(row.state, 0x04);
            EXPECT_EQ(row.mac, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 8}));
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
}

TEST_F(HostNetworkNetnsTest, ForwardingIsPerInterface)
{
    const std::string ipForward = "/proc/sys/net/ipv4/ip_forward";
    ASSERT_EQ(readHostNetworkFile(ipForward), "0");
    // Starts with the opposite of the expected answer, so a read that leaves it unset is noticed.
    bool enabled = true;
    ASSERT_TRUE(HostNetwork::host().readForwarding(lan0_, enabled).ok());
    EXPECT_FALSE(enabled);

    ASSERT_TRUE(HostNetwork::host().writeForwarding(lan0_, true).ok());
    ASSERT_TRUE(HostNetwork::host().readForwarding(lan0_, enabled).ok());
    EXPECT_TRUE(enabled);
    // The switch must reach lan0 alone. Writing the global ip_forward instead would change every
    // interface, which the two checks below would show.
    EXPECT_EQ(readHostNetworkFile("/proc/sys/net/ipv4/conf/lan0/forwarding"), "1");
    EXPECT_EQ(readHostNetworkFile("/proc/sys/net/ipv4/conf/lanp/forwarding"), "0");
    EXPECT_EQ(readHostNetworkFile(ipForward), "0");

    ASSERT_TRUE(HostNetwork::host().writeForwarding(lan0_, false).ok());
    ASSERT_TRUE(HostNetwork::host().readForwarding(lan0_, enabled).ok());
    EXPECT_FALSE(enabled);
    EXPECT_EQ(readHostNetworkFile(ipForward), "0");

    // An index that no link has is reported as an error for reading and writing alike, not as
    // forwarding being off.
    EXPECT_EQ(HostNetwork::host().readForwarding(100000, enabled).errorNumber, 2);
    EXPECT_EQ(HostNetwork::host().writeForwarding(100000, true).errorNumber, 2);
}

TEST_F(HostNetworkNetnsTest, ResolverIsNotAvailableInATestNamespace)
{
    // Needs only the fixture's namespace check, not the links it makes.
    EXPECT_FALSE(HostNetwork::host().resolverAvailable());
}
