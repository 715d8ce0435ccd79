// The gateway inventory over a scripted host network: how each kind of link
// is classified, which links may serve as a site LAN, the LAN neighbours
// found inside the device's gateway routes, and what a failed dump leaves.
#include "client/agent/GatewayInventory.h"

#include "core/platform/fake/netcfg/FakeHostNetwork.h"
#include "core/types/RyJsonDocument.h"
#include "mesh/wire/Ipv4Text.h"
#include "mesh/wire/SiteRoute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ry::plat::netcfg::FakeHostNetwork;
using ry::plat::netcfg::LinkRow;
using ry::plat::netcfg::NeighbourRow;
using ry::plat::netcfg::TunMode;

namespace {

// Seconds, not milliseconds. The value comes back as collectedAt and as the lastSeenAt of each LAN
// node, so the literal 1700000123 in NodeEntryInFull has to change with it.
constexpr std::int64_t kNow = 1'700'000'123;
constexpr std::uint16_t kEther = 1;
constexpr std::uint16_t kLoopback = 772;
constexpr std::uint16_t kNone = 65534;
// Both bits matter once operState is 0: StateFollowsOperStateAndFlags expects 0x41 to read as up,
// but 0x01 or 0x40 alone as down.
constexpr std::uint32_t kUpRunning = 0x1 | 0x40;
constexpr std::uint8_t kOperUp = 6;

// Letters and zero bytes are mixed on purpose: the expected text "02:ab:00:00:10:ff" then pins
// lower case as well as two digits for each byte.
const std::vector<std::uint8_t> kMac{0x02, 0xAB, 0x00, 0x00, 0x10, 0xFF};

// The id and the interface name are stored exactly as given, so a test can pass " lan0x " and see
// whether the inventory trims it. A bad CIDR marks the test as failed but does not stop it.
SiteRoute route(const std::string& cidr, const std::string& interfaceName, const std::string& id = "r1")
{
    SiteRoute r;
    EXPECT_TRUE(SiteRoute::parseCidr(RyString(cidr), r)) << cidr;
    r.id = RyString(id);
    r.interfaceName = RyString(interfaceName);
    return r;
}

// The check is an EXPECT because a gtest ASSERT can only be used in a function returning void. The
// same holds for the other helpers here that return a value.
std::uint32_t address(const char* text)
{
    std::uint32_t value = 0;
    EXPECT_TRUE(halvo::parseIpv4(RyString(text), value)) << text;
    return value;
}

// A link that is up with an Ethernet address, of `kind`.
LinkRow& etherLink(FakeHostNetwork& net, const std::string& name, const std::string& ipv4 = "10.1.2.3",
                   const std::string& kind = {}, const std::string& alias = {})
{
    const int index = net.addLink(name, alias, ipv4, 24);
    // Link indexes start at 1, hence the minus one. The reference points into the network's own
    // row list, so callers finish changing a link before they add the next one, which may move the
    // rows.
    LinkRow& link = net.linkRows.at(static_cast<std::size_t>(index - 1));
    link.type = kEther;
    link.flags = kUpRunning;
    link.operState = kOperUp;
    link.mac = kMac;
    link.kind = kind;
    return link;
}

// On a wrong count the whole body is printed, which shows what was reported instead. An empty list
// yields an empty object, so nothing is read past its end.
RyJsonObject onlyInterface(const RyJsonObject& body)
{
    const RyJsonArray list = body.at("interfaces").toArray();
    EXPECT_EQ(list.size(), 1u) << RyJsonDocument(body).toJson(0).toStdString();
    return list.isEmpty() ? RyJsonObject() : list.at(0).toObject();
}

// Each call makes a new inventory, so nothing carries over from one build to the next except what
// the fake network itself holds, such as its read counter. Platform, version and time are passed
// in, which keeps the body the same on each run.
RyJsonObject build(FakeHostNetwork& net, const std::vector<SiteRoute>& routes = {})
{
    GatewayInventory inventory(net);
    return inventory.build(routes, "linux", "1.2.3", kNow);
}

// Plain strings let the error list be compared with a table row in one step and be printed in full
// on a mismatch.
std::vector<std::string> texts(const RyJsonArray& array)
{
    std::vector<std::string> out;
    for (const RyJsonValue& value : array)
        out.push_back(value.toString().toStdString());
    return out;
}

TEST(GatewayInventoryTest, BodyHasTheFixedMembersAndAnEthernetEntryInFull)
{
    FakeHostNetwork net;
    etherLink(net, "eth0");
    const RyJsonObject body = build(net);
    EXPECT_TRUE(body.at("gatewayCapable").toBool());
    EXPECT_EQ(body.at("platform").toString(), "linux");
    EXPECT_EQ(body.at("agentVersion").toString(), "1.2.3");
    EXPECT_EQ(body.at("collectedAt").toLongLong(), kNow);
    EXPECT_TRUE(body.at("lanNodes").toArray().isEmpty());
    EXPECT_TRUE(body.at("errors").toArray().isEmpty());
    EXPECT_EQ(RyJsonDocument(onlyInterface(body)).toJson(0).toStdString(),
              RyJsonDocument(RyJsonDocument::fromJson(
                                 R"({"addresses":[{"address":"10.1.2.3","cidr":"10.1.2.0/24","family":"ipv4","prefix":24}],)"
                                 R"("bridge":false,"displayName":"eth0","ethernet":true,"gatewayCandidate":true,)"
                                 R"("loopback":false,"mac":"02:ab:00:00:10:ff","name":"eth0","pointToPoint":false,)"
                                 R"("state":"up","type":"ethernet","virtual":false,"wifi":false})")
                                 .object())
                  .toJson(0)
                  .toStdString());
}

// One link per row: how it is classified and whether it may be offered.
TEST(GatewayInventoryTest, LinkTable)
{
    // `type` replaces the Ethernet hardware type that etherLink sets, while `extraFlags` is added
    // to the flags it sets. The kind, name and alias go in unchanged.
    struct Row {
        const char* what;
        std::string name;
        std::string kind;
        std::string alias;
        std::uint16_t type;
        std::uint32_t extraFlags;
        const char* expectedType;
        bool expectedVirtual;
        bool expectedCandidate;
    };
    // The type and the virtual mark are decided separately. The kind "tun" gives tun or tap
    // depending on the hardware type, and a point-to-point link of no kind reads as tap without
    // being virtual. br0 and docker0 are both of kind bridge, so only the name prefix makes the
    // second one virtual. A virtual Ethernet link keeps its type but loses its candidacy, while
    // can0, of unknown type, remains a candidate.
    const std::vector<Row> rows = {
        {"plain ethernet", "eth0", "", "", kEther, 0, "ethernet", false, true},
        {"plain bridge", "br0", "bridge", "", kEther, 0, "ethernet", false, true},
        {"TUN", "tun7", "tun", "", kNone, 0x10, "tun", true, false},
        {"TAP", "tap3", "tun", "", kEther, 0, "tap", true, false},
        {"PPP link", "ppp0", "", "", 512, 0x10, "tap", false, false},
        {"point-to-point ethernet", "wg9", "", "", kEther, 0x10, "tap", false, false},
        {"alias with RyVPN", "eth1", "", "my rYvPn link", kEther, 0, "ethernet", true, false},
        {"alias with HALVO", "eth2", "", "HALVO uplink", kEther, 0, "ethernet", true, false},
        {"veth kind", "lan0", "veth", "", kEther, 0, "ethernet", true, false},
        {"dummy kind", "d0", "dummy", "", kEther, 0, "ethernet", true, false},
        {"macvlan kind", "mv0", "macvlan", "", kEther, 0, "ethernet", true, false},
        {"ipvlan kind", "iv0", "ipvlan", "", kEther, 0, "ethernet", true, false},
        {"vrf kind", "blue", "vrf", "", kEther, 0, "ethernet", true, false},
        {"vxlan kind", "vx0", "vxlan", "", kEther, 0, "ethernet", true, false},
        {"geneve kind", "gn0", "geneve", "", kEther, 0, "ethernet", true, false},
        {"gretap kind", "gt0", "gretap", "", kEther, 0, "ethernet", true, false},
        {"docker prefix", "docker0", "bridge", "", kEther, 0, "ethernet", true, false},
        {"virbr prefix", "virbr0", "bridge", "", kEther, 0, "ethernet", true, false},
        {"veth prefix", "veth1a2b", "", "", kEther, 0, "ethernet", true, false},
        {"br- prefix", "br-5f3c", "bridge", "", kEther, 0, "ethernet", true, false},
        {"unknown hardware", "can0", "", "", 280, 0, "unknown", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh network for each row keeps the list at one link, as onlyInterface demands.
        FakeHostNetwork net;
        LinkRow& link = etherLink(net, row.name, "10.1.2.3", row.kind, row.alias);
        link.type = row.type;
        // The operState from etherLink stays at up for each row, so a refused candidate is refused
        // for its classification and not for its state.
        link.flags |= row.extraFlags;
        const RyJsonObject entry = onlyInterface(build(net));
        EXPECT_EQ(entry.at("type").toString(), row.expectedType);
        EXPECT_EQ(entry.at("virtual").toBool(), row.expectedVirtual);
        EXPECT_EQ(entry.at("gatewayCandidate").toBool(), row.expectedCandidate);
        // This holds for the rows of kind bridge too: they are reported as ethernet, and br0 may
        // even be offered as a candidate.
        EXPECT_FALSE(entry.at("bridge").toBool());
    }
}

// The two links lose their MAC for different reasons. The loopback link has six zero bytes, while
// the tunnel still carries kMac from etherLink and must report none because of what it is, not
// because of its bytes.
TEST(GatewayInventoryTest, LoopbackHasNoMacAndTunNoMacEither)
{
    FakeHostNetwork net;
    LinkRow& lo = etherLink(net, "lo", "127.0.0.1");
    lo.type = kLoopback;
    lo.operState = 0;  // lo reports UNKNOWN
    lo.mac = std::vector<std::uint8_t>(6, 0);
    LinkRow& tun = etherLink(net, "RyVPN", "198.18.0.1");
    tun.type = kNone;
    tun.kind = "tun";
    tun.tunMode = TunMode::Tun;
    tun.operState = 0;
    // Added to the flags rather than assigned, as the up and running bits have to survive: with
    // operState 0 they alone decide the state.
    tun.flags |= 0x10;
    const RyJsonArray list = build(net).at("interfaces").toArray();
    ASSERT_EQ(list.size(), 2u);
    const RyJsonObject loEntry = list.at(0).toObject();
    EXPECT_EQ(loEntry.at("type").toString(), "loopback");
    EXPECT_TRUE(loEntry.at("loopback").toBool());
    EXPECT_EQ(loEntry.at("mac").toString(), "");
    // An operState of 0 settles nothing, so the flags decide, and etherLink set both of the bits
    // needed.
    EXPECT_EQ(loEntry.at("state").toString(), "up");
    EXPECT_FALSE(loEntry.at("gatewayCandidate").toBool());
    const RyJsonObject tunEntry = list.at(1).toObject();
    EXPECT_EQ(tunEntry.at("type").toString(), "tun");
    EXPECT_EQ(tunEntry.at("mac").toString(), "");
    EXPECT_EQ(tunEntry.at("state").toString(), "up");
    EXPECT_TRUE(tunEntry.at("virtual").toBool());
    EXPECT_FALSE(tunEntry.at("gatewayCandidate").toBool());
}

TEST(GatewayInventoryTest, StateFollowsOperStateAndFlags)
{
    struct Row {
        std::uint8_t operState;
        std::uint32_t flags;
        const char* expected;
    };
    // An operState of 6 is up even with no flags at all. With 0 the flags decide, and both bits
    // are needed: 0x41 is 0x01 and 0x40 together. With 2 or 5 the link is down although both bits
    // are set.
    const std::vector<Row> rows = {
        {6, 0, "up"}, {0, 0x41, "up"}, {0, 0x01, "down"}, {0, 0x40, "down"}, {2, 0x41, "down"}, {5, 0x41, "down"}};
    for (const Row& row : rows) {
        FakeHostNetwork net;
        LinkRow& link = etherLink(net, "eth0");
        link.operState = row.operState;
        link.flags = row.flags;
        const RyJsonObject entry = onlyInterface(build(net));
        EXPECT_EQ(entry.at("state").toString(), row.expected) << int(row.operState) << " " << row.flags;
        // The link is otherwise a fit Ethernet link with an address, so its candidacy has to
        // follow its state exactly.
        EXPECT_EQ(entry.at("gatewayCandidate").toBool(), std::string(row.expected) == "up");
    }
}

TEST(GatewayInventoryTest, WirelessProbeMakesWifi)
{
    FakeHostNetwork net;
    const LinkRow& link = etherLink(net, "wlan0");
    // The hardware type is still Ethernet, so being listed here is all that sets the link apart.
    // Wifi then takes the place of ethernet in the entry instead of adding to it, and the link
    // remains a candidate.
    net.wirelessIndexes = {link.index};
    const RyJsonObject entry = onlyInterface(build(net));
    EXPECT_EQ(entry.at("type").toString(), "wifi");
    EXPECT_TRUE(entry.at("wifi").toBool());
    EXPECT_FALSE(entry.at("ethernet").toBool());
    EXPECT_TRUE(entry.at("gatewayCandidate").toBool());
}

TEST(GatewayInventoryTest, UpEthernetWithoutIpv4IsNoCandidate)
{
    FakeHostNetwork net;
    // Everything else about the link is as in the full Ethernet entry, so the missing address
    // alone costs it the candidacy.
    etherLink(net, "eth0", "");
    const RyJsonObject entry = onlyInterface(build(net));
    EXPECT_TRUE(entry.at("addresses").toArray().isEmpty());
    EXPECT_FALSE(entry.at("gatewayCandidate").toBool());
}

// Three address rows go in and two come out: a prefix of 33 is impossible for IPv4 and drops its
// row, while 0 is valid and stays.
TEST(GatewayInventoryTest, AddressesKeepOrderIgnoreBadPrefixAndWriteTheNetwork)
{
    FakeHostNetwork net;
    const LinkRow& link = etherLink(net, "eth0", "10.1.2.3", {}, {});
    ry::plat::netcfg::AddressRow bad;
    bad.index = link.index;
    bad.local = address("10.9.9.9");
    bad.localText = "10.9.9.9";
    bad.prefixLength = 33;
    net.addressRows.push_back(bad);
    ry::plat::netcfg::AddressRow second = bad;
    second.local = address("192.168.7.200");
    second.prefixLength = 0;
    net.addressRows.push_back(second);
    const RyJsonArray list = onlyInterface(build(net)).at("addresses").toArray();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(0).toObject().at("cidr").toString(), "10.1.2.0/24");
    EXPECT_EQ(list.at(1).toObject().at("address").toString(), "192.168.7.200");
    // Prefix 0 is the edge of the mask arithmetic: shifting a 32-bit value by 32 is undefined in
    // C++, so the all-zero mask needs a case of its own.
    EXPECT_EQ(list.at(1).toObject().at("cidr").toString(), "0.0.0.0/0");
    EXPECT_EQ(GatewayInventory::ipv4CidrText(address("10.1.2.3"), 33), "");
    EXPECT_EQ(GatewayInventory::ipv4CidrText(address("10.1.2.255"), 32), "10.1.2.255/32");
    EXPECT_EQ(GatewayInventory::ipv4CidrText(address("172.16.255.1"), 12), "172.16.0.0/12");
}

TEST(GatewayInventoryTest, InvalidUtf8AliasStillGivesValidJson)
{
    FakeHostNetwork net;
    // The bytes 0xFF and 0xFE can occur nowhere in valid UTF-8. The blank after them also ends the
    // second hex escape, which would otherwise swallow a following hex digit.
    etherLink(net, "eth0", "10.1.2.3", {}, std::string("lan\xff\xfe side"));
    const RyJsonObject body = build(net);
    const RyString text = RyJsonDocument(body).toJson(0);
    RyString error;
    const RyJsonDocument parsed = RyJsonDocument::fromJson(text, error, RyString());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const RyString display = onlyInterface(parsed.object()).at("displayName").toString();
    // EF BF BD is the replacement character U+FFFD in UTF-8. Only the first one after "lan" and
    // the intact tail are checked, so the number of replacement characters is left open.
    EXPECT_NE(display.toStdString().find("lan\xEF\xBF\xBD"), std::string::npos) << display.toStdString();
    EXPECT_NE(display.toStdString().find(" side"), std::string::npos);
}

// The blank link is set up so that everything but its name would fit: the neighbour sits on its
// index, the address lies in the route, and the route names the same two blanks.
TEST(GatewayInventoryTest, NamelessLinkIsSkippedAndNeverMapped)
{
    FakeHostNetwork net;
    etherLink(net, "  ", "10.1.2.3");  // no name, empty alias
    etherLink(net, "eth1", "10.1.3.1");
    NeighbourRow row;
    row.index = 1;  // the nameless link
    row.address = address("10.1.2.9");
    row.mac = kMac;
    row.state = 0x80;
    net.neighbourRows.push_back(row);
    // A route naming the blank interface must not find the skipped link.
    const RyJsonObject body = build(net, {route("10.1.2.0/24", "  ")});
    const RyJsonArray list = body.at("interfaces").toArray();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0).toObject().at("name").toString(), "eth1");
    EXPECT_TRUE(body.at("lanNodes").toArray().isEmpty());

    // Next the skipped link goes straight into interfaceEntry, which has to return false and leave
    // the name map untouched. Without a name in that map, no route can lead to index 1.
    GatewayInventory inventory(net);
    GatewayInventory::NameToIndex names;
    RyJsonObject entry;
    EXPECT_FALSE(inventory.interfaceEntry(net.linkRows.at(0), net.addressRows, names, entry));
    EXPECT_TRUE(names.empty());
}

