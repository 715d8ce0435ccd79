// OfflineAssignment: the device's own assignment in one VPN, kept for offline
// mode: its address ("ip"), "subnet", "gateway", "prefix", "mtu" and the
// signed offline bundle the coordination service issued for it
// ("offlineBundle", the bundle's signed JSON form; an empty object when
// none). The agent keeps one per hotspot id and mirrors them in the offline
// cache file.
//
// The bundle is checked with the signer key inside itself, so it is only as
// trustworthy as the control channel that delivered it and the cache file in
// the user's configuration folder.
//
// A plain value; pure functions; any thread. Reading never fails.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <cstdint>

class MeshSignatureMemo;

struct OfflineAssignment {
    RyString ip;
    RyString subnet;
    RyString gateway;
    std::int32_t prefix = 0;
    std::int32_t mtu = 0;
    RyJsonObject offlineBundle;

    // Texts and integers by the offline member rules (absent: empty, 0);
    // "offlineBundle" copied when it is an object.
    static OfflineAssignment fromJson(const RyJsonObject& object);
    RyJsonObject toJson() const;

    // True when the trimmed address and subnet are not empty, prefix is
    // above 0 and MTU at least 576, the bundle is valid, names a client id
    // and exactly this address, and its signature verifies with its own
    // signer key (through the memo when one is given). The gateway takes no
    // part; expiry is not checked.
    bool hasValidOfflineBundle(MeshSignatureMemo* memo = nullptr) const;
};
