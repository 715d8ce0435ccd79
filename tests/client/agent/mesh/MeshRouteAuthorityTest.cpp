/*
 * Checks which packets from a peer are let in: the header must be sound IPv4, both addresses
 * unicast, the source the peer's reserved address or inside its site routes, the destination the
 * local address or inside a local route. Each table row builds a packet, passes it to
 * authorizePeerPacket with the addresses and routes of both sides, and compares the answer and the
 * reason, which is empty when the packet is allowed. The other tests call the header readers and
 * the unicast check directly. The tests share only constants and small builders, so they can run
 * in any order.
 */
#include "client/agent/mesh/MeshRouteAuthority.h"

#include "client/agent/mesh/MeshPeerDirectory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

using Octets = std::array<std::uint8_t, 4>;

// An IPv4 packet of `size` bytes whose first byte is `versionAndLength`.
RyByteArray packet(const Octets& source, const Octets& destination, std::uint8_t versionAndLength = 0x45,
                   std::size_t size = 40)
{
    // Bytes not set stay zero, and a size below 20 is allowed on purpose: each octet is written
    // only where it fits, so 19 bytes lose just the last octet of the destination and 10 bytes
    // hold no address at all.
    std::string bytes(size, '\0');
    if (!bytes.empty())
        bytes[0] = static_cast<char>(versionAndLength);
    for (std::size_t i = 0; i < 4; ++i) {
        if (12 + i < size)
            bytes[12 + i] = static_cast<char>(source[i]);
        if (16 + i < size)
            bytes[16 + i] = static_cast<char>(destination[i]);
    }
    return RyByteArray(bytes.data(), bytes.size());
}

SiteRoute route(const char* cidr)
{
    SiteRoute parsed;
    EXPECT_TRUE(SiteRoute::parseCidr(cidr, parsed)) << cidr;
    return parsed;
}

MeshPeerEntry peerAt(const char* reservedIp, const RyList<SiteRoute>& routes = {})
{
    MeshPeerEntry peer;
    peer.clientId = "peer";
    peer.reservedIp = reservedIp;
    peer.siteRoutes = routes;
    return peer;
}

const Octets kPeer{10, 0, 0, 8};
const Octets kSelf{10, 0, 0, 1};

}  // namespace