TEST(GatewayInventoryTest, NameMapIsTrimmedExactAndTheLaterLinkWins)
{
    FakeHostNetwork net;
    etherLink(net, "lan", "10.1.2.1");
    etherLink(net, "eth5", "10.1.2.2", {}, " lan ");  // its alias takes the name over
    GatewayInventory inventory(net);
    GatewayInventory::NameToIndex names;
    // The order of the links matters. The first one maps "lan" to 1, then the second adds "eth5"
    // and its trimmed alias "lan", both as 2, which overwrites the 1.
    for (const LinkRow& link : net.linkRows) {
        RyJsonObject entry;
        ASSERT_TRUE(inventory.interfaceEntry(link, net.addressRows, names, entry));
    }
    EXPECT_EQ(names.at("lan"), 2);
    EXPECT_EQ(names.at("eth5"), 2);
    EXPECT_EQ(names.count("LAN"), 0u);
    const std::vector<SiteRoute> routes = {route("10.1.2.0/24", "LAN"), route("10.1.2.0/24", " lan ", "r2")};
    const SiteRoute* found = GatewayInventory::findGatewayRouteForNeighbor(routes, address("10.1.2.9"), 2, names);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, "r2");
}

TEST(GatewayInventoryTest, FailedDumpsAddTheirTextAndTheRestIsReported)
{
    struct Row {
        const char* what;
        int linksError;
        bool linksAtRequest;
        int addressesError;
        int neighboursError;
        std::vector<std::string> errors;
        std::size_t interfaces;
        std::size_t lanNodes;
    };
    // A links error has one text when the request fails and another when the reply does. A failed
    // address dump gives the same text as a failed link reply and drops the interfaces too,
    // although the links were read. The neighbour table is still read after a links failure, so
    // both texts can appear, the collect text first. Without links no name is mapped, so a good
    // neighbour dump still gives no node.
    const std::vector<Row> rows = {
        {"link request", 5, true, 0, 0, {GatewayInventory::kSizeErrorText}, 0, 0},
        {"link reply", 71, false, 0, 0, {GatewayInventory::kCollectErrorText}, 0, 0},
        {"address reply", 0, false, 71, 0, {GatewayInventory::kCollectErrorText}, 0, 0},
        {"neighbour dump", 0, false, 0, 5, {GatewayInventory::kNeighborErrorText}, 1, 0},
        {"links and neighbours", 71, false, 0, 5,
         {GatewayInventory::kCollectErrorText, GatewayInventory::kNeighborErrorText}, 0, 0},
        {"nothing", 0, false, 0, 0, {}, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeHostNetwork net;
        const LinkRow& link = etherLink(net, "lan0x", "10.1.2.1");
        NeighbourRow neighbour;
        neighbour.index = link.index;
        neighbour.address = address("10.1.2.50");
        neighbour.state = 0x02;
        // This neighbour is fit to be reported, as the last row of the table proves with one node.
        // A count of 0 in the other rows is therefore the work of the failure.
        net.neighbourRows.push_back(neighbour);
        net.linksError = row.linksError;
        net.linksErrorAtRequest = row.linksAtRequest;
        net.addressesError = row.addressesError;
        net.neighboursError = row.neighboursError;
        // The route is needed for the neighbour rows of the table: without any route the neighbour
        // dump is not even tried, and its error would not show.
        const RyJsonObject body = build(net, {route("10.1.2.0/24", "lan0x")});
        EXPECT_EQ(texts(body.at("errors").toArray()), row.errors);
        EXPECT_EQ(body.at("interfaces").toArray().size(), row.interfaces);
        EXPECT_EQ(body.at("lanNodes").toArray().size(), row.lanNodes);
        EXPECT_EQ(body.at("platform").toString(), "linux");
    }
}

// ---- LAN nodes ------------------------------------------------------------------

class GatewayInventoryLanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lan_ = etherLink(net_, "lan0x", "10.1.2.1").index;
        other_ = etherLink(net_, "eth9", "10.7.0.1").index;
    }
    // The defaults give a complete neighbour, with the state 0x80 that is reported as "permanent".
    // Rows are reported in the order in which they are added here.
    void neighbour(int index, const char* ip, std::uint16_t state = 0x80,
                   std::vector<std::uint8_t> mac = {0x02, 0, 0, 0, 0, 0x07})
    {
        NeighbourRow row;
        row.index = index;
        row.address = address(ip);
        row.addressText = ip;
        row.mac = std::move(mac);
        row.state = state;
        net_.neighbourRows.push_back(row);
    }
    RyJsonArray lanNodes(const std::vector<SiteRoute>& routes)
    {
        return build(net_, routes).at("lanNodes").toArray();
    }

    FakeHostNetwork net_;
    int lan_ = 0;
    int other_ = 0;
};

