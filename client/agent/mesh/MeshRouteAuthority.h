// MeshRouteAuthority: the check every decrypted inbound packet passes before
// it reaches the adapter (its source must be the peer's own VPN address or
// inside one of the peer's site routes, its destination this device's
// address or inside one of this device's site routes), and the IPv4 header
// reading the outbound path uses to find a packet's peer.
//
// Address equality is a text comparison with the canonical dotted form the
// header reader writes ("10.0.0.8", no leading zeros, no blanks): a stored
// address counts as equal only when its trimmed text is exactly that form.
// Site-route membership is numeric. Code that compares the addresses as
// integers must keep that rule, or a "10.0.0.08" entry starts matching.
//
// Pure functions over the packet bytes; any thread; nothing is thrown and no
// byte outside the packet is read.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "mesh/wire/SiteRoute.h"

#include <cstdint>

struct MeshPeerEntry;

struct Ipv4AddressPair {
    RyString source;
    RyString destination;
};

// True when the peer may deliver the packet to this device. `reason`, when
// given, is emptied first and on false holds one of "peer-assigned-ip-missing",
// "local-route-authority-missing", "not-ipv4", "not-ipv4-unicast",
// "source-ip-not-authorized:<source>", "destination-ip-not-authorized:<dest>";
// the steps run in that order, so the first failing one decides.
bool authorizePeerPacket(const RyByteArray& packet, const RyString& localAddress,
                         const RyList<SiteRoute>& localSiteRoutes, const MeshPeerEntry& peer,
                         RyString* reason = nullptr);

// Empties both texts, then fills them from an IPv4 header: at least 20
// bytes, version 4, a header length of at least 20 that fits the packet.
// Options, total length and checksum are not examined.
bool readIpv4Addresses(const RyByteArray& packet, Ipv4AddressPair& addresses);

// The destination of an IPv4 packet; `destination` is emptied first.
bool ipv4DestinationText(const RyByteArray& packet, RyString& destination);

// False for 0.0.0.0, 255.255.255.255, loopback (127/8) and everything from
// 224 up; private and link-local addresses are unicast.
bool isIpv4Unicast(std::uint32_t address);
