// TransportPreferences: the remote method "setRemoteConfig" (a key set from
// a text, in the key's current type) and the objects that tell the
// coordination service which Mesh V2 data transports the agent takes.
//
// The agent presents itself as a UDP-only node: both transport keys are
// stored as "udp" whatever they are given. Agent thread only.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

class ControlPlaneContext;

class TransportPreferences {
public:
    explicit TransportPreferences(ControlPlaneContext& context);

    // Stores `value` under `key` in the type the key holds now: a bool is
    // true for exactly "true" or "1"; an integer (or a double without
    // fraction) is RyString::toInt of the text, 0 with the framework's
    // "Invalid int conversion in RyString: " line when it is none; anything
    // else (an unknown key included) becomes a JSON string. Saved and
    // published; the key's reaction runs on a real change. Always true.
    bool setRemoteConfig(const RyString& key, const RyString& value);

    // {"preferred", "supported", "supportsWss", "supportsUdp"}: the
    // normalised preference ("auto" when it is none of the three or empty)
    // and the list's two flags, "supported" in the fixed order "wss", "udp".
    static RyJsonObject meshTransportCapabilityJson(const RyString& preference, const RyString& list);
    // The capability members plus "e2eeDataTransportPreference" (the
    // normalised preference, empty when unrecognised) and
    // "e2eeSupportedTransports" (the normalised list).
    static RyJsonObject transportPreferenceJson(const RyString& preference, const RyString& list);

private:
    ControlPlaneContext& context_;
};