// The second call, with a route, reports the same row, so the empty first result is not due to an
// unfit neighbour. The counter sits in the network and therefore runs on across both calls.
TEST_F(GatewayInventoryLanTest, WithoutGatewayRoutesTheTableIsNotRead)
{
    neighbour(lan_, "10.1.2.7");
    EXPECT_TRUE(lanNodes({}).isEmpty());
    EXPECT_EQ(net_.neighbourReads, 0);
    EXPECT_EQ(lanNodes({route("10.1.2.0/24", "lan0x")}).size(), 1u);
    EXPECT_EQ(net_.neighbourReads, 1);
}

TEST_F(GatewayInventoryLanTest, NodeEntryInFull)
{
    neighbour(lan_, "10.1.2.7");
    // The blanks around the interface name and the route id must be gone in the entry, and the
    // name still has to match the link. The cidr is that of the route, and the time is the one
    // given to build.
    const RyJsonArray nodes = lanNodes({route("10.1.2.0/24", " lan0x ", " r1 ")});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(RyJsonDocument(nodes.at(0).toObject()).toJson(0).toStdString(),
              RyJsonDocument(RyJsonDocument::fromJson(
                                 R"({"cidr":"10.1.2.0/24","hostname":"","interfaceName":"lan0x","ip":"10.1.2.7",)"
                                 R"("lastSeenAt":1700000123,"mac":"02:00:00:00:00:07","routeId":"r1",)"
                                 R"("source":"neighbor","state":"permanent"})")
                                 .object())
                  .toJson(0)
                  .toStdString());
}

