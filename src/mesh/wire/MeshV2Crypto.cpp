/*
 * Provides the Mesh V2 cryptography on top of replaceable platform providers: X25519 agreement,
 * Ed25519 signatures, ChaCha20-Poly1305, SHA-256, HMAC and HKDF. Keys arrive as base64 texts,
 * which loadKey turns into the key objects that agreement and signing work with. deriveSessionKeys
 * stretches a shared secret into two 32-byte keys, the size the packet functions demand. Packet
 * calls reuse keyed contexts cached per thread, while seal and open build a context for each call.
 * Failure shows as false, a null key or an empty array, with the reason in an optional error
 * string.
 */
#include "mesh/wire/MeshV2Crypto.h"

#include "core/platform/crypto/ConstantTime.h"
#include "core/platform/crypto/CryptoProvider.h"
#include "core/platform/crypto/CurveKey.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretBytes.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyBase64.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <exception>
#include <vector>

using ry::plat::AeadContext;
using ry::plat::AeadOpenResult;
using ry::plat::CurveKey;
using ry::plat::CurveKind;
using ry::plat::PeerCryptoProvider;
using ry::plat::SecretBytes;
using ry::plat::VerifyResult;

namespace {

constexpr const char* kAuthFailedText = "ChaCha20-Poly1305 authentication failed";
constexpr std::size_t kDigestSize = 32;
// HKDF numbers its blocks in one byte.
constexpr int kMaxHkdfLength = 255 * static_cast<int>(kDigestSize);

// Null selects the system provider. The pointer is not owned here, so whoever sets it keeps the
// object alive.
std::atomic<PeerCryptoProvider*> g_testProvider{nullptr};
// Moves on every provider change, so no thread keeps a context of the one
// before.
std::atomic<std::uint64_t> g_providerGeneration{0};

// Looked up anew on each call, so a switch takes effect at the next operation. The acquire load
// pairs with the release store in TEST_setProvider, which makes the provider's construction
// visible to other threads.
PeerCryptoProvider& provider() noexcept
{
    PeerCryptoProvider* chosen = g_testProvider.load(std::memory_order_acquire);
    return chosen != nullptr ? *chosen : PeerCryptoProvider::system();
}

void setError(RyString* error, const RyString& text)
{
    if (error != nullptr)
        *error = text;
}

// A text already in the string wins, so a more exact reason stored earlier is not replaced by the
// general one. This includes a text the caller left there before the call.
void setErrorIfEmpty(RyString* error, const char* text)
{
    if (error != nullptr && error->isEmpty())
        *error = text;
}

void clearError(RyString* error) noexcept
{
    if (error != nullptr)
        error->clear();
}

void setLibraryError(RyString* error)
{
    if (error != nullptr)
        *error = MeshV2Crypto::openSslErrorText();
}

// Outputs start empty and non-null, whatever the outcome.
void resetOut(RyByteArray& out)
{
    out.resize(0);
}

const std::uint8_t* bytesOf(const RyByteArray& bytes) noexcept
{
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

std::uint8_t* bytesOf(RyByteArray& bytes)
{
    return reinterpret_cast<std::uint8_t*>(bytes.data());
}

// Packet seals and opens run under a few session keys at a time, packet
// after packet: each thread keeps a keyed context for the keys it used last,
// so the cipher is set up once per key and thread instead of once per
// packet (an allocation and a key schedule each time). The keys are wiped
// when their entry is taken for another key, and when the thread ends.
constexpr std::size_t kPacketContextsPerThread = 16;

// One cache slot. The key is kept beside its context because lookup compares key bytes, and
// lastUse doubles as the age for eviction and as the mark of an occupied slot.
struct PacketContext {
    std::array<std::uint8_t, AeadContext::kKeySize> key{};
    std::unique_ptr<AeadContext> context;
    std::uint64_t lastUse = 0;  // 0: empty

    // Zero in lastUse makes lookup skip the slot and makes it the first choice for the next new
    // key, since occupied slots hold numbers from 1 up.
    void clear() noexcept
    {
        context.reset();
        ry::plat::secureWipe(key.data(), key.size());
        lastUse = 0;
    }
    ~PacketContext() { ry::plat::secureWipe(key.data(), key.size()); }
};

struct PacketContexts {
    std::array<PacketContext, kPacketContextsPerThread> entries;
    const PeerCryptoProvider* provider = nullptr;
    std::uint64_t generation = 0;
    // Counts lookups and serves as the clock for lastUse, so no system time is needed.
    std::uint64_t uses = 0;
};

// Being per thread, the cache needs no lock. A context pointer taken from it belongs to this
// thread and stays valid only until its slot is cleared.
thread_local PacketContexts t_packetContexts;

// A context keyed with the 32 bytes of `key` (the caller checked the size);
// null when the library refuses, its text queued.
AeadContext* packetContext(const RyByteArray& key)
{
    PacketContexts& cache = t_packetContexts;
    PeerCryptoProvider& chosen = provider();
    const std::uint64_t generation = g_providerGeneration.load(std::memory_order_acquire);
    // Both values are compared: the generation also catches a new provider that happens to sit at
    // the address of an earlier one. A thread's first call lands here too, because its stored
    // provider is still null.
    if (cache.provider != &chosen || cache.generation != generation) {
        for (PacketContext& entry : cache.entries)
            entry.clear();
        cache.provider = &chosen;
        cache.generation = generation;
    }
    const std::string_view wanted(key.data(), key.size());
    PacketContext* oldest = &cache.entries.front();
    // Counted before the scan, so the first lookup is number 1 and does not collide with 0, the
    // mark of an empty slot.
    ++cache.uses;
    for (PacketContext& entry : cache.entries) {
        // Empty slots are passed over before their key is compared, since they have no context to
        // return. The comparison takes constant time because both sides are secret keys.
        if (entry.lastUse != 0
            && ry::plat::constantTimeEqual(
                std::string_view(reinterpret_cast<const char*>(entry.key.data()), entry.key.size()), wanted)) {
            entry.lastUse = cache.uses;
            return entry.context.get();
        }
        // Finds the least recently used slot on the way: with lastUse values 5, 0 and 3 the second
        // is taken, because empty counts as oldest. On a tie the earlier slot stays chosen.
        if (entry.lastUse < oldest->lastUse)
            oldest = &entry;
    }
    // The slot is emptied before the new context is made. If creation or setKey fails, it stays
    // empty and the next call with this key tries again, instead of finding a half-built entry.
    oldest->clear();
    std::unique_ptr<AeadContext> fresh = chosen.createAead();
    if (!fresh || !fresh->setKey(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()))
        return nullptr;
    // Copies a full key length without looking at key.size(), which is why callers must check the
    // size first.
    std::memcpy(oldest->key.data(), key.data(), oldest->key.size());
    oldest->context = std::move(fresh);
    oldest->lastUse = cache.uses;
    return oldest->context.get();
}

// After a library failure the context is not trusted again.
void dropPacketContext(const AeadContext* context) noexcept
{
    // Finds the slot by pointer, since the caller holds nothing else. The context is destroyed
    // here, so the pointer must not be used afterwards; the next packet under that key sets up a
    // fresh one.
    for (PacketContext& entry : t_packetContexts.entries) {
        if (entry.context.get() == context)
            entry.clear();
    }
}

void packetNonceInto(std::uint64_t counter, std::uint8_t (&nonce)[AeadContext::kNonceSize]) noexcept
{
    // The counter fills bytes 4 to 11, highest byte first, after four zero bytes. Counter 258
    // (0x0102) gives 0x01 in byte 10 and 0x02 in byte 11, the others being zero. Both peers must
    // build the same bytes, or authentication fails.
    std::memset(nonce, 0, sizeof nonce);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>((counter >> (56 - 8 * i)) & 0xFF);
}

// The thread's context for `key` and the nonce of `counter`; null with the
// library's text in `error` when no context can be made.
AeadContext* packetContextAndNonce(const RyByteArray& key, std::uint64_t counter,
                                   std::uint8_t (&nonce)[AeadContext::kNonceSize], RyString* error)
{
    AeadContext* context = packetContext(key);
    // The nonce stays unwritten on this path, so callers have to test the pointer before using it.
    if (context == nullptr) {
        setLibraryError(error);
        return nullptr;
    }
    packetNonceInto(counter, nonce);
    return context;
}

void assignBytes(RyByteArray& out, const std::uint8_t* data, std::size_t size)
{
    out.assign(reinterpret_cast<const char*>(data), size);
}

void wipe(RyByteArray& bytes) noexcept
{
    if (!bytes.isEmpty())
        ry::plat::secureWipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

CurveKind kindOf(MeshV2KeyAlgorithm algorithm) noexcept
{
    // Any value other than X25519 maps to Ed25519, so a new algorithm needs its own branch here.
    return algorithm == MeshV2KeyAlgorithm::X25519 ? CurveKind::X25519 : CurveKind::Ed25519;
}

// Lenient base64 of a key text into a wiping buffer; false only when the
// decoder threw, with its message in `failure`.
bool decodeSecret(const RyString& text, SecretBytes& out, RyString& failure)
{
    out.clear();
    try {
        std::vector<std::uint8_t> decoded = base64DecodeBytes(text.view());
        out.append(decoded.data(), decoded.size());
        // A plain vector releases its memory without clearing it, so the decoded key is wiped by
        // hand once the copy in out exists.
        if (!decoded.empty())
            ry::plat::secureWipe(decoded.data(), decoded.size());
        return true;
    } catch (const std::exception& e) {
        failure = e.what() != nullptr ? e.what() : "";
        return false;
    }
}

// Shared path for private and public keys: trim, decode, then let the provider build the key
// object. The caller recognises failure by a null key, so every use has to be preceded by an
// isNull test.
CurveKey loadKey(MeshV2KeyAlgorithm algorithm, const RyString& text, bool isPrivate, RyString* error)
{
    SecretBytes raw;
    RyString failure;
    const bool decoded = decodeSecret(text.trimmed(), raw, failure);
    if (!decoded || raw.empty()) {
        // A decoder message is stored first, and the general text then fills in only if the string
        // is still empty. Text that decodes to zero bytes does not throw, so it gets the general
        // text unless the caller's string already held one.
        if (!decoded)
            setError(error, failure);
        setErrorIfEmpty(error, isPrivate ? "Invalid private key" : "Invalid public key");
        return CurveKey();
    }
    CurveKey key = isPrivate ? provider().loadPrivate(kindOf(algorithm), raw.data(), raw.size())
                             : provider().loadPublic(kindOf(algorithm), raw.data(), raw.size());
    if (key.isNull())
        setLibraryError(error);
    return key;
}

// Writes a 32-byte MAC to out without knowing the buffer's size, so callers provide at least
// kDigestSize bytes. On success the error string is left as it was.
bool hmacInto(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
              std::uint8_t* out, RyString* error)
{
    if (!provider().hmacSha256(key, keySize, data, dataSize, out)) {
        setLibraryError(error);
        return false;
    }
    return true;
}

bool extractInto(const RyByteArray& salt, const RyByteArray& inputKeyMaterial, SecretBytes& prk, RyString* error)
{
    static const std::uint8_t zeroSalt[kDigestSize] = {};
    // The salt is the HMAC key and the input material is the message; swapping them would give
    // other keys than the peer's. An empty salt is replaced by 32 zero bytes, as HKDF defines it.
    const std::uint8_t* saltBytes = salt.isEmpty() ? zeroSalt : bytesOf(salt);
    const std::size_t saltSize = salt.isEmpty() ? kDigestSize : static_cast<std::size_t>(salt.size());
    prk.resize(kDigestSize);
    if (!hmacInto(saltBytes, saltSize, bytesOf(inputKeyMaterial), static_cast<std::size_t>(inputKeyMaterial.size()),
                  prk.data(), error)) {
        prk.clear();
        return false;
    }
    return true;
}

// RFC 5869 expand: T(i) = HMAC(PRK, T(i-1) | info | i), i from 1 in one byte.
bool expandInto(const std::uint8_t* prk, std::size_t prkSize, const RyByteArray& info, int length, SecretBytes& okm,
                RyString* error)
{
    okm.clear();
    okm.reserve(static_cast<std::size_t>(length));
    SecretBytes block(kDigestSize);
    SecretBytes input;
    input.reserve(kDigestSize + static_cast<std::size_t>(info.size()) + 1);
    // Expects a length from 1 to 8160. At that upper limit the last index is 255, the largest the
    // one-byte counter can hold; a longer output would repeat counter values.
    for (int index = 1; okm.size() < static_cast<std::size_t>(length); ++index) {
        input.clear();
        // The first block has no predecessor, so its input is only info and the counter byte 1.
        if (index > 1)
            input.append(block.data(), block.size());
        input.append(info.data(), static_cast<std::size_t>(info.size()));
        const std::uint8_t counter = static_cast<std::uint8_t>(index);
        input.append(&counter, 1);
        if (!hmacInto(prk, prkSize, input.data(), input.size(), block.data(), error)) {
            okm.clear();
            return false;
        }
        // The last block may be used in part: a length of 40 takes 32 bytes from the first round
        // and 8 from the second.
        const std::size_t take = std::min(kDigestSize, static_cast<std::size_t>(length) - okm.size());
        okm.append(block.data(), take);
    }
    return true;
}

}  // namespace

bool MeshV2Crypto::generateKeyPair(MeshV2KeyAlgorithm algorithm, RyString& publicKey, RyString& privateKey,
                                   RyString* error)
{
    publicKey.clear();
    // The private key text goes through wipeMeshSecretText, unlike the public one, because its old
    // content is a secret.
    wipeMeshSecretText(privateKey);
    SecretBytes privateRaw;
    std::vector<std::uint8_t> publicRaw;
    // Empty raw keys count as failure even when the provider reports success, so no empty text is
    // handed out as a key.
    if (!provider().generate(kindOf(algorithm), privateRaw, publicRaw) || privateRaw.empty() || publicRaw.empty()) {
        setLibraryError(error);
        return false;
    }
    publicKey = base64EncodeBytes(publicRaw);
    privateKey = base64EncodeBytes(privateRaw.data(), privateRaw.size());
    return true;
}

bool MeshV2Crypto::generateX25519KeyPair(MeshV2KeyPair& pair, RyString* error)
{
    // Success is judged by isValid below, not by the return value of generateKeyPair. The reset
    // comes first so that keys from an earlier call cannot pass as new ones.
    pair.reset();
    generateKeyPair(MeshV2KeyAlgorithm::X25519, pair.publicKey, pair.privateKey, error);
    if (!pair.isValid())
        return false;
    clearError(error);
    return true;
}

// These pairs serve sign and verify, which load their keys as Ed25519. Agreement through x25519
// and tripleDh loads X25519 keys, so the two kinds are not interchangeable.
bool MeshV2Crypto::generateEd25519KeyPair(MeshV2KeyPair& pair, RyString* error)
{
    pair.reset();
    generateKeyPair(MeshV2KeyAlgorithm::Ed25519, pair.publicKey, pair.privateKey, error);
    if (!pair.isValid())
        return false;
    clearError(error);
    return true;
}

// An empty result is not an error here; callers that need bytes test for it, as verify does. The
// temporary buffer is not wiped, so key texts take decodeSecret instead.
bool MeshV2Crypto::decodeBase64(const RyString& text, RyByteArray& out, RyString* error)
{
    resetOut(out);
    try {
        const std::vector<std::uint8_t> decoded = base64DecodeBytes(text.view());
        assignBytes(out, decoded.data(), decoded.size());
    } catch (const std::exception& e) {
        // Covers an exception thrown while out was being filled, so failure leaves it empty.
        resetOut(out);
        setError(error, RyString(e.what() != nullptr ? e.what() : ""));
        return false;
    }
    clearError(error);
    return true;
}

CurveKey MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm algorithm, const RyString& text, RyString* error)
{
    return loadKey(algorithm, text, true, error);
}

CurveKey MeshV2Crypto::loadPublicKey(MeshV2KeyAlgorithm algorithm, const RyString& text, RyString* error)
{
    return loadKey(algorithm, text, false, error);
}

// The public text is cleared before the private one is read, so the two parameters must not be the
// same string.
bool MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm algorithm, const RyString& privateKey, RyString& publicKey,
                                   RyString* error)
{
    publicKey.clear();
    // Clears older library errors first, so that a text fetched after a failure comes from this
    // call.
    provider().clearErrors();
    const CurveKey key = loadKey(algorithm, privateKey, true, error);
    if (key.isNull())
        return false;
    std::vector<std::uint8_t> publicRaw;
    if (!provider().publicOf(key, publicRaw) || publicRaw.empty()) {
        setLibraryError(error);
        return false;
    }
    publicKey = base64EncodeBytes(publicRaw);
    clearError(error);
    return true;
}

