// OfflinePeer: what offline mode knows of one other device of the VPN,
// learned from its verified offline bundle: the bundle itself, how the device
// was heard (directly from a local-network endpoint, or through a neighbour
// that relays for it) and when its bundle was last accepted.
//
// Written by the offline handlers once they have accepted the bundle; the
// session machine reads `direct`, `endpointHost` and `endpointPort` when it
// opens a session to an offline peer. A plain value; any thread, one owner.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <cstdint>

struct OfflinePeer {
    RyString clientId;
    RyString fingerprint;
    RyString groupHash;
    // The address the device was heard from directly.
    RyString endpointHost;
    // The neighbour's client id through which the device is reached.
    RyString relayVia;
    std::uint16_t endpointPort = 0;
    // Seconds since 1970 of the latest accepted bundle.
    std::int64_t lastSeenAt = 0;
    // The device's signed bundle in its JSON form.
    RyJsonObject bundleJson;
    bool verified = false;
    // endpointHost and endpointPort are valid.
    bool direct = false;
    // The device is reached through relayVia.
    bool relayed = false;
};
