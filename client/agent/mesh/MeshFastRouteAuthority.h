// MeshFastRouteAuthority: the route authority check of decrypted inbound
// packets (authorizePeerPacket) in integers, for the packet threads, built
// once on the agent's thread from the same inputs and deciding exactly as
// the text form does for every packet.
//
// The text form compares addresses as canonical dotted texts; here an
// address takes part in an equality only when its trimmed text is the
// canonical dotted form of the address it parses to, so a stored
// "10.0.0.08" matches no packet in either form. Emptiness is decided on the
// trimmed text as there. Site routes count only when valid, as
// SiteRoute::contains does.
//
// A plain value: copies are independent; const use from any thread.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "mesh/wire/SiteRoute.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct MeshPeerEntry;

class MeshFastRouteAuthority {
public:
    // Why a packet was refused, in the order the steps run.
    enum class Verdict : std::uint8_t {
        Authorized,
        PeerAddressMissing,
        LocalAuthorityMissing,
        NotIpv4,
        NotUnicast,
        SourceNotAuthorized,
        DestinationNotAuthorized,
    };

    // One peer's side: its reserved address and site routes.
    struct Peer {
        bool addressPresent = false;     // trimmed reservedIp not empty
        bool addressComparable = false;  // and canonical
        std::uint32_t address = 0;
        std::vector<SiteRoute> routes;   // the valid ones
    };

    MeshFastRouteAuthority() = default;
    // This device's side: its assigned address and site routes.
    MeshFastRouteAuthority(const RyString& localAddress, const RyList<SiteRoute>& localSiteRoutes);

    static Peer peerFrom(const MeshPeerEntry& entry);

    // The decision for `size` bytes of a decrypted packet from `peer`.
    Verdict authorize(const std::uint8_t* packet, std::size_t size, const Peer& peer) const noexcept;

    // The reason text authorizePeerPacket gives for the same refusal ("" for
    // Authorized): built only for a drop line, so only refusals pay for it.
    static RyString reasonText(Verdict verdict, const std::uint8_t* packet, std::size_t size);

    // The canonical dotted text of `address` ("10.0.0.8").
    static RyString dotted(std::uint32_t address);
    // True, with the address, when the trimmed text is exactly the canonical
    // dotted form of what it parses to.
    static bool canonicalAddress(const RyString& text, std::uint32_t& address);

private:
    static bool anyContains(const std::vector<SiteRoute>& routes, std::uint32_t address) noexcept;

    bool ownPresent_ = false;
    bool ownComparable_ = false;
    std::uint32_t own_ = 0;
    bool localRoutesPresent_ = false;  // the list was not empty (valid or not)
    std::vector<SiteRoute> localRoutes_;
};