// Loads the private key from its text for this one call and hands over to the overload below. A
// caller with many agreements under one key can load it once with loadPrivateKey and use that
// overload directly.
bool MeshV2Crypto::x25519(const RyString& ownPrivateKey, const RyString& peerPublicKey, RyByteArray& shared,
                          RyString* error)
{
    resetOut(shared);
    const CurveKey own = loadPrivateKey(MeshV2KeyAlgorithm::X25519, ownPrivateKey, error);
    if (own.isNull())
        return false;
    return x25519(own, peerPublicKey, shared, error);
}

bool MeshV2Crypto::x25519(const CurveKey& ownPrivateKey, const RyString& peerPublicKey, RyByteArray& shared,
                          RyString* error)
{
    resetOut(shared);
    // A loaded key may still be public only or of the wrong curve, so both are ruled out before
    // the provider sees it.
    if (ownPrivateKey.isNull() || !ownPrivateKey.hasPrivate() || ownPrivateKey.kind() != CurveKind::X25519) {
        setErrorIfEmpty(error, "Invalid private key");
        return false;
    }
    const CurveKey peer = loadPublicKey(MeshV2KeyAlgorithm::X25519, peerPublicKey, error);
    if (peer.isNull())
        return false;
    SecretBytes secret;
    if (!provider().derive(ownPrivateKey, peer, secret) || secret.empty()) {
        setLibraryError(error);
        return false;
    }
    // The secret leaves its wiping buffer here and lands in an ordinary array. The caller has to
    // wipe it, as tripleDh does with each part.
    assignBytes(shared, secret.data(), secret.size());
    clearError(error);
    return true;
}

