// OfflineNegotiate: a Mesh V2 signalling message sent straight to its target
// on the local network while the coordination service is unreachable:
// "type" "mesh-v2-offline-negotiate", "protocolVersion" 2, "groupHash" and
// "control" (the signalling message as MeshV2SignalMessage writes it).
// Nothing but the group hash vouches for it; the handshake it carries does.
//
// A plain value; pure functions; any thread. Reading never fails.
#pragma once

#include "core/types/RyString.h"
#include "mesh/wire/MeshV2SignalMessage.h"

class RyJsonObject;

struct OfflineNegotiate {
    RyString groupHash;
    MeshV2SignalMessage control;

    // "control" from that member when it is an object; otherwise the
    // signalling members are read from the negotiate object itself.
    static OfflineNegotiate fromJson(const RyJsonObject& object);
    RyJsonObject toJson() const;
    // Receiver's check: the group hash not blank and a valid signalling
    // message.
    bool isValid() const;
};
