// The integer route authority against the text form it replaces on the
// packet threads: every combination of packets, peers and local settings in
// the tables below must get the same answer and the same reason text.
#include "client/agent/mesh/MeshFastRouteAuthority.h"

#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshRouteAuthority.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds just enough of an IPv4 header for the route decision: the version and header length byte,
// then both addresses. Everything else stays zero, including the length and checksum fields. Below
// 20 bytes the addresses are left out, because they would run past the end of the buffer.
RyByteArray fastAuthorityPacket(std::uint32_t source, std::uint32_t destination, std::uint8_t first = 0x45,
                                std::size_t size = 40)
{
    RyByteArray packet;
    for (std::size_t i = 0; i < size; ++i)
        packet.append('\0');
    if (size > 0)
        packet.data()[0] = static_cast<char>(first);
    for (int i = 0; i < 4 && size >= 20; ++i) {
        packet.data()[12 + i] = static_cast<char>((source >> (24 - 8 * i)) & 0xFF);
        packet.data()[16 + i] = static_cast<char>((destination >> (24 - 8 * i)) & 0xFF);
    }
    return packet;
}

std::uint32_t ip(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16)
        | (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// Keeps one entry per text in the given order, whether or not it parsed, so both forms of the
// authority have to deal with the invalid routes themselves.
RyList<SiteRoute> fastAuthorityRoutes(const std::vector<const char*>& cidrs)
{
    RyList<SiteRoute> routes;
    for (const char* cidr : cidrs) {
        SiteRoute route;
        (void)SiteRoute::parseCidr(cidr, route);  // an invalid text gives an invalid route, kept on purpose
        routes.append(route);
    }
    return routes;
}

}  // namespace