// Joins three agreements, ee, es and se, so the result depends on the ephemeral and static keys of
// both sides. With 32 bytes each, out holds 96 bytes of secret material, which the caller must
// wipe.
bool MeshV2Crypto::tripleDh(const RyString& ownEphemeralPrivate, const RyString& peerEphemeralPublic,
                            const RyString& ownStaticPrivate, const RyString& peerStaticPublic, bool isInitiator,
                            RyByteArray& out, RyString* error)
{
    resetOut(out);
    struct Pair {
        const RyString& own;
        const RyString& peer;
    };
    const Pair ee{ownEphemeralPrivate, peerEphemeralPublic};
    const Pair es{ownEphemeralPrivate, peerStaticPublic};
    const Pair se{ownStaticPrivate, peerEphemeralPublic};
    // Both sides must join the parts in the same order. The initiator's es pairs its ephemeral key
    // with the responder's static key, which is the se of the responder, so the responder puts se
    // second. Without the swap the two results would differ.
    const Pair order[3] = {ee, isInitiator ? es : se, isInitiator ? se : es};
    SecretBytes joined;
    joined.reserve(3 * kDigestSize);
    for (const Pair& step : order) {
        RyByteArray part;
        const bool ok = x25519(step.own, step.peer, part, error);
        if (ok)
            joined.append(part.data(), static_cast<std::size_t>(part.size()));
        // Wiped before the result is tested, so the early return leaves no part behind either.
        wipe(part);
        if (!ok)
            return false;
    }
    assignBytes(out, joined.data(), joined.size());
    clearError(error);
    return !out.isEmpty();
}

