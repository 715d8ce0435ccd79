// PeerCryptoProvider over OpenSSL 3 libcrypto (EVP, HMAC, ERR).
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/platform/linux/crypto/FetchOnce.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <climits>
#include <new>

namespace ry::plat {

using detail::fetchOnce;

namespace {

// A kind other than X25519 gets the Ed25519 name, so a third curve needs its own branch here
// before any key of it is made or loaded.
const char* algorithmName(CurveKind kind) noexcept
{
    return kind == CurveKind::X25519 ? "X25519" : "ED25519";
}

// The result can be null when the algorithm cannot be fetched, so callers check it before use.
// Nobody frees it after use: the pointer stays in the static slot, which all contexts share.
const EVP_CIPHER* chachaPoly() noexcept
{
    static std::atomic<EVP_CIPHER*> slot{nullptr};
    return fetchOnce<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>(slot, "ChaCha20-Poly1305");
}

const EVP_MD* sha256() noexcept
{
    static std::atomic<EVP_MD*> slot{nullptr};
    return fetchOnce<EVP_MD, EVP_MD_fetch, EVP_MD_free>(slot, "SHA256");
}

// Per packet, the queue is almost always empty already, and emptying it
// walks every slot (about 850 instructions, a fifteenth of a 1,320-byte
// seal); a look at its oldest entry tells whether there is anything to empty.
void emptyErrorQueue() noexcept
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

// EVP update lengths and the HMAC key length are int parameters. A size of 2147483647 passes;
// 2147483648 would turn negative in the cast and is refused here first.
bool fitsInt(std::size_t size) noexcept
{
    return size <= static_cast<std::size_t>(INT_MAX);
}

// The library reads nothing through a pointer with length 0 but some entry
// points refuse a null one.
const unsigned char* nonNull(const std::uint8_t* data) noexcept
{
    static const unsigned char empty[1] = {0};
    return data != nullptr ? data : empty;
}

// The deleters are stateless types, so each unique_ptr stays as small as a raw pointer, and every
// early return releases its context.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// The pointer is borrowed: the CurveKey must outlive each use of it, and nothing that calls this
// may free it.
EVP_PKEY* pkeyOf(const CurveKey& key) noexcept
{
    return static_cast<EVP_PKEY*>(key.native());
}

// Asks the library twice, first with a null buffer for the size and then for the bytes. Whenever
// it returns false, out is empty.
bool rawPublic(EVP_PKEY* pkey, std::vector<std::uint8_t>& out) noexcept
{
    out.clear();
    std::size_t size = 0;
    if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &size) != 1 || size == 0)
        return false;
    // The function is noexcept, so an allocation failure that escaped would end the process; it
    // becomes an ordinary false instead.
    try {
        out.resize(size);
    } catch (...) {
        return false;
    }
    if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &size) != 1) {
        out.clear();
        return false;
    }
    // The second call stores the number of bytes it really wrote in size, so the vector is cut to
    // that.
    out.resize(size);
    return true;
}

// One direction of ChaCha20-Poly1305. The first operation keys the context
// together with its nonce; later ones pass only their nonce, so a context
// made for one packet costs two initialisations and a kept one costs one.
class Direction {
public:
    bool begin(const SecretBytes& key, const std::uint8_t* nonce, bool encrypt) noexcept
    {
        const int enc = encrypt ? 1 : 0;
        // A null cipher and a null key leave the ones already in the context in place; only the
        // nonce is replaced and the message state restarted.
        if (keyed_)
            return EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce, enc, nullptr) == 1;
        const EVP_CIPHER* cipher = chachaPoly();
        if (cipher == nullptr)
            return false;
        // The context is allocated once and survives forget(), so re-keying does not allocate it
        // again.
        if (!ctx_) {
            ctx_.reset(EVP_CIPHER_CTX_new());
            if (!ctx_)
                return false;
        }
        // The cipher is chosen without key or nonce because the nonce length can be set only once
        // the cipher is known, and must be set before a nonce is passed. Merging this call with
        // the one below would lose that order.
        if (EVP_CipherInit_ex2(ctx_.get(), cipher, nullptr, nullptr, enc, nullptr) != 1)
            return false;
        if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(AeadContext::kNonceSize),
                                nullptr) != 1)
            return false;
        if (EVP_CipherInit_ex2(ctx_.get(), nullptr, key.data(), nonce, enc, nullptr) != 1)
            return false;
        // Set only after all the steps have worked. A failure halfway leaves it false, and the
        // next begin runs the full keying again.
        keyed_ = true;
        return true;
    }
    void forget() noexcept { keyed_ = false; }
    EVP_CIPHER_CTX* get() const noexcept { return ctx_.get(); }

