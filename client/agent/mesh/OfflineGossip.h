// OfflineGossip: an agent's unicast answer in offline mode: "type"
// "mesh-v2-offline-gossip", "protocolVersion" 2, "groupHash", "sourceBundle"
// (the sender's own bundle in its signed form), "peers" (offline bundles of
// other members, at most 16, taken unchanged from the member list; an empty
// array when it shares none) and "hopLimit" (always 1 from a sender; a
// gossip is never forwarded).
//
// A receiver does not apply isValid: it compares the group hash with its
// own and verifies the source bundle with its own bundle's signer key.
//
// A plain value; pure functions; any thread. Reading never fails.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyString.h"
#include "mesh/wire/MeshOfflineBundle.h"

#include <cstdint>

class RyJsonObject;

struct OfflineGossip {
    RyString groupHash;
    MeshOfflineBundle sourceBundle;
    // The elements as received, of any kind; a receiver reads the objects
    // among them with MeshOfflineBundle::fromJson.
    RyJsonArray peers;
    std::int32_t hopLimit = 1;

    // "sourceBundle" only from an object (else the default bundle, which is
    // invalid); "peers" only from an array (else empty); "hopLimit" 1 when
    // absent.
    static OfflineGossip fromJson(const RyJsonObject& object);
    // The source bundle through toSignedJson; "peers" always an array.
    RyJsonObject toJson() const;
    // Sender's check: the group hash not blank, the source bundle valid and
    // holding exactly that group hash, hopLimit from 0 to 4.
    bool isValid() const;
};