bool MeshV2Crypto::sign(const RyString& privateKey, const RyByteArray& message, RyString& signature,
                        RyString* error)
{
    signature.clear();
    const CurveKey key = loadPrivateKey(MeshV2KeyAlgorithm::Ed25519, privateKey, error);
    if (key.isNull())
        return false;
    std::vector<std::uint8_t> raw;
    // The message goes to the provider whole, without hashing here, since Ed25519 does its own
    // hashing. The signature is returned as base64, the form verify expects.
    if (!provider().sign(key, bytesOf(message), static_cast<std::size_t>(message.size()), raw) || raw.empty()) {
        setLibraryError(error);
        return false;
    }
    signature = base64EncodeBytes(raw);
    clearError(error);
    return true;
}

bool MeshV2Crypto::verify(const RyString& publicKey, const RyByteArray& message, const RyString& signature,
                          RyString* error)
{
    const CurveKey key = loadPublicKey(MeshV2KeyAlgorithm::Ed25519, publicKey, error);
    if (key.isNull())
        return false;
    RyByteArray raw;
    RyString ignored;
    // A signature that does not decode, or decodes to nothing, is simply refused. The decoder's
    // message goes to a throwaway string, so error keeps its earlier content on this path.
    if (!decodeBase64(signature, raw, &ignored) || raw.isEmpty())
        return false;
    switch (provider().verify(key, bytesOf(message), static_cast<std::size_t>(message.size()), bytesOf(raw),
                              static_cast<std::size_t>(raw.size()))) {
    case VerifyResult::Valid:
        clearError(error);
        return true;
    // A wrong signature is a normal outcome and gets a fixed text; only Error falls through to the
    // library's own message.
    case VerifyResult::Mismatch:
        setErrorIfEmpty(error, "Invalid Mesh V2 signature");
        return false;
    case VerifyResult::Error:
        break;
    }
    setLibraryError(error);
    return false;
}

