// The gateway inventory read from real rtnetlink, in the network namespace
// ry_netns_run made for this suite: lo, a TUN, a veth pair with an alias, a
// bridge LAN with an address and two neighbour entries. The case removes the
// links it made.
#include "client/agent/GatewayInventory.h"

#include "core/io/RyTun.h"
#include "core/platform/netcfg/HostNetwork.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "core/types/RyJsonDocument.h"
#include "mesh/wire/SiteRoute.h"
#include "support/loop/LoopFixture.h"
#include "support/netns/NetnsTestGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace proc = ry::plat::proc;

namespace {

// Reports a failed command with its output and leaves it to the caller's ASSERT_TRUE to stop the
// case.
bool ip(const std::vector<std::string>& arguments)
{
    const proc::CommandResult r = proc::CommandRunner::host().run("ip", arguments);
    EXPECT_TRUE(r.succeeded()) << "ip failed: " << r.output;
    return r.succeeded();
}

bool strictMode()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

// Returns the first entry with this name. If there is none, the failure message carries the whole
// inventory, and the empty object lets the test go on.
RyJsonObject entryNamed(const RyJsonObject& body, const std::string& name)
{
    for (const RyJsonValue& value : body.at("interfaces").toArray()) {
        if (value.toObject().at("name").toString() == RyString(name))
            return value.toObject();
    }
    ADD_FAILURE() << "no interface " << name << " in " << RyJsonDocument(body).toJson(0).toStdString();
    return RyJsonObject();
}

// Links this case makes, removed whatever way it ends.
struct MadeLinks {
    ~MadeLinks()
    {
        // gwv1 has no entry of its own because it disappears with gwv0, the other end of its veth
        // pair. Results are ignored, so a link that was not made yet does no harm.
        for (const char* name : {"gwbr0", "gwv0"})
            proc::CommandRunner::host().run("ip", {"link", "del", name});
    }
};

// The bridge has carrier only once its port is forwarding.
bool bridgeUp(const std::string& name)
{
    std::vector<ry::plat::netcfg::LinkRow> rows;
    // The steady clock keeps the 30 second limit independent of changes to the system time. A
    // failed read of the links is retried until then.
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

TEST(GatewayInventoryNetnsTest, RealLinksAddressesAndNeighbours)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    if (!ry::plat::tun::tunControlDeviceExists()) {
        if (strictMode())
            FAIL() << "needs a TUN control device";
        GTEST_SKIP() << "needs a TUN control device";
    }
    // Stands before the first link is created, so a failed ASSERT in the setup still removes what
    // was made.
    MadeLinks cleanup;
    ASSERT_TRUE(ip({"link", "add", "gwv0", "type", "veth", "peer", "name", "gwv1"}));
    ASSERT_TRUE(ip({"link", "set", "gwv0", "alias", "lan side"}));
    ASSERT_TRUE(ip({"link", "add", "gwbr0", "type", "bridge"}));
    // Only gwv1 joins the bridge. gwv0 stays outside as a plain veth, which gives the inventory
    // one link of each kind to tell apart.
    ASSERT_TRUE(ip({"link", "set", "gwv1", "master", "gwbr0"}));
    ASSERT_TRUE(ip({"addr", "add", "198.18.5.1/24", "dev", "gwbr0"}));
    // Both veth ends must be up before either has carrier, and the bridge depends on its port gwv1
    // for the same.
    for (const char* name : {"gwv0", "gwv1", "gwbr0"})
        ASSERT_TRUE(ip({"link", "set", name, "up"}));
    ASSERT_TRUE(bridgeUp("gwbr0"));
    ASSERT_TRUE(ip({"neigh", "add", "198.18.5.7", "lladdr", "02:00:00:00:00:07", "dev", "gwbr0", "nud", "permanent"}));
    // A second state beside permanent shows that stale neighbours are listed too, with their own
    // state passed through.
    ASSERT_TRUE(ip({"neigh", "add", "198.18.5.8", "lladdr", "02:00:00:00:00:08", "dev", "gwbr0", "nud", "stale"}));
    // Inside the route but on another link: never a LAN node of it.
    ASSERT_TRUE(ip({"neigh", "add", "198.18.5.9", "lladdr", "02:00:00:00:00:09", "dev", "gwv0", "nud", "permanent"}));

    SiteRoute lan;
    // parseCidr supplies the network, while the id and the interface are filled in by hand. All
    // three matter below: neighbours are matched by address and link, and each node found carries
    // the id.
    ASSERT_TRUE(SiteRoute::parseCidr("198.18.5.0/24", lan));
    lan.id = "r1";
    lan.interfaceName = "gwbr0";

    ry::test::runInLoop([&] {
        RyTun tun;
        ASSERT_TRUE(tun.open("RyGwTun", "198.18.4.1", 24));
        GatewayInventory inventory(ry::plat::netcfg::HostNetwork::host());
        const RyJsonObject body = inventory.build({lan}, "linux", "9.9.9", 1234);
        SCOPED_TRACE(RyJsonDocument(body).toJson(0).toStdString());
        // An empty error list shows that no read was reported as failed, so an entry missing below
        // cannot be put down to a reported read error.
        EXPECT_TRUE(body.at("errors").toArray().isEmpty());

        const RyJsonObject lo = entryNamed(body, "lo");
        EXPECT_EQ(lo.at("type").toString(), "loopback");
        // Loopback is expected with an empty mac text, not one made of zeros.
        EXPECT_EQ(lo.at("mac").toString(), "");
        EXPECT_EQ(lo.at("state").toString(), "up");
        EXPECT_FALSE(lo.at("gatewayCandidate").toBool());

        // The name is asked from the device instead of repeating the one passed to open, so the
        // lookup follows the name it really has.
        const RyJsonObject tunEntry = entryNamed(body, tun.interfaceName().toStdString());
        EXPECT_EQ(tunEntry.at("type").toString(), "tun");
        EXPECT_EQ(tunEntry.at("mac").toString(), "");
        EXPECT_TRUE(tunEntry.at("virtual").toBool());
        EXPECT_FALSE(tunEntry.at("gatewayCandidate").toBool());
        ASSERT_EQ(tunEntry.at("addresses").toArray().size(), 1u);
        EXPECT_EQ(tunEntry.at("addresses").toArray().at(0).toObject().at("cidr").toString(), "198.18.4.0/24");

        const RyJsonObject veth = entryNamed(body, "gwv0");
        // The alias set with ip becomes the display name, while the lookup still goes by the link
        // name.
        EXPECT_EQ(veth.at("displayName").toString(), "lan side");
        EXPECT_EQ(veth.at("type").toString(), "ethernet");
        EXPECT_TRUE(veth.at("virtual").toBool());
        // Its type is ethernet, just like the bridge below, yet it is no candidate. The type alone
        // therefore does not decide this; the two differ in the virtual flag.
        EXPECT_FALSE(veth.at("gatewayCandidate").toBool());
        // The kernel picks the address, so only its form can be checked: six pairs of hex digits
        // and five colons make 17 characters.
        EXPECT_EQ(veth.at("mac").toString().size(), 17u);

        const RyJsonObject bridge = entryNamed(body, "gwbr0");
        EXPECT_EQ(bridge.at("type").toString(), "ethernet");
        EXPECT_EQ(bridge.at("state").toString(), "up");
        // The bridge made here is expected with both the virtual and the bridge flag false, and it
        // counts as a gateway candidate. A change to how links are classified will show up here
        // first.
        EXPECT_FALSE(bridge.at("virtual").toBool());
        EXPECT_FALSE(bridge.at("bridge").toBool());
        EXPECT_TRUE(bridge.at("gatewayCandidate").toBool());
        ASSERT_EQ(bridge.at("addresses").toArray().size(), 1u);
        const RyJsonObject address = bridge.at("addresses").toArray().at(0).toObject();
        EXPECT_EQ(address.at("address").toString(), "198.18.5.1");
        EXPECT_EQ(address.at("prefix").toLongLong(), 24);
        EXPECT_EQ(address.at("cidr").toString(), "198.18.5.0/24");

        std::vector<std::string> nodes;
        for (const RyJsonValue& value : body.at("lanNodes").toArray()) {
            const RyJsonObject node = value.toObject();
            // Each node becomes one line of ip, mac, state and route id, so a single comparison
            // covers the fields and the number of nodes.
            nodes.push_back(node.at("ip").toString().toStdString() + " " + node.at("mac").toString().toStdString() +
                            " " + node.at("state").toString().toStdString() + " " +
                            node.at("routeId").toString().toStdString());
        }
        // Sorting makes the comparison independent of the order in which the neighbours are
        // listed.
        std::sort(nodes.begin(), nodes.end());
        EXPECT_EQ(nodes, (std::vector<std::string>{"198.18.5.7 02:00:00:00:00:07 permanent r1",
                                                   "198.18.5.8 02:00:00:00:00:08 stale r1"}));
        // Closed while the loop is still running, before the object goes out of scope.
        tun.close();
    });
}

}  // namespace
