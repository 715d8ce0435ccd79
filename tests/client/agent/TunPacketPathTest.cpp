// The adapter's receive handler over a real RyTun on the fake TUN device:
// what reaches the mesh, what is logged and what is dropped without a word.
#include "client/agent/TunPacketPath.h"

#include "client/agent/PacketLog.h"
#include "client/agent/RangeRules.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/Ipv4Packet.h"
#include "tests/client/agent/support/PacketPathContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using agenttest::Ipv4Packet;
using agenttest::PacketPathContext;

namespace {

// One open adapter, its path and a limiter whose clock stands still, so at
// verbosity 3 each kind lets exactly one line through.
struct PathRig {
    // The body runs after all member initialisers, so the path already exists when the adapter
    // opens. A constructor cannot use ASSERT, so the result is kept in opened for each test to
    // check first.
    explicit PathRig(ry::plat::tun::ScopedFakeTun& tuns) : tuns_(tuns)
    {
        opened = context.tun.open("RyVPN", "10.6.7.5", 24);
    }
    // Hands the packets to the device's queue and waits until the adapter
    // holds them all.
    ::testing::AssertionResult queue(const std::vector<std::string>& packets)
    {
        // The count is taken relative to what came before, so a rig can queue packets more than
        // once. After this wait a test calls onTunPacket itself and knows that every packet is
        // already there.
        const std::uint64_t before = context.tun.packetsReceived();
        for (const std::string& packet : packets) {
            if (!tuns_.last()->sendToDevice(packet))
                return ::testing::AssertionFailure() << "the fake device took no packet";
        }
        return agenttest::spinUntil([&] { return context.tun.packetsReceived() == before + packets.size(); },
                                    "the adapter queued the packets");
    }
    std::vector<std::string> linesWith(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const std::string& line : context.lines())
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

    ry::plat::tun::ScopedFakeTun& tuns_;
    PacketPathContext context;
    PacketLog log{[] { return std::int64_t(5000); }};
    RangeRules rules;
    std::atomic<bool> transition{false};
    bool connected = true;
    // Must stay below the members it is built from, because members are initialised in the order
    // of their declaration. The lambda reads connected at each call, so a test can change it after
    // construction. It also captures this, which ties the path to the rig's address.
    TunPacketPath path{context, log, rules, {transition, [this] { return connected; }}};
    bool opened = false;
};

// Varies the destination alone; all other fields keep the defaults of Ipv4Packet. The result is 28
// bytes long, a 20-byte IPv4 header and 8 bytes of UDP header.
std::string udpTo(const char* destination)
{
    Ipv4Packet p;
    p.destination = destination;
    return p.bytes();
}

class TunPacketPathTest : public ::testing::Test {
protected:
    ry::plat::proc::ScopedFakeCommandRunner runner_;
    ry::plat::tun::ScopedFakeTun tuns_;
};

}  // namespace