TEST(MeshRouteAuthorityTest, DecisionTable)
{
    struct Row {
        const char* name;
        RyByteArray packet;
        const char* localAddress;
        RyList<SiteRoute> localRoutes;
        MeshPeerEntry peer;
        const char* reason;  // empty: authorised
    };
    const MeshPeerEntry plain = peerAt("10.0.0.8");
    const MeshPeerEntry gateway = peerAt("10.0.0.8", {route("172.16.0.0/16")});
    // An IPv6 packet from a peer without an address reports the missing address, so that check
    // comes before the header's. A length nibble of 4 means 16 bytes, under the minimum of 20;
    // 0x4F means 15 * 4 = 60 bytes, refused in a 40-byte packet and allowed in one of 60.
    const Row rows[] = {
        {"from the peer to this device", packet(kPeer, kSelf), "10.0.0.1", {}, plain, ""},
        {"19 bytes", packet(kPeer, kSelf, 0x45, 19), "10.0.0.1", {}, plain, "not-ipv4"},
        {"IPv6", packet(kPeer, kSelf, 0x60), "10.0.0.1", {}, plain, "not-ipv4"},
        {"header length nibble 4", packet(kPeer, kSelf, 0x44), "10.0.0.1", {}, plain, "not-ipv4"},
        {"60-byte header in 40 bytes", packet(kPeer, kSelf, 0x4F, 40), "10.0.0.1", {}, plain, "not-ipv4"},
        {"60-byte header in 60 bytes", packet(kPeer, kSelf, 0x4F, 60), "10.0.0.1", {}, plain, ""},
        {"to multicast", packet(kPeer, {224, 0, 0, 251}), "10.0.0.1", {}, plain, "not-ipv4-unicast"},
        {"to broadcast", packet(kPeer, {255, 255, 255, 255}), "10.0.0.1", {}, plain, "not-ipv4-unicast"},
        {"to loopback", packet(kPeer, {127, 0, 0, 1}), "10.0.0.1", {}, plain, "not-ipv4-unicast"},
        {"from 0.0.0.0", packet({0, 0, 0, 0}, kSelf), "10.0.0.1", {}, plain, "not-ipv4-unicast"},
        {"a subnet broadcast is unicast", packet(kPeer, {10, 255, 255, 255}), "", {route("10.0.0.0/8")}, plain, ""},
        {"peer without address, IPv6 packet", packet(kPeer, kSelf, 0x60), "10.0.0.1", {}, peerAt("  "),
         "peer-assigned-ip-missing"},
        {"no local address and no local route", packet(kPeer, kSelf), " ", {}, plain,
         "local-route-authority-missing"},
        {"into a local route without an address", packet(kPeer, {192, 168, 10, 5}), "", {route("192.168.10.0/24")},
         plain, ""},
        {"outside the local route", packet(kPeer, {192, 168, 11, 5}), "", {route("192.168.10.0/24")}, plain,
         "destination-ip-not-authorized:192.168.11.5"},
        {"to another device's address", packet(kPeer, {10, 0, 0, 2}), "10.0.0.1", {}, plain,
         "destination-ip-not-authorized:10.0.0.2"},
        {"a forged source", packet({10, 0, 0, 9}, kSelf), "10.0.0.1", {}, plain,
         "source-ip-not-authorized:10.0.0.9"},
        {"from behind the peer's site route", packet({172, 16, 4, 4}, kSelf), "10.0.0.1", {}, gateway, ""},
        {"another peer's site-route source", packet({172, 16, 4, 4}, kSelf), "10.0.0.1", {}, plain,
         "source-ip-not-authorized:172.16.4.4"},
        {"a reserved address with a leading zero never matches by text", packet(kPeer, kSelf), "10.0.0.1", {},
         peerAt("10.0.0.08"), "source-ip-not-authorized:10.0.0.8"},
        {"a covering route still admits it", packet(kPeer, kSelf), "10.0.0.1", {},
         peerAt("10.0.0.08", {route("10.0.0.0/24")}), ""},
        {"the local address is compared trimmed", packet(kPeer, kSelf), " 10.0.0.1 ", {}, peerAt(" 10.0.0.8 "), ""},
    };
    for (const Row& row : rows) {
        // The old text must be replaced even on success, when the reason has to come back empty.
        RyString reason = "stale";
        const bool allowed = authorizePeerPacket(row.packet, row.localAddress, row.localRoutes, row.peer, &reason);
        EXPECT_EQ(allowed, std::string(row.reason).empty()) << row.name;
        EXPECT_EQ(reason, RyString(row.reason)) << row.name;
        // A missing reason out changes nothing about the answer.
        EXPECT_EQ(authorizePeerPacket(row.packet, row.localAddress, row.localRoutes, row.peer), allowed) << row.name;
    }
}

TEST(MeshRouteAuthorityTest, HeaderReaders)
{
    RyString destination = "stale";
    EXPECT_TRUE(ipv4DestinationText(packet({192, 168, 0, 200}, {10, 1, 2, 3}), destination));
    EXPECT_EQ(destination, RyString("10.1.2.3"));
    // Ten bytes end before the destination at offset 16. The reader reports false and empties the
    // text, so a caller cannot go on with an old address.
    EXPECT_FALSE(ipv4DestinationText(packet(kPeer, kSelf, 0x45, 10), destination));
    EXPECT_TRUE(destination.isEmpty());

    Ipv4AddressPair pair{"stale", "stale"};
    EXPECT_TRUE(readIpv4Addresses(packet({192, 168, 0, 200}, {0, 10, 255, 1}), pair));
    EXPECT_EQ(pair.source, RyString("192.168.0.200"));
    EXPECT_EQ(pair.destination, RyString("0.10.255.1"));
    // Length nibble 5 is valid here, so version 6 alone causes the refusal.
    EXPECT_FALSE(readIpv4Addresses(packet(kPeer, kSelf, 0x65), pair));
    EXPECT_TRUE(pair.source.isEmpty());
    EXPECT_TRUE(pair.destination.isEmpty());
}

TEST(MeshRouteAuthorityTest, UnicastTable)
{
    struct Row {
        std::uint32_t address;
        bool unicast;
    };
    const Row rows[] = {
        {0x00000000u, false}, {0xFFFFFFFFu, false}, {0xE00000FBu, false}, {0xF0000001u, false},
        {0x7F000001u, false}, {0x7FFFFFFFu, false}, {0x0A000001u, true},  {0xA9FE0101u, true},
        {0xDFFFFFFFu, true},  {0x80000000u, true},  {0x00000001u, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isIpv4Unicast(row.address), row.unicast) << std::hex << row.address;
}