// Each of the first two rows fails exactly one of the two conditions, so a node needs both: an
// address inside the route and the interface that the route names.
TEST_F(GatewayInventoryLanTest, RowsOutsideTheRouteOrOnAnotherInterfaceAreSkipped)
{
    neighbour(other_, "10.1.2.8");   // inside the route, wrong interface
    neighbour(lan_, "10.1.3.8");     // right interface, outside the route
    neighbour(lan_, "10.1.2.9");
    const RyJsonArray nodes = lanNodes({route("10.1.2.0/24", "lan0x")});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes.at(0).toObject().at("ip").toString(), "10.1.2.9");
}

TEST_F(GatewayInventoryLanTest, SameAddressOnTwoInterfacesGivesOneEntry)
{
    neighbour(lan_, "10.1.2.7", 0x04);
    neighbour(other_, "10.1.2.7", 0x02);
    // Each row matches a route of its own, so both would be reported if the address alone did not
    // decide. The first row wins with its route r1 and its state, even though the later one is
    // reachable and the first only stale.
    const RyJsonArray nodes =
        lanNodes({route("10.1.2.0/24", "lan0x"), route("10.1.2.0/24", "eth9", "r2")});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes.at(0).toObject().at("routeId").toString(), "r1");
    EXPECT_EQ(nodes.at(0).toObject().at("state").toString(), "stale");
}

