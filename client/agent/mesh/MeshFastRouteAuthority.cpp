/*
 * Decides from raw header bytes whether a decrypted packet may pass between one peer and this
 * device. Text addresses and route lists are reduced to integers and flags beforehand, for the
 * local side in the constructor and for the peer in peerFrom. authorize then runs its checks in a
 * fixed order and returns the first refusal, which reasonText can turn into words from the same
 * packet.
 */
#include "client/agent/mesh/MeshFastRouteAuthority.h"

#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshRouteAuthority.h"
#include "mesh/wire/Ipv4Text.h"

#include <string>

namespace {

std::uint32_t fastLoad32(const std::uint8_t* at) noexcept
{
    // Network byte order, first byte highest: 10, 0, 0, 8 loads as 0x0A000008, the layout dotted
    // takes apart.
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16)
        | (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

// The IPv4 header test of readIpv4Addresses.
bool fastHasIpv4Header(const std::uint8_t* packet, std::size_t size) noexcept
{
    if (size < 20)
        return false;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the largest value, 15,
    // gives 60.
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    return (packet[0] >> 4) == 4 && headerLength >= 20 && headerLength <= size;
}

// Filtering once here lets anyContains compare masks without testing validity for each packet.
std::vector<SiteRoute> validRoutes(const RyList<SiteRoute>& routes)
{
    std::vector<SiteRoute> kept;
    for (const SiteRoute& route : routes) {
        if (route.isValid())
            kept.push_back(route);
    }
    return kept;
}

}  // namespace

RyString MeshFastRouteAuthority::dotted(std::uint32_t address)
{
    return RyString(std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "."
                    + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF));
}

bool MeshFastRouteAuthority::canonicalAddress(const RyString& text, std::uint32_t& address)
{
    const RyString trimmed = text.trimmed();
    std::uint32_t parsed = 0;
    if (trimmed.isEmpty() || !halvo::parseIpv4(trimmed, parsed) || dotted(parsed) != trimmed)
        return false;
    address = parsed;
    return true;
}

MeshFastRouteAuthority::MeshFastRouteAuthority(const RyString& localAddress, const RyList<SiteRoute>& localSiteRoutes)
    : ownPresent_(!localAddress.trimmed().isEmpty()),
      localRoutesPresent_(!localSiteRoutes.isEmpty()),
      localRoutes_(validRoutes(localSiteRoutes))
{
    // When this is false own_ stays 0, so own_ means nothing unless ownComparable_ is checked
    // first. The presence flags come from the unfiltered input: a list holding just invalid routes
    // still counts as present, and packets then end in DestinationNotAuthorized, not
    // LocalAuthorityMissing.
    ownComparable_ = canonicalAddress(localAddress, own_);
}

MeshFastRouteAuthority::Peer MeshFastRouteAuthority::peerFrom(const MeshPeerEntry& entry)
{
    Peer peer;
    peer.addressPresent = !entry.reservedIp.trimmed().isEmpty();
    peer.addressComparable = canonicalAddress(entry.reservedIp, peer.address);
    peer.routes = validRoutes(entry.siteRoutes);
    return peer;
}

bool MeshFastRouteAuthority::anyContains(const std::vector<SiteRoute>& routes, std::uint32_t address) noexcept
{
    for (const SiteRoute& route : routes) {
        if ((address & route.mask) == route.network)
            return true;
    }
    return false;
}

MeshFastRouteAuthority::Verdict MeshFastRouteAuthority::authorize(const std::uint8_t* packet, std::size_t size,
                                                                  const Peer& peer) const noexcept
{
    if (!peer.addressPresent)
        return Verdict::PeerAddressMissing;
    if (!ownPresent_ && !localRoutesPresent_)
        return Verdict::LocalAuthorityMissing;
    // Must come before the two loads below, which read up to byte 20 of the packet.
    if (!fastHasIpv4Header(packet, size))
        return Verdict::NotIpv4;
    const std::uint32_t source = fastLoad32(packet + 12);
    const std::uint32_t destination = fastLoad32(packet + 16);
    if (!isIpv4Unicast(source) || !isIpv4Unicast(destination))
        return Verdict::NotUnicast;
    // A peer address that is present but not canonical fails only this equality; the peer can
    // still send from its site routes.
    const bool fromPeerAddress = peer.addressComparable && source == peer.address;
    if (!fromPeerAddress && !anyContains(peer.routes, source))
        return Verdict::SourceNotAuthorized;
    const bool toOwnAddress = ownComparable_ && destination == own_;
    if (!toOwnAddress && !anyContains(localRoutes_, destination))
        return Verdict::DestinationNotAuthorized;
    return Verdict::Authorized;
}

RyString MeshFastRouteAuthority::reasonText(Verdict verdict, const std::uint8_t* packet, std::size_t size)
{
    switch (verdict) {
    case Verdict::Authorized:
        return RyString();
    case Verdict::PeerAddressMissing:
        return "peer-assigned-ip-missing";
    case Verdict::LocalAuthorityMissing:
        return "local-route-authority-missing";
    case Verdict::NotIpv4:
        return "not-ipv4";
    case Verdict::NotUnicast:
        return "not-ipv4-unicast";
    case Verdict::SourceNotAuthorized:
        // The size is tested again because this function does not run the header check itself: the
        // source ends at byte 12 + 4 = 16, the destination at 20.
        return size >= 16 ? "source-ip-not-authorized:" + dotted(fastLoad32(packet + 12)) : RyString();
    case Verdict::DestinationNotAuthorized:
        return size >= 20 ? "destination-ip-not-authorized:" + dotted(fastLoad32(packet + 16)) : RyString();
    }
    return RyString();
}
