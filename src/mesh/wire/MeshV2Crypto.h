// MeshV2Crypto: the stateless cryptographic operations of the Mesh V2 peer
// transport: X25519 and Ed25519 key pairs, X25519 agreement and the Noise
// triple agreement, Ed25519 signatures, ChaCha20-Poly1305 with the packet
// nonce, SHA-256, HMAC-SHA256, HKDF-SHA256, the session-key derivation and
// random bytes. Every operation goes through ry::plat::PeerCryptoProvider
// (and SHA-256 through ry::plat::CryptoProvider); library key objects live
// only inside one call, except the CurveKey a caller loads once and passes to
// the x25519 overload.
//
// Keys and signatures travel as padded standard base64 texts of the raw
// bytes; key texts are trimmed before decoding, and decoding is lenient (it
// stops at the first character outside the alphabet), so two different texts
// can name the same key.
//
// Threads: any, at once; nothing is kept between calls. Secrets made inside
// an operation (raw private keys, agreement outputs, PRKs, HKDF blocks) sit
// in wiping buffers and are gone when it returns.
//
// Errors: every operation takes an optional error text. On success it is
// cleared, except by hmacSha256, hkdfExtract, generateKeyPair and the two
// key loaders, which leave it untouched. On failure the answer is false (or
// an empty or null result), every output is empty, and the text is one of:
//   "Invalid private key" / "Invalid public key"   (loaders, and x25519,
//       tripleDh, sign, verify through them) a key text empty or decoding to
//       no byte; written only when the text is still empty
//   "Invalid ChaCha20-Poly1305 key or nonce"        seal: key not 32 bytes or
//       nonce not 12
//   "Invalid ChaCha20-Poly1305 ciphertext"          open: key not 32, nonce
//       not 12, or input shorter than 16 bytes
//   "ChaCha20-Poly1305 authentication failed"       open: tag mismatch; only
//       when still empty
//   "Invalid Mesh V2 ciphertext"                    openPacket: key not 32 or
//       input shorter than 16
//   "Mesh V2 packet authentication failed"          openPacket: the open
//       failed with the authentication text
//   "Invalid Mesh V2 signature"                     verify: mismatch; only when
//       still empty
//   "Empty Mesh V2 shared secret"                   deriveSessionKeys
//   "Invalid HKDF output length"                    hkdfExpand: more than 255
//       blocks asked for
//   the library's text of the failed step, else "OpenSSL error"
//                                                   any library failure
// Every operation empties the thread's library error queue before it starts,
// so the library's text is always that of this operation's failure.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"
#include "mesh/wire/MeshV2KeyPair.h"

#include <cstddef>
#include <cstdint>

namespace ry::plat {
class CurveKey;
class PeerCryptoProvider;
}  // namespace ry::plat

class MeshV2Crypto {
public:
    // A new key pair as base64 texts (public, private); both empty on
    // failure.
    static bool generateKeyPair(MeshV2KeyAlgorithm algorithm, RyString& publicKey, RyString& privateKey,
                                RyString* error = nullptr);
    // The record is emptied first; true when the generated pair is valid.
    static bool generateX25519KeyPair(MeshV2KeyPair& pair, RyString* error = nullptr);
    static bool generateEd25519KeyPair(MeshV2KeyPair& pair, RyString* error = nullptr);

    // Lenient base64 of the text as given (not trimmed); true even when no
    // byte came out; false only when decoding threw (the text is then the
    // exception's message).
    static bool decodeBase64(const RyString& text, RyByteArray& out, RyString* error = nullptr);

    // The key of a base64 text (trimmed first); null on failure.
    static ry::plat::CurveKey loadPrivateKey(MeshV2KeyAlgorithm algorithm, const RyString& text,
                                             RyString* error = nullptr);
    static ry::plat::CurveKey loadPublicKey(MeshV2KeyAlgorithm algorithm, const RyString& text,
                                            RyString* error = nullptr);

    // The base64 public half of a base64 private key (trimmed first): what a
    // stored private key must answer for the published text beside it.
    // Empty on failure; clears the error text on success.
    static bool derivePublicKey(MeshV2KeyAlgorithm algorithm, const RyString& privateKey, RyString& publicKey,
                                RyString* error = nullptr);