// Takes a free choice of nonce and keys a context for this call alone, so it does not disturb the
// packet cache. The same nonce must not be used twice under one key. out must not be the same
// array as an input, because it is emptied first.
bool MeshV2Crypto::seal(const RyByteArray& key, const RyByteArray& nonce, const RyByteArray& aad,
                        const RyByteArray& plaintext, RyByteArray& out, RyString* error)
{
    resetOut(out);
    if (key.size() != AeadContext::kKeySize || nonce.size() != AeadContext::kNonceSize) {
        setError(error, "Invalid ChaCha20-Poly1305 key or nonce");
        return false;
    }
    std::unique_ptr<AeadContext> context = provider().createAead();
    if (!context || !context->setKey(bytesOf(key), static_cast<std::size_t>(key.size()))) {
        setLibraryError(error);
        return false;
    }
    // Room for the ciphertext plus the tag behind it: 100 bytes of plaintext give 116 with the
    // 16-byte Poly1305 tag.
    out.resize(plaintext.size() + AeadContext::kTagSize);
    if (!context->seal(bytesOf(nonce), static_cast<std::size_t>(nonce.size()), bytesOf(aad),
                       static_cast<std::size_t>(aad.size()), bytesOf(plaintext),
                       static_cast<std::size_t>(plaintext.size()), bytesOf(out))) {
        resetOut(out);
        setLibraryError(error);
        return false;
    }
    clearError(error);
    return true;
}