TEST_F(TunPacketPathTest, LogOnlyModeAndAMissingCarrierLogWithoutATransportAndSendNothing)
{
    struct Row {
        const char* name;
        int forwardMode;
        bool connected;
        bool offlineMesh;
    };
    // Each row leaves a single reason for not sending. The first has both carriers but forward
    // mode 1, the second has mode 0 but neither carrier.
    const std::vector<Row> rows = {
        {"log-only forward mode", 1, true, true},
        {"control channel down, no offline mesh", 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ry::test::runInLoop([&] {
            PathRig rig(tuns_);
            ASSERT_TRUE(rig.opened);
            // At 4 both packets get a line. At 3 the limiter would let only one of them through.
            rig.context.agentSettings.logVerbosity = 4;
            rig.context.agentSettings.filterForwardMode = row.forwardMode;
            rig.context.packetHooks.offlineMesh = row.offlineMesh;
            rig.connected = row.connected;
            ASSERT_TRUE(rig.queue({udpTo("10.6.7.2"), udpTo("10.6.7.3")}));
            rig.path.onTunPacket();
            EXPECT_EQ(rig.context.packetHooks.sent, 0u);
            const std::vector<std::string> tx = rig.linesWith("VPN TX  UDP");
            EXPECT_EQ(tx.size(), 2u);
            for (const std::string& line : tx)
                EXPECT_EQ(line.find(" via "), std::string::npos) << line;
            // One call of the handler empties the whole queue, here two packets.
            EXPECT_FALSE(rig.context.tun.hasPendingPackets());
        });
    }
}

TEST_F(TunPacketPathTest, SentPacketsNameTheirTransportOnlyWhenItIsNotBlank)
{
    ry::test::runInLoop([&] {
        PathRig rig(tuns_);
        ASSERT_TRUE(rig.opened);
        rig.context.agentSettings.logVerbosity = 4;
        // The offline mesh carries packets while the control channel is down.
        rig.connected = false;
        rig.context.packetHooks.offlineMesh = true;
        rig.context.packetHooks.label = "  Offline UDP Mesh ";
        ASSERT_TRUE(rig.queue({udpTo("10.6.7.2")}));
        rig.path.onTunPacket();
        EXPECT_EQ(rig.context.packetHooks.sent, 1u);
        const std::vector<std::string> tx = rig.linesWith("VPN TX  UDP");
        ASSERT_EQ(tx.size(), 1u);
        // " via Offline UDP Mesh" is 21 characters, 5 for " via " and 16 for the label without its
        // outer blanks. Comparing the end of the line proves that the trailing blank was cut as
        // well.
        EXPECT_EQ(tx[0].substr(tx[0].size() - 21), " via Offline UDP Mesh");

        rig.context.clearLines();
        rig.context.packetHooks.label = " ";
        ASSERT_TRUE(rig.queue({udpTo("10.6.7.2")}));
        rig.path.onTunPacket();
        // The counter runs on from the first packet. This one was sent too, but with a blank label
        // it leaves no line at all.
        EXPECT_EQ(rig.context.packetHooks.sent, 2u);
        EXPECT_TRUE(rig.context.lines().empty());
    });
}

TEST_F(TunPacketPathTest, TheDropLineNamesOnlyUnicastHostsOfTheAssignedSubnet)
{
    struct Row {
        const char* name;
        const char* assigned;
        std::vector<std::string> packets;
        std::vector<std::string> expected;
    };
    const std::string dropped = "Dropped TUN packet for 10.6.7.2: no verified Mesh V2 peer is available";
    const std::vector<Row> rows = {
        {"a host of the subnet", "10.6.7.5", {udpTo("10.6.7.2")}, {dropped}},
        {"the network address", "10.6.7.5", {udpTo("10.6.7.0")}, {}},
        {"the broadcast address", "10.6.7.5", {udpTo("10.6.7.255")}, {}},
        {"outside the subnet", "10.6.7.5", {udpTo("10.9.0.1")}, {}},
        {"a group", "10.6.7.5", {udpTo("224.0.0.251")}, {}},
        {"no assigned network (tun/ip in use)", "", {udpTo("10.6.7.2")}, {}},
        // The limiter is asked first, so a refused address spends the turn.
        {"a refused address takes the second's turn", "10.6.7.5", {udpTo("10.9.0.1"), udpTo("10.6.7.2")}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ry::test::runInLoop([&] {
            PathRig rig(tuns_);
            ASSERT_TRUE(rig.opened);
            rig.context.agentSettings.logVerbosity = 3;
            rig.context.assigned.address = row.assigned;
            rig.context.assigned.prefix = 24;
            // The mesh is asked for each packet and refuses it. The sent counter counts these
            // attempts, which is why it equals the number of packets below.
            rig.context.packetHooks.sendResult = false;
            ASSERT_TRUE(rig.queue(row.packets));
            rig.path.onTunPacket();
            EXPECT_EQ(rig.context.packetHooks.sent, row.packets.size());
            // The whole log is compared, so a transmit line for a refused packet would fail the
            // row as well.
            EXPECT_EQ(rig.context.lines(), row.expected);
        });
    }
}

TEST_F(TunPacketPathTest, PacketsInTransitionOrRefusedByTheFiltersGoWithoutAWord)
{
    for (const bool inTransition : {true, false}) {
        SCOPED_TRACE(inTransition ? "in transition" : "refused by the protocol filter");
        ry::test::runInLoop([&] {
            PathRig rig(tuns_);
            ASSERT_TRUE(rig.opened);
            rig.context.agentSettings.logVerbosity = 4;
            // In this mode a packet that got through would be logged without being sent. The empty
            // log therefore shows that it was dropped earlier, and not merely kept from the mesh.
            rig.context.agentSettings.filterForwardMode = 1;
            rig.transition = inTransition;
            if (!inTransition)
                rig.context.agentSettings.filterProtocol = 1;
            ASSERT_TRUE(rig.queue({udpTo("10.6.7.2"), udpTo("10.6.7.3"), udpTo("10.6.7.4")}));
            rig.path.onTunPacket();
            EXPECT_EQ(rig.context.packetHooks.sent, 0u);
            EXPECT_TRUE(rig.context.lines().empty());
            // Dropped packets are still taken from the adapter. Left in the queue, they would be
            // handled once the transition was over.
            EXPECT_FALSE(rig.context.tun.hasPendingPackets());
        });
    }
}

// Needs neither a fixture nor a loop: dropLogAddress is static and works on the bytes, the address
// and the prefix alone.
TEST(TunPacketPathDropAddressTest, EdgesOfTheAssignedSubnet)
{
    struct Row {
        const char* name;
        std::string packet;
        const char* address;
        int prefix;
        const char* expected;
    };
    std::string longHeader = udpTo("10.6.7.2");
    longHeader[0] = 0x4F;  // 60-byte header in a 28-byte packet
    std::string shortHeader = udpTo("10.6.7.2");
    // The low four bits give the header length in 32-bit words: 4 words are 16 bytes, below the
    // IPv4 minimum of 20. The 0xF above gives 15 words, or 60 bytes.
    shortHeader[0] = 0x44;
    const std::vector<Row> rows = {
        {"a host", udpTo("10.6.7.2"), " 10.6.7.5 ", 24, "10.6.7.2"},
        {"prefix 0", udpTo("10.6.7.2"), "10.6.7.5", 0, ""},
        {"prefix 33", udpTo("10.6.7.2"), "10.6.7.5", 33, ""},
        {"an address that does not parse", udpTo("10.6.7.2"), "ten", 24, ""},
        {"a header past the packet", longHeader, "10.6.7.5", 24, ""},
        {"a header below 20 bytes", shortHeader, "10.6.7.5", 24, ""},
        {"19 bytes", udpTo("10.6.7.2").substr(0, 19), "10.6.7.5", 24, ""},
        {"a /16 host", udpTo("10.6.200.9"), "10.6.7.5", 16, "10.6.200.9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TunPacketPath::dropLogAddress(agenttest::bytesOf(row.packet), row.address, row.prefix).toStdString(),
                  row.expected);
    }
}
