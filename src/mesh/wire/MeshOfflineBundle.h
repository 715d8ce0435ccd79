// MeshOfflineBundle: the signed statement with which a device keeps working
// in a VPN ("hotspot") while the coordination service cannot be reached. It
// names the device (client id, reserved address, subnet, gateway, prefix,
// MTU), carries its public Mesh V2 identity, grants "mesh-v2-offline" for a
// time window, and is signed with Ed25519 by a signer whose public key
// travels in the bundle. The group hash binds the hotspot to that signer key,
// so agents of one VPN recognise each other's bundles without any key built
// into the program. The coordination service builds and signs bundles with
// this very code, so the canonical text it signs is the one agents verify.
//
// JSON keys: "hotspot", "groupHash", "clientId", "reservedIp", "subnet",
// "gateway", "prefix", "mtu", "meshV2" (the device's E2EE block), "rights",
// "issuedAt", "expiresAt", "epoch", "signerKeyId", "signerPublicKey",
// "signature"; written forms add "version" 1 and, signed, "bundleHash";
// readers ignore both.
//
// Trust: a device's own bundle is checked with the signer key inside
// itself, so its trust comes from the control channel that delivered it and
// from the cache file in the user's configuration folder. Whoever can write
// that file can plant a bundle with another signer and group; that is the
// user's own trust domain, as for every other file there. A peer's bundle
// must be verified with the signer key of the device's own bundle, never
// with one taken from the peer's bundle alone.
//
// Lenient base64: key and signature texts decode up to the first character
// outside the alphabet, so two different signature texts can verify alike
// and still give two bundle hashes. Distinct texts do not mean distinct
// signatures.
//
// Times are whole seconds since 1970 UTC, passed in by the caller; nothing
// here reads a clock. A plain value; pure functions; any thread. Reading
// never fails (isValid decides whether a bundle is used).
#pragma once

#include "core/types/RyString.h"
#include "mesh/wire/MeshE2eeInfo.h"

#include <cstdint>

class RyJsonObject;

// The reasons for which an offline bundle is refused, tested in this order.
// The offline handlers send and log them; peers compare the exact texts.
inline constexpr const char* kOfflineReasonLocalBundleUnavailable = "local-bundle-unavailable";
inline constexpr const char* kOfflineReasonInvalidBundle = "invalid-bundle";
inline constexpr const char* kOfflineReasonSignerOrGroupMismatch = "bundle-signer-or-group-mismatch";
inline constexpr const char* kOfflineReasonBundleExpired = "bundle-expired";

// The only right a bundle may grant.
inline constexpr const char* kOfflineBundleRights = "mesh-v2-offline";

// Empty when the trimmed hotspot or the trimmed signer key is empty; else
// sha256Hex of "halvo-mesh-offline-group|" + hotspot + "|" + signer key (both
// trimmed): 64 lower-case hexadecimal digits.
RyString meshOfflineGroupHash(const RyString& hotspot, const RyString& signerPublicKey);

struct MeshOfflineBundle {
    RyString hotspot;
    RyString groupHash;
    RyString clientId;
    RyString reservedIp;
    RyString subnet;
    RyString gateway;
    std::int32_t prefix = 0;
    std::int32_t mtu = 0;
    MeshE2eeInfo meshV2;
    RyString rights = kOfflineBundleRights;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;
    std::int32_t epoch = 0;
    RyString signerKeyId;
    RyString signerPublicKey;
    RyString signature;

    // Texts through their values' text forms, trimmed (a number gives its
    // digits, null "null", an object or array the empty text); "prefix",
    // "mtu", "epoch" by jsonIntValue, the two times by jsonInt64Value;
    // "meshV2" from that object when it is one, else from the top-level e2ee
    // keys of the bundle object itself; blank rights become
    // "mesh-v2-offline".
    static MeshOfflineBundle fromJson(const RyJsonObject& object);

    // "version" 1 and every field but the signature, texts as stored, the
    // identity through MeshE2eeInfo::toJson.
    RyJsonObject toJson() const;
    // toJson plus "signature" (as stored) and "bundleHash". The form in
    // which a bundle travels to peers and into the cache file.
    RyJsonObject toSignedJson() const;

    // The text the signature covers: "halvo-mesh-offline-bundle|1|", then
    // the fields in a fixed order, texts trimmed and written as byte length,
    // ":" and the text, numbers in decimal, the parts joined by "|". The
    // identity's transport fields enter normalised. Byte for byte what the
    // coordination service signs.
    RyString canonicalText() const;
    // sha256Hex of the canonical text, "|" and the trimmed signature.
    RyString bundleHash() const;

    // The structural rules, first failure wins: hotspot, group hash (equal,
    // as stored, to meshOfflineGroupHash of hotspot and signer key), client
    // id and address present; prefix above 0 and MTU at least 576; a usable
    // identity that is verified and not revoked; rights "mesh-v2-offline";
    // issuedAt above 0 and below expiresAt; epoch not negative; signer key
    // id, signer key and signature present. Reads no clock and checks no
    // signature.
    bool isValid() const;
    // now >= expiresAt. A bundle issued in the future is not refused here.
    bool isExpired(std::int64_t now) const;

    // Signs the canonical text with the Ed25519 private key text and stores
    // the base64 signature. On failure the signature is left empty, false is
    // answered and `error` holds MeshV2Crypto's text ("Invalid private key",
    // the library's text).
    bool sign(const RyString& signerPrivateKey, RyString* error = nullptr);
    // True when the trimmed signature verifies over the canonical text with
    // the given Ed25519 public key text; `error` is cleared then. False
    // with "Invalid public key" for a key that does not load, "Invalid Mesh
    // V2 signature" for a signature that does not verify (one that decodes
    // to no byte among them), or the library's text on a library failure.
    bool verifySignature(const RyString& signerPublicKeyText, RyString* error = nullptr) const;
};