bool MeshV2Crypto::open(const RyByteArray& key, const RyByteArray& nonce, const RyByteArray& aad,
                        const RyByteArray& ciphertext, RyByteArray& out, RyString* error)
{
    resetOut(out);
    // A ciphertext of exactly the tag size is accepted: it stands for an empty plaintext whose aad
    // is still authenticated. The check also keeps the subtraction below from wrapping.
    if (key.size() != AeadContext::kKeySize || nonce.size() != AeadContext::kNonceSize
        || ciphertext.size() < AeadContext::kTagSize) {
        setError(error, "Invalid ChaCha20-Poly1305 ciphertext");
        return false;
    }
    std::unique_ptr<AeadContext> context = provider().createAead();
    if (!context || !context->setKey(bytesOf(key), static_cast<std::size_t>(key.size()))) {
        setLibraryError(error);
        return false;
    }
    out.resize(ciphertext.size() - AeadContext::kTagSize);
    const AeadOpenResult result = context->open(bytesOf(nonce), static_cast<std::size_t>(nonce.size()), bytesOf(aad),
                                                static_cast<std::size_t>(aad.size()), bytesOf(ciphertext),
                                                static_cast<std::size_t>(ciphertext.size()), bytesOf(out));
    if (result == AeadOpenResult::Ok) {
        clearError(error);
        return true;
    }
    // The provider may have written plaintext that failed authentication. It has to be wiped
    // before the reset, since wipe skips an array whose size is already zero.
    wipe(out);
    resetOut(out);
    if (result == AeadOpenResult::AuthFailed)
        setErrorIfEmpty(error, kAuthFailedText);
    else
        setLibraryError(error);
    return false;
}

RyByteArray MeshV2Crypto::packetNonce(std::uint64_t counter)
{
    RyByteArray nonce;
    nonce.resize(AeadContext::kNonceSize);
    // Places the counter as packetNonceInto does; the two must change together, or data sealed
    // with this nonce would not open through openPacket.
    for (int i = 0; i < 8; ++i)
        nonce[static_cast<std::uint64_t>(4 + i)] = static_cast<char>((counter >> (56 - 8 * i)) & 0xFF);
    return nonce;
}

bool MeshV2Crypto::sealPacket(const RyByteArray& key, std::uint64_t counter, const RyByteArray& aad,
                              const RyByteArray& plaintext, RyByteArray& out, RyString* error)
{
    resetOut(out);
    if (key.size() != AeadContext::kKeySize) {
        setError(error, "Invalid ChaCha20-Poly1305 key or nonce");
        return false;
    }
    // Sized only after the key check, and before the pointer overload writes into it. That
    // overload also sets or clears the error, so nothing is left to do here on success.
    out.resize(plaintext.size() + AeadContext::kTagSize);
    if (!sealPacket(key, counter, bytesOf(aad), static_cast<std::size_t>(aad.size()), bytesOf(plaintext),
                    static_cast<std::size_t>(plaintext.size()), bytesOf(out), error)) {
        resetOut(out);
        return false;
    }
    return true;
}

// The caller provides size plus kTagSize writable bytes at out; the length cannot be checked here.
// Each counter may be used only once per key, because it is the sole varying part of the nonce.
bool MeshV2Crypto::sealPacket(const RyByteArray& key, std::uint64_t counter, const std::uint8_t* aad,
                              std::size_t aadSize, const std::uint8_t* plaintext, std::size_t size, std::uint8_t* out,
                              RyString* error)
{
    if (key.size() != AeadContext::kKeySize || out == nullptr) {
        setError(error, "Invalid ChaCha20-Poly1305 key or nonce");
        return false;
    }
    std::uint8_t nonce[AeadContext::kNonceSize];
    AeadContext* context = packetContextAndNonce(key, counter, nonce, error);
    if (context == nullptr)
        return false;
    if (!context->seal(nonce, sizeof nonce, aad, aadSize, plaintext, size, out)) {
        // Only the cached context is given up; the call itself is not retried.
        dropPacketContext(context);
        setLibraryError(error);
        return false;
    }
    clearError(error);
    return true;
}

