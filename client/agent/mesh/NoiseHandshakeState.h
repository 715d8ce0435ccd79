// NoiseHandshakeState: the symmetric state of one Mesh V2 handshake (chaining
// key, handshake hash, cipher key and its nonce) with the six Noise
// operations over SHA-256, HKDF-SHA256 and ChaCha20-Poly1305
// ("Noise_XX_25519_ChaChaPoly_SHA256").
//
// This is the Mesh V2 flow, not a stock Noise handshake: the state is built
// only when the second message is made or read, the first message's
// ephemeral key is hashed then by both sides, and public keys enter as the
// bytes of their base64 texts. No stock Noise library interoperates with it,
// so none can be plugged in here; the operations below are the symmetric
// layer only, and MeshHandshake feeds them in the Mesh V2 order.
//
// A value owned by one handshake step or one session record; never shared.
// The key material is wiped when the state is reset, destroyed or assigned
// over. Errors: an optional text, cleared on success:
//   "Invalid Noise handshake state"  any operation but initialize on a state
//                                    whose chaining key or hash is not 32 bytes
//   "Invalid Noise mix key input"    mixKey uninitialised or with empty input
//   the texts of MeshV2Crypto        a failed seal, open, digest or HKDF step
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>

// Exactly 32 bytes, so it is both the first hash and the first chaining key.
inline constexpr char kNoiseProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";

class NoiseHandshakeState {
public:
    RyByteArray chainingKey;
    RyByteArray handshakeHash;
    RyByteArray cipherKey;
    std::uint64_t nonce = 0;

    NoiseHandshakeState() = default;
    ~NoiseHandshakeState() { reset(); }
    NoiseHandshakeState(const NoiseHandshakeState& other) = default;
    NoiseHandshakeState& operator=(const NoiseHandshakeState& other);
    NoiseHandshakeState(NoiseHandshakeState&& other) noexcept;
    NoiseHandshakeState& operator=(NoiseHandshakeState&& other) noexcept;

    // h = ck = the protocol name, no cipher key, nonce 0, then mixHash of the
    // prologue. True when chaining key and hash are both 32 bytes.
    bool initialize(const RyByteArray& prologue, RyString* error = nullptr);
    // h = SHA-256(h || data).
    bool mixHash(const RyByteArray& data, RyString* error = nullptr);
    // (ck, k) = HKDF(ck, ikm) into 64 bytes; nonce 0.
    bool mixKey(const RyByteArray& inputKeyMaterial, RyString* error = nullptr);
    // Seals under k, the Noise nonce and h as associated data (the plaintext
    // itself while there is no key), then mixHash of the ciphertext. On
    // failure the ciphertext is empty and nonce and hash are unchanged.
    bool encryptAndHash(const RyByteArray& plaintext, RyByteArray& ciphertext, RyString* error = nullptr);
    // The reverse; on failure the plaintext is empty and nonce and hash are
    // unchanged.
    bool decryptAndHash(const RyByteArray& ciphertext, RyByteArray& plaintext, RyString* error = nullptr);
    // HKDF(ck, empty) into k1 | k2: the initiator gets (k1, k2), the
    // responder (k2, k1); the first is the send key.
    bool split(bool initiator, RyByteArray& firstKey, RyByteArray& secondKey, RyString* error = nullptr) const;

    bool isInitialized() const noexcept;
    // Wipes the three byte arrays (null again) and sets the nonce to 0.
    void reset() noexcept;
};

// Four zero bytes, then the nonce little-endian (the data frames use
// big-endian; the two layouts must not be swapped).
RyByteArray noiseNonce(std::uint64_t nonce);

// "mesh-v2|noise-xx|2", then "|" and each of the trimmed session, initiator
// and responder ids and the two key versions in decimal; no trailing "|".
RyByteArray meshV2NoisePrologue(const RyString& sessionId, const RyString& initiatorClientId,
                                const RyString& responderClientId, int initiatorKeyVersion,
                                int responderKeyVersion);

// The bytes of the trimmed text: how keys enter the handshake (44 bytes for
// a base64 X25519 key).
RyByteArray trimmedTextBytes(const RyString& text);

// The trimmed text decoded leniently; true (error cleared) even when no byte
// came out, false (out empty, the decoder's message) only when decoding threw.
bool decodeHandshakeCiphertext(const RyString& text, RyByteArray& out, RyString* error = nullptr);
// Padded standard base64.
RyString handshakeCiphertextText(const RyByteArray& bytes);