private:
    CipherCtx ctx_;
    bool keyed_ = false;
};

// Keeps the key and one cipher context per direction. The operations change those contexts without
// a lock, so two threads must not use the same object at once.
class EvpAeadContext final : public AeadContext {
public:
    // Drops the old key before looking at the new one. After a refused key nothing can run under
    // the previous one, because seal and open reject a key_ of the wrong size.
    bool setKey(const std::uint8_t* key, std::size_t size) noexcept override
    {
        ERR_clear_error();
        key_.clear();
        // Both directions must forget, or begin would take its nonce-only path and go on with the
        // key still loaded in the context.
        seal_.forget();
        open_.forget();
        if (key == nullptr || size != kKeySize)
            return false;
        try {
            key_.append(key, size);
        } catch (...) {
            return false;
        }
        return true;
    }

    // Writes the ciphertext and then the tag, so out needs plainSize + kTagSize bytes: for 1,320
    // bytes of plaintext the tag starts at out + 1320. The caller must never repeat a nonce under
    // one key; nothing here checks that.
    bool seal(const std::uint8_t* nonce, std::size_t nonceSize, const std::uint8_t* aad, std::size_t aadSize,
              const std::uint8_t* plain, std::size_t plainSize, std::uint8_t* out) noexcept override
    {
        emptyErrorQueue();
        // Refused arguments return without fail_, since the context has not been touched and can
        // stay keyed.
        if (key_.size() != kKeySize || nonce == nullptr || nonceSize != kNonceSize || out == nullptr)
            return false;
        if (!fitsInt(aadSize) || !fitsInt(plainSize))
            return false;
        if (!seal_.begin(key_, nonce, true))
            return fail_(seal_);
        EVP_CIPHER_CTX* ctx = seal_.get();
        int produced = 0;
        // A null output pointer marks the input as associated data, which is authenticated but not
        // encrypted. It has to go in before any plaintext.
        if (aadSize > 0 && EVP_EncryptUpdate(ctx, nullptr, &produced, aad, static_cast<int>(aadSize)) != 1)
            return fail_(seal_);
        std::size_t written = 0;
        // An empty plaintext skips the update, and out then receives the tag alone.
        if (plainSize > 0) {
            if (EVP_EncryptUpdate(ctx, out, &produced, plain, static_cast<int>(plainSize)) != 1)
                return fail_(seal_);
            written = static_cast<std::size_t>(produced);
        }
        int tail = 0;
        if (EVP_EncryptFinal_ex(ctx, out + written, &tail) != 1)
            return fail_(seal_);
        written += static_cast<std::size_t>(tail);
        if (written != plainSize)
            return fail_(seal_);
        // The tag exists only once the final call has finished the computation, so this cannot
        // move up.
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + plainSize) != 1)
            return fail_(seal_);
        return true;
    }

    // Expects the layout that seal writes, ciphertext followed by tag. Error means the operation
    // could not be carried out, AuthFailed that it ran and the tag did not match. Decrypted bytes
    // reach out before the tag is checked, so the caller must not read them until the result is
    // Ok.
    AeadOpenResult open(const std::uint8_t* nonce, std::size_t nonceSize, const std::uint8_t* aad,
                        std::size_t aadSize, const std::uint8_t* in, std::size_t inSize,
                        std::uint8_t* out) noexcept override
    {
        emptyErrorQueue();
        if (key_.size() != kKeySize || nonce == nullptr || nonceSize != kNonceSize || in == nullptr
            || inSize < kTagSize)
            return AeadOpenResult::Error;
        // Cannot wrap, because inputs shorter than a tag were refused above. An input of exactly
        // kTagSize gives 0, an empty message, and only then may out be null.
        const std::size_t cipherSize = inSize - kTagSize;
        if (!fitsInt(aadSize) || !fitsInt(cipherSize) || (cipherSize > 0 && out == nullptr))
            return AeadOpenResult::Error;
        if (!open_.begin(key_, nonce, false)) {
            fail_(open_);
            return AeadOpenResult::Error;
        }
        EVP_CIPHER_CTX* ctx = open_.get();
        int produced = 0;
        if (aadSize > 0 && EVP_DecryptUpdate(ctx, nullptr, &produced, aad, static_cast<int>(aadSize)) != 1) {
            fail_(open_);
            return AeadOpenResult::Error;
        }
        std::size_t written = 0;
        if (cipherSize > 0) {
            if (EVP_DecryptUpdate(ctx, out, &produced, in, static_cast<int>(cipherSize)) != 1) {
                fail_(open_);
                return AeadOpenResult::Error;
            }
            written = static_cast<std::size_t>(produced);
        }
        // The library takes the expected tag through a non-const pointer.
        unsigned char tag[kTagSize];
        for (std::size_t i = 0; i < kTagSize; ++i)
            tag[i] = in[cipherSize + i];
        // The final call compares this tag with the computed one, so it must be set before that
        // call.
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
            fail_(open_);
            return AeadOpenResult::Error;
        }
        int tail = 0;
        // Gives the final call a valid place to point at when there is no plaintext and out may be
        // null.
        unsigned char spare[1];
        if (EVP_DecryptFinal_ex(ctx, cipherSize > 0 ? out + written : spare, &tail) != 1) {
            // A mismatch queues nothing; a plaintext that failed its tag is
            // never handed out.
            if (cipherSize > 0)
                secureWipe(out, cipherSize);
            ERR_clear_error();
            // open_ stays keyed here, unlike on the Error paths: the next begin restarts the
            // context with a new nonce, so a stray packet does not cost a re-keying.
            return AeadOpenResult::AuthFailed;
        }
        return AeadOpenResult::Ok;
    }