bool MeshV2Crypto::openPacket(const RyByteArray& key, std::uint64_t counter, const RyByteArray& aad,
                              const RyByteArray& ciphertext, RyByteArray& out, RyString* error)
{
    resetOut(out);
    if (key.size() != AeadContext::kKeySize || ciphertext.size() < AeadContext::kTagSize) {
        setError(error, "Invalid Mesh V2 ciphertext");
        return false;
    }
    // For a ciphertext that is only a tag this is zero, and the data pointer may then be null,
    // which the pointer overload allows.
    out.resize(ciphertext.size() - AeadContext::kTagSize);
    if (!openPacket(key, counter, bytesOf(aad), static_cast<std::size_t>(aad.size()), bytesOf(ciphertext),
                    static_cast<std::size_t>(ciphertext.size()), bytesOf(out), error)) {
        resetOut(out);
        return false;
    }
    return true;
}

bool MeshV2Crypto::openPacket(const RyByteArray& key, std::uint64_t counter, const std::uint8_t* aad,
                              std::size_t aadSize, const std::uint8_t* ciphertext, std::size_t size, std::uint8_t* out,
                              RyString* error)
{
    // A null out is tolerated when there is no plaintext to write. With 116 bytes of input, out
    // must have room for 100.
    if (key.size() != AeadContext::kKeySize || size < AeadContext::kTagSize || ciphertext == nullptr
        || (size > AeadContext::kTagSize && out == nullptr)) {
        setError(error, "Invalid Mesh V2 ciphertext");
        return false;
    }
    std::uint8_t nonce[AeadContext::kNonceSize];
    AeadContext* context = packetContextAndNonce(key, counter, nonce, error);
    if (context == nullptr)
        return false;
    const AeadOpenResult result = context->open(nonce, sizeof nonce, aad, aadSize, ciphertext, size, out);
    if (result == AeadOpenResult::Ok) {
        clearError(error);
        return true;
    }
    // Done for both kinds of failure, so the caller's buffer does not keep unauthenticated
    // plaintext. The guard avoids touching out when it may be null.
    if (size > AeadContext::kTagSize)
        ry::plat::secureWipe(out, size - AeadContext::kTagSize);
    // A forged or damaged packet says nothing against the context, so it stays cached. Dropping it
    // here would cost a new key setup for each bad packet.
    if (result == AeadOpenResult::AuthFailed) {
        setErrorIfEmpty(error, kAuthFailedText);
        // Swaps the general text for the packet one, but only if that text is what the string
        // holds; another message from before the call is kept.
        if (error != nullptr && error->trimmed() == kAuthFailedText)
            *error = "Mesh V2 packet authentication failed";
    } else {
        dropPacketContext(context);
        setLibraryError(error);
    }
    return false;
}

RyByteArray MeshV2Crypto::sha256(const RyByteArray& bytes, RyString* error)
{
    RyByteArray digest;
    resetOut(digest);
    provider().clearErrors();
    // Hashing uses the system provider even when a test provider is set; only the error state is
    // cleared and read through the chosen one.
    ry::plat::CryptoProvider& digests = ry::plat::CryptoProvider::system();
    std::unique_ptr<ry::plat::DigestContext> context = digests.createDigest(ry::plat::DigestKind::Sha256);
    // The size is confirmed because finish writes into a buffer of exactly 32 bytes.
    if (!context || digests.digestSize(ry::plat::DigestKind::Sha256) != kDigestSize) {
        setLibraryError(error);
        return digest;
    }
    digest.resize(kDigestSize);
    if (!context->update(bytes.data(), static_cast<std::size_t>(bytes.size())) || !context->finish(bytesOf(digest))) {
        resetOut(digest);
        setLibraryError(error);
        return digest;
    }
    clearError(error);
    return digest;
}

// Failure is told by an empty result, not by the error string: on success an older text in it is
// not cleared. hkdfExtract behaves the same way.
RyByteArray MeshV2Crypto::hmacSha256(const RyByteArray& key, const RyByteArray& data, RyString* error)
{
    RyByteArray mac;
    mac.resize(kDigestSize);
    if (!hmacInto(bytesOf(key), static_cast<std::size_t>(key.size()), bytesOf(data),
                  static_cast<std::size_t>(data.size()), bytesOf(mac), error))
        resetOut(mac);
    return mac;
}

