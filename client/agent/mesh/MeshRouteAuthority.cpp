/*
 * Judges a decrypted packet by its two IPv4 addresses, and reads those addresses as dotted text
 * for other callers. Both readers pass one header test before they touch a fixed offset. The
 * authorization works with two forms of each address: the text, for equality with an assigned
 * address, and the number parsed back from it, for the unicast and site-route tests.
 */
#include "client/agent/mesh/MeshRouteAuthority.h"

#include "client/agent/mesh/MeshPeerDirectory.h"
#include "mesh/wire/Ipv4Text.h"

#include <string>

namespace {

constexpr std::size_t kMinimumHeader = 20;

bool hasIpv4Header(const RyByteArray& packet)
{
    if (packet.size() < kMinimumHeader)
        return false;
    const std::uint8_t first = static_cast<std::uint8_t>(packet.data()[0]);
    // The low four bits count 32-bit words: a first byte of 0x45 is version 4 with 5 * 4 = 20
    // bytes, while 0x46 claims 24 and fails on a 20-byte packet.
    const std::size_t headerLength = static_cast<std::size_t>(first & 0x0F) * 4;
    return (first >> 4) == 4 && headerLength >= kMinimumHeader && headerLength <= packet.size();
}

RyString dottedAt(const RyByteArray& packet, std::size_t offset)
{
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0)
            text.push_back('.');
        // The cast to an unsigned byte comes first because char may be signed; 0xC0 must print as
        // 192.
        text += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(packet.data()[offset + i])));
    }
    return RyString(std::move(text));
}

bool fail(RyString* reason, const RyString& text)
{
    if (reason != nullptr)
        *reason = text;
    return false;
}

}  // namespace

bool isIpv4Unicast(std::uint32_t address)
{
    const std::uint32_t firstOctet = address >> 24;
    return address != 0 && address != 0xFFFFFFFFu && firstOctet < 224 && firstOctet != 127;
}

bool readIpv4Addresses(const RyByteArray& packet, Ipv4AddressPair& addresses)
{
    // Emptied before the header test, so a refused packet cannot leave an earlier packet's
    // addresses behind.
    addresses.source = RyString();
    addresses.destination = RyString();
    if (!hasIpv4Header(packet))
        return false;
    addresses.source = dottedAt(packet, 12);
    addresses.destination = dottedAt(packet, 16);
    return true;
}

bool ipv4DestinationText(const RyByteArray& packet, RyString& destination)
{
    destination = RyString();
    if (!hasIpv4Header(packet))
        return false;
    destination = dottedAt(packet, 16);
    return true;
}

bool authorizePeerPacket(const RyByteArray& packet, const RyString& localAddress,
                         const RyList<SiteRoute>& localSiteRoutes, const MeshPeerEntry& peer, RyString* reason)
{
    if (reason != nullptr)
        *reason = RyString();
    const RyString peerAddress = peer.reservedIp.trimmed();
    if (peerAddress.isEmpty())
        return fail(reason, "peer-assigned-ip-missing");
    const RyString ownAddress = localAddress.trimmed();
    // Either one is enough: a device without an address of its own can still receive for its site
    // routes.
    if (ownAddress.isEmpty() && localSiteRoutes.isEmpty())
        return fail(reason, "local-route-authority-missing");

    Ipv4AddressPair addresses;
    if (!readIpv4Addresses(packet, addresses))
        return fail(reason, "not-ipv4");
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    // Both numbers are set once this passes, and the route tests below rely on that.
    if (!halvo::parseIpv4(addresses.source, source) || !isIpv4Unicast(source)
        || !halvo::parseIpv4(addresses.destination, destination) || !isIpv4Unicast(destination))
        return fail(reason, "not-ipv4-unicast");

    if (addresses.source != peerAddress && !anySiteRouteContains(peer.siteRoutes, source))
        return fail(reason, "source-ip-not-authorized:" + addresses.source);
    const bool toOwnAddress = !ownAddress.isEmpty() && addresses.destination == ownAddress;
    if (!toOwnAddress && !anySiteRouteContains(localSiteRoutes, destination))
        return fail(reason, "destination-ip-not-authorized:" + addresses.destination);
    return true;
}
