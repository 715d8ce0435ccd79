// OfflineRelay: a signalling message or a Mesh V2 data frame passed hop by
// hop through members that reach each other directly: "type"
// "mesh-v2-offline-relay", "protocolVersion" 2, "groupHash", "relayId" (16
// random bytes as 32 hexadecimal digits, kept by every forwarder),
// "sourceClientId", "targetClientId", "previousHopClientId" (the member that
// sent this copy), "ttl" (4 at creation, one less per hop), "payloadKind"
// ("control" or "data"), then "control" or "dataFrameBase64".
//
// Nothing but the group hash vouches for a relay: any member can claim any
// source id, so what a relay carries is trusted only through the handshake
// or the session keys it is checked with.
//
// A plain value; pure functions; any thread. Reading never fails.
#pragma once

#include "core/types/RyString.h"
#include "mesh/wire/MeshV2SignalMessage.h"

#include <cstdint>

class RyJsonObject;

inline constexpr const char* kOfflineRelayControl = "control";
inline constexpr const char* kOfflineRelayData = "data";

struct OfflineRelay {
    RyString groupHash;
    RyString relayId;
    RyString sourceClientId;
    RyString targetClientId;
    RyString previousHopClientId;
    std::int32_t ttl = 4;
    RyString payloadKind;
    MeshV2SignalMessage control;
    RyString dataFrameBase64;

    // "ttl" 4 when absent; "control" only from an object (no fallback to the
    // relay object itself); "dataFrameBase64" read whatever the payload kind.
    static OfflineRelay fromJson(const RyJsonObject& object);
    // "control" only for the kind "control", "dataFrameBase64" only for
    // "data", neither for another kind.
    RyJsonObject toJson() const;
    // Receiver's and sender's check: group hash, relay id, source and target
    // not blank; source and target differ; ttl from 1 to 4; kind "control"
    // with a valid signalling message or "data" with a non-blank frame text
    // (letter case counts: "Data" is invalid).
    bool isValid() const;
};