TEST_F(GatewayInventoryLanTest, CapStopsAt128)
{
    for (int i = 1; i <= 200; ++i)
        neighbour(lan_, ("10.1.2." + std::to_string(i)).c_str());
    const RyJsonArray nodes = lanNodes({route("10.1.0.0/16", "lan0x")});
    ASSERT_EQ(nodes.size(), GatewayInventory::kMaxLanNodes);
    EXPECT_EQ(nodes.at(127).toObject().at("ip").toString(), "10.1.2.128");

    RyJsonArray full = nodes;
    EXPECT_FALSE(GatewayInventory::addLanNode(full, route("10.1.0.0/16", "lan0x"), "10.1.9.9", "", "", "", kNow));
    EXPECT_EQ(full.size(), GatewayInventory::kMaxLanNodes);
}

TEST_F(GatewayInventoryLanTest, StatesMapThroughTheTable)
{
    struct Row {
        std::uint16_t nud;
        const char* word;
    };
    const std::vector<Row> rows = {{0x20, "unreachable"}, {0x01, "incomplete"}, {0x10, "probe"},
                                   {0x08, "delay"},       {0x04, "stale"},      {0x02, "reachable"},
                                   {0x80, "permanent"},   {0x40, "permanent"},  {0x00, "unknown"}};
    int host = 10;
    for (const Row& row : rows)
        neighbour(lan_, ("10.1.2." + std::to_string(host++)).c_str(), row.nud, {});
    const RyJsonArray nodes = lanNodes({route("10.1.2.0/24", "lan0x")});
    ASSERT_EQ(nodes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(nodes.at(i).toObject().at("state").toString(), rows[i].word) << rows[i].nud;
        // A neighbour without a hardware address is still reported, with an empty text in its
        // place.
        EXPECT_EQ(nodes.at(i).toObject().at("mac").toString(), "");
    }
}

