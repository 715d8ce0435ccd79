// OfflineAnnounce: the hello an agent in offline mode sends to the offline
// multicast group: "type" "mesh-v2-offline-announce", "protocolVersion" 2,
// "groupHash" (of the sender's own bundle, as the bundle holds it) and
// "nonce" (12 fresh random bytes as 24 hexadecimal digits). It proves
// nothing: a receiver answers it with a gossip carrying its signed bundle.
//
// A plain value; pure functions; any thread. Reading never fails.
#pragma once

#include "core/types/RyString.h"

class RyJsonObject;

struct OfflineAnnounce {
    RyString groupHash;
    RyString nonce;

    // Both texts by offlineTextMember; other members are ignored.
    static OfflineAnnounce fromJson(const RyJsonObject& object);
    RyJsonObject toJson() const;
    // The group hash not blank and, as stored, at least 32 bytes long; the
    // nonce not blank. Applied by senders and receivers.
    bool isValid() const;
};
