// MeshFastPeerIndex: the outbound peer lookup of the directory
// (MeshPeerDirectory::findForAddress) in integers, for the packet threads:
// built once on the agent's thread from the directory, it answers for a
// packet's destination address exactly what the directory answers for its
// dotted text.
//
// The directory first looks the text up in its reserved-address index, as
// stored: an index key takes part here only when it is exactly the
// canonical dotted form of an address, so "10.0.0.08" still matches no
// packet. Then comes the longest site-route prefix over every peer's routes
// in list order, with no answer when two peers tie at the best length; ids
// resolve through the entries as there (an id the entries no longer hold
// answers nothing).
//
// A plain value: copies are independent; const use from any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

class MeshPeerDirectory;

class MeshFastPeerIndex {
public:
    MeshFastPeerIndex() = default;
    explicit MeshFastPeerIndex(const MeshPeerDirectory& directory);

    // The client id of the peer that owns `address`; null when none does or
    // the best prefix is ambiguous. Valid as long as the index.
    const RyString* peerFor(std::uint32_t address) const;

    // True when `text` is exactly (no blanks) the canonical dotted form of
    // an address, given in `address`.
    static bool exactCanonical(const RyString& text, std::uint32_t& address);

private:
    struct Route {
        std::uint32_t network = 0;
        std::uint32_t mask = 0;
        std::int32_t prefixLength = 0;
        RyString clientId;     // as the route list holds it
        RyString resolvedId;   // the entry it resolves to; empty when none
    };

    std::unordered_map<std::uint32_t, RyString> exact_;  // address -> resolved id
    std::vector<Route> routes_;                          // valid routes, list order
};