RyByteArray MeshV2Crypto::hkdfExtract(const RyByteArray& salt, const RyByteArray& inputKeyMaterial, RyString* error)
{
    RyByteArray out;
    resetOut(out);
    SecretBytes prk;
    // The pseudorandom key is built in a wiping buffer and copied out only on success.
    if (extractInto(salt, inputKeyMaterial, prk, error))
        assignBytes(out, prk.data(), prk.size());
    return out;
}

bool MeshV2Crypto::hkdfExpand(const RyByteArray& prk, const RyByteArray& info, int length, RyByteArray& out,
                              RyString* error)
{
    resetOut(out);
    // Asking for nothing succeeds with an empty output. This also keeps a negative length from
    // becoming a huge unsigned size in expandInto.
    if (length < 1) {
        clearError(error);
        return true;
    }
    // The limit is 255 blocks of 32 bytes, 8160 in all.
    if (length > kMaxHkdfLength) {
        setError(error, "Invalid HKDF output length");
        return false;
    }
    SecretBytes okm;
    if (!expandInto(bytesOf(prk), static_cast<std::size_t>(prk.size()), info, length, okm, error))
        return false;
    assignBytes(out, okm.data(), okm.size());
    clearError(error);
    return true;
}

// Extracts and expands in one step to 64 bytes, then cuts them into two keys. Both peers need the
// same secret and salt and opposite values of isInitiator.
bool MeshV2Crypto::deriveSessionKeys(const RyByteArray& sharedSecret, const RyByteArray& salt, bool isInitiator,
                                     RyByteArray& firstKey, RyByteArray& secondKey, RyString* error)
{
    resetOut(firstKey);
    resetOut(secondKey);
    // HMAC would accept an empty message and produce keys that depend on the salt alone, so an
    // empty secret is refused up front.
    if (sharedSecret.isEmpty()) {
        setError(error, "Empty Mesh V2 shared secret");
        return false;
    }
    SecretBytes prk;
    if (!extractInto(salt, sharedSecret, prk, error))
        return false;
    // The 20 bytes of the text, without its NUL.
    static const char kInfo[] = "mesh-v2-session-keys";
    // The label is part of the key derivation: changing a single byte of it gives other keys, and
    // peers with different labels cannot read each other's packets.
    const RyByteArray info(kInfo, sizeof kInfo - 1);
    SecretBytes okm;
    if (!expandInto(prk.data(), prk.size(), info, 2 * static_cast<int>(kDigestSize), okm, error))
        return false;
    // Both halves are read through raw pointers below, so the full 64 bytes must be there.
    if (okm.size() != 2 * kDigestSize) {
        setLibraryError(error);
        return false;
    }
    const std::uint8_t* a = okm.data();
    const std::uint8_t* b = okm.data() + kDigestSize;
    // The initiator takes the halves as a, b and the other side as b, a, so one side's firstKey is
    // the other's secondKey.
    assignBytes(firstKey, isInitiator ? a : b, kDigestSize);
    assignBytes(secondKey, isInitiator ? b : a, kDigestSize);
    clearError(error);
    return true;
}

bool MeshV2Crypto::randomBytes(int count, RyByteArray& out, RyString* error)
{
    resetOut(out);
    if (count < 1) {
        clearError(error);
        return true;
    }
    provider().clearErrors();
    out.resize(static_cast<std::uint64_t>(count));
    // The qualified name is needed: a plain randomBytes would find this member function first. The
    // bytes come from the platform generator, so a test provider does not make them predictable.
    if (!ry::plat::randomBytes(out.data(), static_cast<std::size_t>(count))) {
        // Drops whatever a failed call may have written, so partly filled output cannot be taken
        // for random bytes.
        resetOut(out);
        setLibraryError(error);
        return false;
    }
    clearError(error);
    return true;
}

RyString MeshV2Crypto::openSslErrorText()
{
    // Despite the name, this is whatever text the currently chosen provider reports.
    return RyString(provider().lastErrorText());
}

// Null brings the system provider back. Cached contexts are not dropped here but by each thread at
// its next packet call, so contexts of the old provider can outlive the switch.
void MeshV2Crypto::TEST_setProvider(PeerCryptoProvider* provider) noexcept
{
    g_testProvider.store(provider, std::memory_order_release);
    g_providerGeneration.fetch_add(1, std::memory_order_acq_rel);
}
