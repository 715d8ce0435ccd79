// The flow hash the adapter's queues are chosen by: both directions of a flow
// hash alike, a datagram's fragments follow its first, what is not an IPv4
// flow hashes to 0, and flows spread over the queues.
#include "core/io/RyTunFlowHash.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace ry_tun_flow_hash_test {

// The port is kept as a plain number and packetOf splits it into network-order bytes. The address
// is IPv4 text handed to inet_pton, and the struct only borrows the pointer, so it is given string
// literals here.
struct Endpoint {
    const char* address;
    std::uint16_t port;
};

// An IPv4 header (no options) and 8 bytes of transport header; `fragment`
// is the flags-and-offset word.
std::vector<std::uint8_t> packetOf(std::uint8_t protocol, Endpoint from, Endpoint to, std::uint16_t fragment = 0)
{
    // Everything not set below stays 0, including the header checksum and the high byte of the
    // total length.
    std::vector<std::uint8_t> p(28, 0);
    // Version 4 and a header length of 5 words, so 5 * 4 = 20 bytes: the ports start at byte 20.
    p[0] = 0x45;
    p[3] = 28;
    // The flags and the upper offset bits share this byte: a fragment word of 0x2000 gives 0x20
    // here and 0 in the next byte, which is "more fragments" at offset 0.
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    p[8] = 64;
    p[9] = protocol;
    ::inet_pton(AF_INET, from.address, p.data() + 12);
    ::inet_pton(AF_INET, to.address, p.data() + 16);
    // High byte first: port 51000 is 0xC738 and is stored as 0xC7, 0x38.
    p[20] = static_cast<std::uint8_t>(from.port >> 8);
    p[21] = static_cast<std::uint8_t>(from.port);
    p[22] = static_cast<std::uint8_t>(to.port >> 8);
    p[23] = static_cast<std::uint8_t>(to.port);
    return p;
}

std::uint32_t hashOf(const std::vector<std::uint8_t>& packet)
{
    return RyTunFlowHash::of(packet.data(), packet.size());
}

