// MeshIdentity: the device's long-lived Mesh V2 identity, an Ed25519
// identity key and an X25519 static key. The public halves, their
// fingerprint and the key version live in the agent's settings store
// ("HALVO"/"HalvoVpnAgent", group "meshV2Identity"); the private halves in
// the secret store ("HALVO"/"HalvoVpnAgent"/"meshV2Identity", keys
// "identityPrivateKey" and "staticEncryptionPrivateKey").
//
// Made lazily by ensure: the stored identity is loaded, or a new one is
// generated and stored when nothing usable is there (no secret file, no key
// version). A stored part that is there but cannot be read or opened never
// leads to a new identity: the device would get a new fingerprint and lose
// the operator's verification, so ensure fails and leaves every file as it
// is until the next call. Loading also derives both public keys from the
// private ones; public fields that do not match (a crash between the two
// writes of a store) are rewritten from the private keys.
//
// Private key texts never reach a log line or an error text, and are wiped
// when a snapshot ends.
//
// Threads: the agent's thread only.
#pragma once

#include "core/platform/crypto/CurveKey.h"
#include "core/types/RyString.h"
#include "mesh/wire/MeshE2eeInfo.h"

#include <functional>

class RyJsonObject;

namespace ry::plat {
class CryptoProvider;
}

// The public block and the two private keys (padded base64 of 32 raw bytes).
// Moved, never copied; the private texts are wiped on destruction and reset.
struct MeshIdentitySnapshot {
    MeshE2eeInfo info;
    RyString identityPrivateKey;
    RyString staticEncryptionPrivateKey;

    MeshIdentitySnapshot() = default;
    ~MeshIdentitySnapshot() { reset(); }
    MeshIdentitySnapshot(const MeshIdentitySnapshot&) = delete;
    MeshIdentitySnapshot& operator=(const MeshIdentitySnapshot&) = delete;
    MeshIdentitySnapshot(MeshIdentitySnapshot&& other) noexcept;
    MeshIdentitySnapshot& operator=(MeshIdentitySnapshot&& other) noexcept;

    // Usable block and both private keys not blank.
    bool isComplete() const;
    // Back to the defaults, private texts wiped.
    void reset() noexcept;
};

class MeshIdentity {
public:
    // `notice` receives the one line written when stored public fields were
    // repaired; it may be empty.
    explicit MeshIdentity(std::function<void(const RyString&)> notice = {});

    // Loads, repairs or creates the identity; true when it is complete. On
    // false `error` (when given) says why and the identity in memory is
    // unchanged.
    bool ensure(RyString* error = nullptr);
    bool isLoaded() const noexcept { return loaded_; }
    bool isComplete() const;

    const MeshIdentitySnapshot& snapshot() const noexcept { return snapshot_; }
    const MeshE2eeInfo& info() const noexcept { return snapshot_.info; }
    // The X25519 static private key, loaded once with the identity; null
    // before a successful ensure.
    const ry::plat::CurveKey& staticKey() const noexcept { return staticKey_; }

    // The nine "e2ee..." keys of the public block.
    void e2eeJson(RyJsonObject& out) const;

    // sha256Hex of identityPublicKey + "|" + staticEncryptionPublicKey.
    // Throws std::runtime_error when the digest fails.
    RyString computeFingerprint(const RyString& identityPublicKey, const RyString& staticPublicKey) const;

    // Tests only: the digest goes through `provider` (null: the system's).
    void TEST_setHashProvider(ry::plat::CryptoProvider* provider) noexcept { hashProvider_ = provider; }
    // Tests only: takes a complete identity as if it had been loaded, so
    // several identities can live in one process; nothing is stored.
    bool TEST_adopt(MeshIdentitySnapshot&& snapshot, RyString* error = nullptr)
    {
        RyString failure;
        const bool ok = adopt_(std::move(snapshot), failure);
        if (error != nullptr)
            *error = failure;
        return ok;
    }

private:
    enum class LoadOutcome { Loaded, Absent, Damaged };

    LoadOutcome load_(MeshIdentitySnapshot& snapshot, RyString& error) const;
    bool generate_(MeshIdentitySnapshot& snapshot, RyString& error) const;
    bool persist_(const MeshIdentitySnapshot& snapshot, RyString& error) const;
    static bool writePublicFields_(const MeshE2eeInfo& info, RyString& error);
    bool adopt_(MeshIdentitySnapshot&& snapshot, RyString& error);

    std::function<void(const RyString&)> notice_;
    ry::plat::CryptoProvider* hashProvider_ = nullptr;
    MeshIdentitySnapshot snapshot_;
    ry::plat::CurveKey staticKey_;
    bool loaded_ = false;
};
