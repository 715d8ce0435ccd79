/*
 * Flattens a peer directory into a hash map of exact addresses and a list of masked routes, then
 * answers lookups from those two alone. The constructor resolves client ids up front, so a lookup
 * parses no text and does not go back to the directory. An exact hit ends the lookup before routes
 * are weighed.
 */
#include "client/agent/mesh/MeshFastPeerIndex.h"

#include "client/agent/mesh/MeshFastRouteAuthority.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "mesh/wire/Ipv4Text.h"
#include "mesh/wire/SiteRoute.h"

bool MeshFastPeerIndex::exactCanonical(const RyString& text, std::uint32_t& address)
{
    std::uint32_t parsed = 0;
    if (text.isEmpty() || !halvo::parseIpv4(text, parsed) || MeshFastRouteAuthority::dotted(parsed) != text)
        return false;
    address = parsed;
    return true;
}

MeshFastPeerIndex::MeshFastPeerIndex(const MeshPeerDirectory& directory)
{
    for (const auto& [key, clientId] : directory.addressIndex()) {
        std::uint32_t address = 0;
        const MeshPeerEntry* entry = directory.find(clientId);
        // An index hit whose id no longer resolves falls through to the
        // prefix walk there, so it is left out here.
        if (entry != nullptr && exactCanonical(key, address))
            exact_.emplace(address, entry->clientId);
    }
    for (const MeshPeerRoute& item : directory.routeList()) {
        if (!item.route.isValid())
            continue;
        const MeshPeerEntry* entry = directory.find(item.clientId);
        // A route whose id does not resolve stays in the list with an empty resolvedId: it can
        // still win or tie on prefix length, and then the answer is null instead of a shorter
        // route's peer.
        routes_.push_back(Route{item.route.network, item.route.mask, item.route.prefixLength, item.clientId,
                                entry != nullptr ? entry->clientId : RyString()});
    }
}

const RyString* MeshFastPeerIndex::peerFor(std::uint32_t address) const
{
    const auto exact = exact_.find(address);
    if (exact != exact_.end())
        return &exact->second;
    const Route* best = nullptr;
    bool ambiguous = false;
    for (const Route& candidate : routes_) {
        if ((address & candidate.mask) != candidate.network)
            continue;
        if (best == nullptr || candidate.prefixLength > best->prefixLength) {
            best = &candidate;
            // A longer prefix cancels a tie among shorter ones: /16 of A, /16 of B, then /24 of C
            // answers C.
            ambiguous = false;
        } else if (candidate.prefixLength == best->prefixLength && candidate.clientId != best->clientId) {
            ambiguous = true;
        }
    }
    if (best == nullptr || ambiguous || best->resolvedId.isEmpty())
        return nullptr;
    return &best->resolvedId;
}