TEST(RyTunFlowHashTest, BothDirectionsOfAFlowHashAlike)
{
    struct Case {
        const char* label;
        std::uint8_t protocol;
        Endpoint a;
        Endpoint b;
    };
    // The two cases with an equal address or an equal port matter because only the other half of
    // the endpoint can tell the two ends apart there.
    const std::vector<Case> cases = {
        {"tcp", 6, {"10.7.0.1", 51000}, {"10.7.0.2", 443}},
        {"udp", 17, {"10.7.0.9", 53}, {"10.7.0.3", 40001}},
        {"same address, ports swap", 17, {"10.7.0.1", 1000}, {"10.7.0.1", 2000}},
        {"same port, addresses swap", 6, {"10.7.0.1", 80}, {"10.7.0.2", 80}},
        {"icmp: addresses only", 1, {"10.7.0.1", 0}, {"10.7.0.4", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::uint32_t forward = hashOf(packetOf(c.protocol, c.a, c.b));
        // 0 is the answer for input that is no flow, so a real flow has to differ from it.
        EXPECT_NE(forward, 0u);
        EXPECT_EQ(hashOf(packetOf(c.protocol, c.b, c.a)), forward);
        // 3 is among the counts so that the choice is also checked where the queue count is no
        // power of two.
        for (const std::size_t queues : {2u, 3u, 4u, 16u}) {
            const auto back = packetOf(c.protocol, c.b, c.a);
            const auto there = packetOf(c.protocol, c.a, c.b);
            EXPECT_EQ(RyTunFlowHash::queueFor(back.data(), back.size(), queues),
                      RyTunFlowHash::queueFor(there.data(), there.size(), queues));
        }
    }
    // The protocol is part of the flow.
    EXPECT_NE(hashOf(packetOf(6, {"10.7.0.1", 5000}, {"10.7.0.2", 6000})),
              hashOf(packetOf(17, {"10.7.0.1", 5000}, {"10.7.0.2", 6000})));
}

TEST(RyTunFlowHashTest, FragmentsFollowTheirDatagramAndOtherInputHashesToZero)
{
    const Endpoint a{"10.7.0.1", 4000};
    const Endpoint b{"10.7.0.2", 5000};
    const std::uint32_t unfragmented = hashOf(packetOf(17, a, b));
    const std::uint32_t first = hashOf(packetOf(17, a, b, 0x2000));  // more fragments
    // The offset counts units of 8 bytes, so 0x0010 is 128 bytes into the datagram. The endpoints
    // are swapped as well, so this also checks that fragments hash alike in both directions.
    const std::uint32_t later = hashOf(packetOf(17, b, a, 0x0010));  // an offset, no ports
    // Offset 32 * 8 = 256 bytes with "more fragments" still set, so neither the flag nor the
    // offset value may enter the hash.
    const std::uint32_t lastLater = hashOf(packetOf(17, a, b, 0x2000 | 0x0020));
    EXPECT_EQ(first, later);
    EXPECT_EQ(first, lastLater);
    EXPECT_NE(first, unfragmented) << "fragments hash without their ports";

    struct Case {
        const char* label;
        std::vector<std::uint8_t> packet;
    };
    std::vector<std::uint8_t> ipv6 = packetOf(17, a, b);
    ipv6[0] = 0x60;
    std::vector<std::uint8_t> shortHeader = packetOf(17, a, b);
    // A length of 4 words claims 16 bytes, less than the fixed 20-byte IPv4 header.
    shortHeader[0] = 0x44;
    std::vector<std::uint8_t> headerPastEnd = packetOf(17, a, b);
    // A length of 15 words claims 60 bytes, while the buffer holds 28.
    headerPastEnd[0] = 0x4F;
    std::vector<std::uint8_t> cut = packetOf(17, a, b);
    // One byte short of the smallest IPv4 header.
    cut.resize(19);
    const std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than an IPv4 header", cut},
        {"IPv6", ipv6},
        {"header length under 20", shortHeader},
        {"header length past the packet", headerPastEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(RyTunFlowHash::of(c.packet.data(), c.packet.size()), 0u);
        EXPECT_EQ(RyTunFlowHash::queueFor(c.packet.data(), c.packet.size(), 4), 0u);
    }
    // The length alone would pass for a whole header, so the null pointer has to be noticed by
    // itself.
    EXPECT_EQ(RyTunFlowHash::of(nullptr, 40), 0u);
    // Ports cut off: the addresses and protocol still make a flow.
    const std::vector<std::uint8_t> whole = packetOf(17, a, b);
    // 22 bytes hold the header and the source port but not the destination port.
    EXPECT_NE(RyTunFlowHash::of(whole.data(), 22), 0u);
}

TEST(RyTunFlowHashTest, FlowsSpreadOverEveryQueue)
{
    // With no queue or a single one, index 0 is the only answer left.
    for (const std::size_t queues : {0u, 1u}) {
        const auto p = packetOf(6, {"10.7.0.1", 1}, {"10.7.0.2", 2});
        EXPECT_EQ(RyTunFlowHash::queueFor(p.data(), p.size(), queues), 0u);
    }
    for (const std::size_t queues : {2u, 4u, 16u}) {
        SCOPED_TRACE(queues);
        std::vector<int> perQueue(queues, 0);
        // Only the source port varies, so the spread has to come from the ports.
        for (std::uint16_t port = 40000; port < 40256; ++port) {
            const auto p = packetOf(17, {"198.18.0.1", port}, {"198.18.0.2", 9000});
            const std::size_t queue = RyTunFlowHash::queueFor(p.data(), p.size(), queues);
            // Fatal on failure, because the queue indexes perQueue on the next line.
            ASSERT_LT(queue, queues);
            ++perQueue[queue];
        }
        // 256 flows: every queue gets a fair share (an even split gives 256 / queues).
        for (const int n : perQueue)
            EXPECT_GE(n, static_cast<int>(256 / queues / 3));
    }
}

}  // namespace ry_tun_flow_hash_test
