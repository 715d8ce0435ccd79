// MeshE2eeInfo: the public end-to-end-encryption block of one device: its
// Ed25519 identity key and X25519 static key (base64), fingerprint, the
// operator's verification and revocation stamps, key version, and the data
// transports it prefers and supports. The local device and every peer are
// described by it; private keys never are.
//
// JSON keys: "e2eeCapable", "e2eeIdentityPubKey", "e2eeStaticEncPubKey",
// "e2eeFingerprint", "e2eeVerifiedAt", "e2eeRevokedAt",
// "e2eeDataTransportPreference", "e2eeSupportedTransports", "e2eeKeyVersion";
// the transport part may also come as a nested "transport" object
// ("preferred", "supported", "supportsWss", "supportsUdp").
//
// A plain value. Reading never fails: missing keys, wrong types and unknown
// names fall back to the defaults, and isUsable decides whether the block
// may carry traffic.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyJsonObject;
class RyJsonValue;

struct MeshE2eeInfo {
    RyString identityPublicKey;
    RyString staticEncryptionPublicKey;
    RyString fingerprint;
    RyString verifiedAt;
    RyString revokedAt;
    // "auto", "wss", "udp", or empty when the received value named none.
    RyString dataTransportPreference = "auto";
    // A normalised transport list (never empty after reading).
    RyString supportedTransports = "wss";
    std::int32_t keyVersion = 0;
    bool capable = false;

    // Texts are the values' text forms, trimmed (a number gives its digits,
    // null "null", an object or array the empty text); "e2eeCapable" is true
    // for true or a non-zero number; "e2eeKeyVersion" takes an integer's low
    // 32 bits, a boolean as 0 or 1, a double truncated, anything else 0. The
    // preference comes from "e2eeDataTransportPreference", else "preferred",
    // else the "transport" object's "preferred" (an unknown name stores the
    // empty text and stops the search); the list from this object's
    // declaration, else the "transport" object's, else "wss".
    static MeshE2eeInfo fromJson(const RyJsonObject& object);

    // Exactly the nine keys: the preference named again (unknown: empty
    // text), the list normalised, the key version as an integer.
    RyJsonObject toJson() const;

    // Capable; identity key, static key and fingerprint non-blank; revokedAt
    // blank; key version above 0.
    bool isUsable() const;
};

// A key version value: an integer's low 32 bits, a boolean 0 or 1, a double
// truncated toward zero (saturated), anything else (a numeric text among
// them) 0.
std::int32_t readMeshKeyVersion(const RyJsonValue& value);

// The block of a device object: its "meshV2" value when that is an object,
// else the device object itself.
MeshE2eeInfo readDeviceMetadata(const RyJsonObject& device);
