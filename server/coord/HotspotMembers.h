// HotspotMembers: the member entries of a hotspot as the hub's peer lists
// and the API's member route hand them out, built in one place.
//
// Each entry carries the owner's display name and whether the owner is
// still in (not disabled, not gone), and the member's latest signed bundle
// while it lasts: peers check it against their own signer, so an older
// signer's bundle is harmless.
//
// Threads: a plain function over the store; any thread.
#pragma once

#include "core/types/RyJsonArray.h"
#include "server/coord/store/CoordStore.h"

#include <cstdint>
#include <string>

class HotspotMembers {
public:
    // The entries of `hotspotId`'s members in the store's order (by device
    // id); a failure of the member list comes back as it is. `nowMs` decides
    // which bundles still count and which members are online.
    static CoordResult<RyJsonArray> entries(CoordStore& store, const std::string& hotspotId, std::int64_t nowMs);
};
