// PeerCryptoProvider: the cryptography of the peer transport over the
// system's library: X25519 and Ed25519 keys (generation, raw import and
// export), X25519 agreement, Ed25519 signatures without pre-hash, HMAC-SHA256
// and ChaCha20-Poly1305 with a 16-byte tag, plus the library's per-thread
// error queue.
//
// PeerCryptoProvider::system() answers the process-wide provider; it is
// created on first use (thread-safe) and never destroyed. The cipher and the
// digest are fetched once per process and shared. Every operation may run on
// any thread at once; an AeadContext is used by one thread at a time.
//
// Errors: no call throws. Every operation first empties the calling thread's
// error queue, so lastErrorText() right after a failure names that failure
// and never one left behind by other code on the thread (a TLS socket, say).
// A tag or signature mismatch is an answer of its own (AuthFailed, Mismatch)
// and queues nothing. Secret outputs land in SecretBytes, which wipe
// themselves; on failure every output is empty.
//
// Tests substitute failures through ForwardingPeerCryptoProvider
// (fake/crypto/FaultyPeerCryptoProvider.h).
#pragma once

#include "core/platform/crypto/CurveKey.h"
#include "core/platform/crypto/SecretBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ry::plat {

enum class VerifyResult { Valid, Mismatch, Error };
enum class AeadOpenResult { Ok, AuthFailed, Error };

// ChaCha20-Poly1305 under one 32-byte key, for any number of nonces: keyed
// once, then each seal or open runs with its own 12-byte nonce. Associated
// data of size 0 is not fed to the cipher.
class AeadContext {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    virtual ~AeadContext() = default;
    // False unless `size` is 32 (or the library refuses); the key is kept
    // (wiped at the end) until the next setKey.
    virtual bool setKey(const std::uint8_t* key, std::size_t size) noexcept = 0;
    // Writes plainSize + 16 bytes to `out` (ciphertext, then tag). False
    // without a key, for a nonce that is not 12 bytes, or on a library
    // failure.
    virtual bool seal(const std::uint8_t* nonce, std::size_t nonceSize, const std::uint8_t* aad,
                      std::size_t aadSize, const std::uint8_t* plain, std::size_t plainSize,
                      std::uint8_t* out) noexcept = 0;
    // `in` is ciphertext followed by the tag (inSize >= 16); writes
    // inSize - 16 bytes to `out`. AuthFailed when the tag does not match
    // (the output is then zeroed); Error without a key, for bad sizes or on a
    // library failure.
    virtual AeadOpenResult open(const std::uint8_t* nonce, std::size_t nonceSize, const std::uint8_t* aad,
                                std::size_t aadSize, const std::uint8_t* in, std::size_t inSize,
                                std::uint8_t* out) noexcept = 0;
};

class PeerCryptoProvider {
public:
    static constexpr std::size_t kHmacSize = 32;

    virtual ~PeerCryptoProvider() = default;

    static PeerCryptoProvider& system() noexcept;

    // A new key pair: the raw private key (32 bytes) and the raw public key.
    virtual bool generate(CurveKind kind, SecretBytes& privateRaw, std::vector<std::uint8_t>& publicRaw) noexcept = 0;
    // A key from raw bytes; null when the library refuses them (it takes
    // exactly 32 bytes for both kinds), with its text queued.
    virtual CurveKey loadPrivate(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept = 0;
    virtual CurveKey loadPublic(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept = 0;
    // The raw public half of a key.
    virtual bool publicOf(const CurveKey& key, std::vector<std::uint8_t>& publicRaw) noexcept = 0;
    // X25519 agreement; fails for keys of another kind and for a peer key of
    // low order (an all-zero result).
    virtual bool derive(const CurveKey& ownPrivate, const CurveKey& peerPublic, SecretBytes& shared) noexcept = 0;
    // Ed25519 signature (64 bytes) of the message.
    virtual bool sign(const CurveKey& ownPrivate, const std::uint8_t* message, std::size_t size,
                      std::vector<std::uint8_t>& signature) noexcept = 0;
    virtual VerifyResult verify(const CurveKey& publicKey, const std::uint8_t* message, std::size_t size,
                                const std::uint8_t* signature, std::size_t signatureSize) noexcept = 0;
    // HMAC-SHA256 into `out` (32 bytes); an empty key or empty data is
    // allowed, and the pointers may then be null.
    virtual bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data,
                            std::size_t dataSize, std::uint8_t* out) noexcept = 0;
    // A fresh ChaCha20-Poly1305 context, or null.
    virtual std::unique_ptr<AeadContext> createAead() noexcept = 0;

    // Empties the calling thread's error queue.
    virtual void clearErrors() noexcept = 0;
    // Takes the calling thread's oldest queued error and answers its text as
    // the library writes it into a 256-byte buffer; "OpenSSL error" when the
    // queue is empty.
    virtual std::string lastErrorText() noexcept = 0;
};

// Forwards every call to another provider; a test overrides the one step it
// wants to fail and keeps the rest real.
class ForwardingPeerCryptoProvider : public PeerCryptoProvider {
public:
    explicit ForwardingPeerCryptoProvider(PeerCryptoProvider& target = PeerCryptoProvider::system()) noexcept
        : target_(target)
    {
    }

    bool generate(CurveKind kind, SecretBytes& privateRaw, std::vector<std::uint8_t>& publicRaw) noexcept override
    {
        return target_.generate(kind, privateRaw, publicRaw);
    }
    CurveKey loadPrivate(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept override
    {
        return target_.loadPrivate(kind, raw, size);
    }
    CurveKey loadPublic(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept override
    {
        return target_.loadPublic(kind, raw, size);
    }
    bool publicOf(const CurveKey& key, std::vector<std::uint8_t>& publicRaw) noexcept override
    {
        return target_.publicOf(key, publicRaw);
    }
    bool derive(const CurveKey& ownPrivate, const CurveKey& peerPublic, SecretBytes& shared) noexcept override
    {
        return target_.derive(ownPrivate, peerPublic, shared);
    }
    bool sign(const CurveKey& ownPrivate, const std::uint8_t* message, std::size_t size,
              std::vector<std::uint8_t>& signature) noexcept override
    {
        return target_.sign(ownPrivate, message, size, signature);
    }
    VerifyResult verify(const CurveKey& publicKey, const std::uint8_t* message, std::size_t size,
                        const std::uint8_t* signature, std::size_t signatureSize) noexcept override
    {
        return target_.verify(publicKey, message, size, signature, signatureSize);
    }
    bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                    std::uint8_t* out) noexcept override
    {
        return target_.hmacSha256(key, keySize, data, dataSize, out);
    }
    std::unique_ptr<AeadContext> createAead() noexcept override { return target_.createAead(); }
    void clearErrors() noexcept override { target_.clearErrors(); }
    std::string lastErrorText() noexcept override { return target_.lastErrorText(); }

protected:
    PeerCryptoProvider& target_;
};

}  // namespace ry::plat