TEST(GatewayInventoryTest, AddLanNodeNormalisesItsTexts)
{
    RyJsonArray nodes;
    const SiteRoute r = route("10.1.2.0/24", "lan0x");
    // An address that is blank after trimming is refused, and the size of the list does not
    // change: the next node lands at position 0.
    EXPECT_FALSE(GatewayInventory::addLanNode(nodes, r, "  ", "", "", "", kNow));
    // The address, the MAC and the state are trimmed, and the last two also turned to lower case.
    // The empty source becomes "neighbor", and in the second node the empty state becomes
    // "unknown".
    ASSERT_TRUE(GatewayInventory::addLanNode(nodes, r, " 10.1.2.3 ", " AA:BB:CC:00:11:22 ", " STALE ", "", kNow));
    ASSERT_TRUE(GatewayInventory::addLanNode(nodes, r, "10.1.2.4", "", "", " ARP ", kNow));
    const RyJsonObject first = nodes.at(0).toObject();
    EXPECT_EQ(first.at("ip").toString(), "10.1.2.3");
    EXPECT_EQ(first.at("mac").toString(), "aa:bb:cc:00:11:22");
    EXPECT_EQ(first.at("state").toString(), "stale");
    EXPECT_EQ(first.at("source").toString(), "neighbor");
    EXPECT_EQ(nodes.at(1).toObject().at("state").toString(), "unknown");
    EXPECT_EQ(nodes.at(1).toObject().at("source").toString(), "arp");
}