private:
    // A context that failed mid-operation is re-keyed before its next use.
    static bool fail_(Direction& direction) noexcept
    {
        direction.forget();
        return false;
    }

    SecretBytes key_;
    // With a context for each direction, alternating seal and open never has to switch one context
    // between encrypting and decrypting.
    Direction seal_;
    Direction open_;
};

// Holds no state of its own. Each operation empties OpenSSL's error queue at its start, so after a
// failure lastErrorText reports on that call. The queue belongs to the thread, so the text must be
// asked for on the thread that failed.
class SystemPeerCryptoProvider final : public PeerCryptoProvider {
public:
    bool generate(CurveKind kind, SecretBytes& privateRaw, std::vector<std::uint8_t>& publicRaw) noexcept override
    {
        ERR_clear_error();
        privateRaw.clear();
        publicRaw.clear();
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithmName(kind));
        if (pkey == nullptr)
            return false;
        // Not read again: it owns pkey from here on, so none of the returns below needs to free
        // it.
        const CurveKey key = CurveKey::adopt(pkey, kind, true);
        std::size_t privateSize = 0;
        std::size_t publicSize = 0;
        if (EVP_PKEY_get_raw_private_key(pkey, nullptr, &privateSize) != 1 || privateSize == 0)
            return false;
        // Asked before the private bytes are exported, so a failure here returns while privateRaw
        // is still empty.
        if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &publicSize) != 1 || publicSize == 0)
            return false;
        try {
            privateRaw.resize(privateSize);
        } catch (...) {
            return false;
        }
        if (EVP_PKEY_get_raw_private_key(pkey, privateRaw.data(), &privateSize) != 1) {
            privateRaw.clear();
            return false;
        }
        privateRaw.resize(privateSize);
        if (!rawPublic(pkey, publicRaw)) {
            privateRaw.clear();
            return false;
        }
        return true;
    }

    // The library checks the length against the curve and returns null if it does not fit. That
    // null still goes through adopt, with the private flag off, so the caller learns of the
    // failure from the returned key.
    CurveKey loadPrivate(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept override
    {
        ERR_clear_error();
        EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key_ex(nullptr, algorithmName(kind), nullptr, nonNull(raw), size);
        return CurveKey::adopt(pkey, kind, pkey != nullptr);
    }

    CurveKey loadPublic(CurveKind kind, const std::uint8_t* raw, std::size_t size) noexcept override
    {
        ERR_clear_error();
        EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key_ex(nullptr, algorithmName(kind), nullptr, nonNull(raw), size);
        return CurveKey::adopt(pkey, kind, false);
    }

    // Works for a key loaded from private bytes too, since the library computes the public half
    // when it loads them.
    bool publicOf(const CurveKey& key, std::vector<std::uint8_t>& publicRaw) noexcept override
    {
        ERR_clear_error();
        publicRaw.clear();
        if (key.isNull())
            return false;
        return rawPublic(pkeyOf(key), publicRaw);
    }

    // Yields the raw X25519 result with no key derivation applied. The kinds are checked first, so
    // an Ed25519 key never reaches the library here.
    bool derive(const CurveKey& ownPrivate, const CurveKey& peerPublic, SecretBytes& shared) noexcept override
    {
        ERR_clear_error();
        shared.clear();
        if (ownPrivate.isNull() || peerPublic.isNull() || ownPrivate.kind() != CurveKind::X25519
            || peerPublic.kind() != CurveKind::X25519)
            return false;
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkeyOf(ownPrivate), nullptr));
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1)
            return false;
        if (EVP_PKEY_derive_set_peer(ctx.get(), pkeyOf(peerPublic)) != 1)
            return false;
        std::size_t size = 0;
        if (EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1 || size == 0)
            return false;
        try {
            shared.resize(size);
        } catch (...) {
            return false;
        }
        if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1) {
            shared.clear();
            return false;
        }
        shared.resize(size);
        return true;
    }

    // Ed25519 signs a message in one piece, so there is no update step and the whole message must
    // be in memory.
    bool sign(const CurveKey& ownPrivate, const std::uint8_t* message, std::size_t size,
              std::vector<std::uint8_t>& signature) noexcept override
    {
        ERR_clear_error();
        signature.clear();
        if (ownPrivate.isNull() || ownPrivate.kind() != CurveKind::Ed25519)
            return false;
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx)
            return false;
        // The digest name stays null because Ed25519 fixes its own hash; naming one makes the
        // initialisation fail.
        if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkeyOf(ownPrivate), nullptr) != 1)
            return false;
        std::size_t length = 0;
        // With a null signature buffer the call only reports the length, 64 bytes for Ed25519;
        // nothing is signed yet.
        if (EVP_DigestSign(ctx.get(), nullptr, &length, nonNull(message), size) != 1 || length == 0)
            return false;
        try {
            signature.resize(length);
        } catch (...) {
            return false;
        }
        if (EVP_DigestSign(ctx.get(), signature.data(), &length, nonNull(message), size) != 1) {
            signature.clear();
            return false;
        }
        signature.resize(length);
        return true;
    }

    // Error covers what fails before the check itself: a null key, a key of another kind, or a
    // context that cannot be set up.
    VerifyResult verify(const CurveKey& publicKey, const std::uint8_t* message, std::size_t size,
                        const std::uint8_t* signature, std::size_t signatureSize) noexcept override
    {
        ERR_clear_error();
        if (publicKey.isNull() || publicKey.kind() != CurveKind::Ed25519)
            return VerifyResult::Error;
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx)
            return VerifyResult::Error;
        if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkeyOf(publicKey), nullptr) != 1)
            return VerifyResult::Error;
        // Any verdict but 1, a negative one included, ends as Mismatch, so only Valid may be taken
        // as acceptance.
        const int verdict = EVP_DigestVerify(ctx.get(), nonNull(signature), signatureSize, nonNull(message), size);
        if (verdict == 1)
            return VerifyResult::Valid;
        // A signature of the wrong length or that does not match: the
        // library may queue a reason, but the answer is the mismatch.
        ERR_clear_error();
        return VerifyResult::Mismatch;
    }

    // Writes kHmacSize bytes to out, which the caller must provide. Only the key length is limited
    // to int; the data length is passed as size_t.
    bool hmacSha256(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t dataSize,
                    std::uint8_t* out) noexcept override
    {
        ERR_clear_error();
        const EVP_MD* md = sha256();
        if (md == nullptr || out == nullptr || !fitsInt(keySize))
            return false;
        unsigned int length = 0;
        if (HMAC(md, nonNull(key), static_cast<int>(keySize), nonNull(data), dataSize, out, &length) == nullptr)
            return false;
        return length == kHmacSize;
    }

    // Looks the cipher up now, so a library without it shows as a null result here instead of as a
    // failed first packet. The new context has no key: setKey must succeed before seal or open
    // can.
    std::unique_ptr<AeadContext> createAead() noexcept override
    {
        ERR_clear_error();
        if (chachaPoly() == nullptr)
            return nullptr;
        return std::unique_ptr<AeadContext>(new (std::nothrow) EvpAeadContext());
    }

    void clearErrors() noexcept override { ERR_clear_error(); }

    std::string lastErrorText() noexcept override
    {
        // Takes the oldest entry off the queue, so repeated calls walk through the queued errors
        // and then return the general text.
        const unsigned long code = ERR_get_error();
        if (code == 0)
            return "OpenSSL error";
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        try {
            return std::string(buffer);
        } catch (...) {
            return std::string();
        }
    }
};

}  // namespace

PeerCryptoProvider& PeerCryptoProvider::system() noexcept
{
    // Static storage, never destroyed: no allocation to fail on first use and
    // no destroyed object for a late caller.
    alignas(SystemPeerCryptoProvider) static unsigned char storage[sizeof(SystemPeerCryptoProvider)];
    // Initialisation of a local static runs once even when several threads arrive together, so the
    // object is built in the storage a single time.
    static SystemPeerCryptoProvider* const provider = new (storage) SystemPeerCryptoProvider();
    return *provider;
}

}  // namespace ry::plat