TEST(MeshFastRouteAuthorityTest, DecidesAsTheTextFormForEveryCombination)
{
    struct NamedPacket {
        const char* name;
        RyByteArray bytes;
    };
    // The low half of the first byte counts header length in 32-bit words: 0x45 means 20 bytes,
    // 0x44 means 16, under the IPv4 minimum, and 0x4F means 60, more than the 40 bytes present.
    // The 19 byte packet is one short of a full header.
    const std::vector<NamedPacket> packets = {
        {"peer to self", fastAuthorityPacket(ip(10, 0, 0, 8), ip(10, 0, 0, 2))},
        {"peer site to self", fastAuthorityPacket(ip(192, 168, 5, 9), ip(10, 0, 0, 2))},
        {"peer to local site", fastAuthorityPacket(ip(10, 0, 0, 8), ip(172, 16, 1, 1))},
        {"stranger source", fastAuthorityPacket(ip(10, 0, 0, 9), ip(10, 0, 0, 2))},
        {"to another device", fastAuthorityPacket(ip(10, 0, 0, 8), ip(10, 0, 0, 3))},
        {"broadcast destination", fastAuthorityPacket(ip(10, 0, 0, 8), 0xFFFFFFFFu)},
        {"multicast destination", fastAuthorityPacket(ip(10, 0, 0, 8), ip(224, 0, 0, 251))},
        {"loopback source", fastAuthorityPacket(ip(127, 0, 0, 1), ip(10, 0, 0, 2))},
        {"zero source", fastAuthorityPacket(0, ip(10, 0, 0, 2))},
        {"IPv6", fastAuthorityPacket(ip(10, 0, 0, 8), ip(10, 0, 0, 2), 0x60)},
        {"header length 16", fastAuthorityPacket(ip(10, 0, 0, 8), ip(10, 0, 0, 2), 0x44)},
        {"header past the end", fastAuthorityPacket(ip(10, 0, 0, 8), ip(10, 0, 0, 2), 0x4F, 40)},
        {"19 bytes", fastAuthorityPacket(0, 0, 0x45, 19)},
        {"empty", RyByteArray()},
    };
    struct NamedPeer {
        const char* name;
        const char* reservedIp;
        std::vector<const char*> routes;
    };
    const std::vector<NamedPeer> peers = {
        {"canonical address", "10.0.0.8", {}},
        {"padded canonical address", "  10.0.0.8 ", {}},
        {"leading zero", "10.0.0.08", {}},
        {"signed component", "10.0.+0.8", {}},
        {"no address", "  ", {"192.168.5.0/24"}},
        {"site route", "10.0.0.50", {"192.168.5.0/24"}},
        {"invalid route only", "10.0.0.50", {"192.168.5.1/24", "10.0.0.0/31"}},
        {"address and wide route", "10.0.0.8", {"10.0.0.0/8"}},
    };
    struct NamedLocal {
        const char* name;
        const char* address;
        std::vector<const char*> routes;
    };
    const std::vector<NamedLocal> locals = {
        {"own address", "10.0.0.2", {}},
        {"own address padded", " 10.0.0.2", {}},
        {"own address with a leading zero", "10.0.0.02", {}},
        {"site only", "", {"172.16.0.0/16"}},
        {"address and site", "10.0.0.2", {"172.16.0.0/16"}},
        {"nothing", "", {}},
        {"only an invalid route", "", {"172.16.0.1/16"}},
    };
    int compared = 0;
    for (const NamedLocal& local : locals) {
        const RyList<SiteRoute> localRoutes = fastAuthorityRoutes(local.routes);
        // Built once per local setting and reused for every peer and packet, while the text form
        // is handed the raw address and routes on each call.
        const MeshFastRouteAuthority authority(local.address, localRoutes);
        for (const NamedPeer& namedPeer : peers) {
            MeshPeerEntry entry;
            entry.clientId = "peer";
            entry.reservedIp = namedPeer.reservedIp;
            entry.siteRoutes = fastAuthorityRoutes(namedPeer.routes);
            // The peer is converted once, outside the packet loop, so the same converted value
            // must serve all 14 packets.
            const MeshFastRouteAuthority::Peer peer = MeshFastRouteAuthority::peerFrom(entry);
            for (const NamedPacket& packet : packets) {
                SCOPED_TRACE(std::string(local.name) + " / " + namedPeer.name + " / " + packet.name);
                // Declared inside the loop so that a reason left by one packet cannot pass for the
                // answer to the next.
                RyString expectedReason;
                const bool expected = authorizePeerPacket(packet.bytes, local.address, localRoutes, entry, &expectedReason);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.bytes.data());
                const std::size_t size = static_cast<std::size_t>(packet.bytes.size());
                const MeshFastRouteAuthority::Verdict verdict = authority.authorize(bytes, size, peer);
                EXPECT_EQ(verdict == MeshFastRouteAuthority::Verdict::Authorized, expected);
                // Compared for accepted packets too, so the text for Authorized must equal
                // whatever the text form leaves in expectedReason. The packet is passed again
                // alongside the verdict.
                EXPECT_EQ(MeshFastRouteAuthority::reasonText(verdict, bytes, size), expectedReason);
                ++compared;
            }
        }
    }
    // Seven local settings, eight peers and fourteen packets make 784 comparisons. Adding or
    // removing a table row means changing the matching factor here.
    EXPECT_EQ(compared, 7 * 8 * 14);
}

TEST(MeshFastRouteAuthorityTest, CanonicalAddresses)
{
    struct Row {
        const char* text;
        bool canonical;
        std::uint32_t address;
    };
    // Outer blanks, even a tab, are accepted, but a leading zero in the first or last octet, a
    // sign or a missing octet is not. The zero in the refused rows is only a filler.
    const Row rows[] = {
        {"10.0.0.8", true, ip(10, 0, 0, 8)},
        {" 10.0.0.8\t", true, ip(10, 0, 0, 8)},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"10.0.0.08", false, 0},
        {"010.0.0.8", false, 0},
        {"10.0.+0.8", false, 0},
        {"10.0.0", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint32_t address = 0;
        EXPECT_EQ(MeshFastRouteAuthority::canonicalAddress(row.text, address), row.canonical);
        // The output is compared only after success; nothing is required of it when the text is
        // refused.
        if (row.canonical) {
            EXPECT_EQ(address, row.address);
        }
    }
    // The reverse direction: the top byte is printed first, and a zero octet is still written out.
    EXPECT_EQ(MeshFastRouteAuthority::dotted(ip(192, 168, 0, 10)), "192.168.0.10");
}