TEST(GatewayInventoryTest, CandidateRuleReadsMissingAndNumericKeys)
{
    // The keys virtual, loopback and pointToPoint are left out on purpose: a missing one counts as
    // false. The blanks around the type show that it is trimmed first.
    const RyJsonObject base = RyJsonDocument::fromJson(
        R"({"state":"up","type":" ethernet ","addresses":[{"address":"10.0.0.1"}]})").object();
    EXPECT_TRUE(GatewayInventory::isGatewayCandidate(base));
    struct Row {
        const char* key;
        RyJsonValue value;
        bool expected;
    };
    // The state has to match exactly, so "Up" is refused. A number counts as true unless it is 0,
    // so 1 and 2.5 rule an entry out. The addresses must be an array with something in it: a bare
    // text does not count, even if it holds an address.
    const std::vector<Row> rows = {
        {"state", RyJsonValue("Up"), false},       {"virtual", RyJsonValue(1), false},
        {"virtual", RyJsonValue(0), true},         {"loopback", RyJsonValue(true), false},
        {"pointToPoint", RyJsonValue(2.5), false}, {"type", RyJsonValue(" tap "), false},
        {"type", RyJsonValue("tun"), false},       {"type", RyJsonValue("loopback"), false},
        {"addresses", RyJsonValue(RyJsonArray()), false}, {"addresses", RyJsonValue("10.0.0.1"), false},
    };
    for (const Row& row : rows) {
        // Each row changes one key of a fresh copy of the accepted entry, so a refusal has just
        // that one cause.
        RyJsonObject entry = base;
        entry[row.key] = row.value;
        EXPECT_EQ(GatewayInventory::isGatewayCandidate(entry), row.expected) << row.key;
    }
}

// A match in either name is enough, whatever the other one holds, and it may be only a part of the
// name, as in "wintun0". Either name may also be empty.
TEST(GatewayInventoryTest, VirtualAdapterNameTokens)
{
    EXPECT_TRUE(isVirtualAdapterName("eth0", "VMware Network Adapter"));
    EXPECT_TRUE(isVirtualAdapterName("{GUID}", "Hyper-V Virtual Ethernet"));
    EXPECT_TRUE(isVirtualAdapterName("wintun0", ""));
    EXPECT_TRUE(isVirtualAdapterName("", "TAP-Windows Adapter V9"));
    EXPECT_TRUE(isVirtualAdapterName("x", "VirtualBox Host-Only"));
    EXPECT_FALSE(isVirtualAdapterName("eth0", "Intel Ethernet"));
    // The blank between the two names joins no token across them.
    EXPECT_FALSE(isVirtualAdapterName("hal", "vo"));
}

}  // namespace