    // The 32-byte X25519 shared secret of the own private key and the peer's
    // public key. The second form takes an own key loaded once (an X25519
    // private CurveKey), so a long-lived static key is not decoded per call.
    static bool x25519(const RyString& ownPrivateKey, const RyString& peerPublicKey, RyByteArray& shared,
                       RyString* error = nullptr);
    static bool x25519(const ry::plat::CurveKey& ownPrivateKey, const RyString& peerPublicKey, RyByteArray& shared,
                       RyString* error = nullptr);

    // 96 bytes: DH(e, E), then DH(e, S) and DH(s, E) for the initiator, DH(s,
    // E) and DH(e, S) for the responder, so both ends produce the same bytes.
    static bool tripleDh(const RyString& ownEphemeralPrivate, const RyString& peerEphemeralPublic,
                         const RyString& ownStaticPrivate, const RyString& peerStaticPublic, bool isInitiator,
                         RyByteArray& out, RyString* error = nullptr);

    // The Ed25519 signature of the message as an 88-character base64 text.
    static bool sign(const RyString& privateKey, const RyByteArray& message, RyString& signature,
                     RyString* error = nullptr);
    // The signature text is decoded as given (not trimmed); one that decodes
    // to nothing answers false and leaves the error text untouched.
    static bool verify(const RyString& publicKey, const RyByteArray& message, const RyString& signature,
                       RyString* error = nullptr);

    // ChaCha20-Poly1305: `out` is the ciphertext followed by the 16-byte tag.
    static bool seal(const RyByteArray& key, const RyByteArray& nonce, const RyByteArray& aad,
                     const RyByteArray& plaintext, RyByteArray& out, RyString* error = nullptr);
    static bool open(const RyByteArray& key, const RyByteArray& nonce, const RyByteArray& aad,
                     const RyByteArray& ciphertext, RyByteArray& out, RyString* error = nullptr);

    // Four zero bytes, then the counter big-endian.
    static RyByteArray packetNonce(std::uint64_t counter);
    static bool sealPacket(const RyByteArray& key, std::uint64_t counter, const RyByteArray& aad,
                           const RyByteArray& plaintext, RyByteArray& out, RyString* error = nullptr);
    static bool openPacket(const RyByteArray& key, std::uint64_t counter, const RyByteArray& aad,
                           const RyByteArray& ciphertext, RyByteArray& out, RyString* error = nullptr);
    // The same into the caller's memory, so a frame is sealed where it is
    // sent from: seal writes size + 16 bytes to `out`, open size - 16
    // (wiped on failure). `aad` may end where `out` begins. The errors are
    // those above.
    static bool sealPacket(const RyByteArray& key, std::uint64_t counter, const std::uint8_t* aad, std::size_t aadSize,
                           const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out,
                           RyString* error = nullptr);
    static bool openPacket(const RyByteArray& key, std::uint64_t counter, const std::uint8_t* aad, std::size_t aadSize,
                           const std::uint8_t* ciphertext, std::size_t size, std::uint8_t* out,
                           RyString* error = nullptr);

    // 32 bytes each; empty on failure.
    static RyByteArray sha256(const RyByteArray& bytes, RyString* error = nullptr);
    static RyByteArray hmacSha256(const RyByteArray& key, const RyByteArray& data, RyString* error = nullptr);
    // An empty salt stands for 32 zero bytes.
    static RyByteArray hkdfExtract(const RyByteArray& salt, const RyByteArray& inputKeyMaterial,
                                   RyString* error = nullptr);
    // `length` bytes (a length below 1 gives none and succeeds; more than
    // 255 * 32 fails).
    static bool hkdfExpand(const RyByteArray& prk, const RyByteArray& info, int length, RyByteArray& out,
                           RyString* error = nullptr);
    // HKDF over the shared secret with the info "mesh-v2-session-keys" into
    // 64 bytes A | B: the initiator gets (A, B), the responder (B, A).
    static bool deriveSessionKeys(const RyByteArray& sharedSecret, const RyByteArray& salt, bool isInitiator,
                                  RyByteArray& firstKey, RyByteArray& secondKey, RyString* error = nullptr);

    // `count` bytes from the system's generator (getrandom); a count below 1
    // gives none and succeeds.
    static bool randomBytes(int count, RyByteArray& out, RyString* error = nullptr);

    // The calling thread's oldest queued library error text (taken off the
    // queue), else "OpenSSL error".
    static RyString openSslErrorText();

    // Routes every operation through `provider` until called again with
    // null. Tests only; not for concurrent use with running operations.
    static void TEST_setProvider(ry::plat::PeerCryptoProvider* provider) noexcept;
};
