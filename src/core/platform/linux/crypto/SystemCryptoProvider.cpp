// CryptoProvider over OpenSSL 3 libcrypto (EVP).
#include "core/platform/crypto/CryptoProvider.h"
#include "core/platform/linux/crypto/FetchOnce.h"

#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <new>

namespace ry::plat {

using detail::fetchOnce;

namespace {

// Uses the enum's numeric value as index into both arrays, so the order of names must match
// DigestKind. A value outside 0 to 3 gives null, as does a failed fetch.
const EVP_MD* digestFor(DigestKind kind) noexcept
{
    static std::atomic<EVP_MD*> slots[4];
    static const char* const names[4] = {"MD5", "SHA1", "SHA256", "SHA512"};
    const int index = static_cast<int>(kind);
    if (index < 0 || index > 3)
        return nullptr;
    return fetchOnce<EVP_MD, EVP_MD_fetch, EVP_MD_free>(slots[index], names[index]);
}

// Picks the cipher by key length in bytes, so 24 leads to index 1 and AES-192-ECB; other lengths
// give null. The result belongs to its slot and must not be freed.
const EVP_CIPHER* aesEcbFor(std::size_t keySize) noexcept
{
    static std::atomic<EVP_CIPHER*> slots[3];
    static const char* const names[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
    int index = -1;
    if (keySize == 16)
        index = 0;
    else if (keySize == 24)
        index = 1;
    else if (keySize == 32)
        index = 2;
    if (index < 0)
        return nullptr;
    return fetchOnce<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>(slots[index], names[index]);
}

// Owns an EVP context that is already initialised and good for one digest: any number of updates,
// then a single finish.
class EvpDigestContext final : public DigestContext {
public:
    explicit EvpDigestContext(EVP_MD_CTX* ctx) noexcept : ctx_(ctx) {}
    ~EvpDigestContext() override { EVP_MD_CTX_free(ctx_); }
    EvpDigestContext(const EvpDigestContext&) = delete;
    EvpDigestContext& operator=(const EvpDigestContext&) = delete;

    bool update(const void* data, std::size_t size) noexcept override
    {
        if (finished_)
            return false;
        // Returns before EVP sees the pointer, so an empty piece may come with null data.
        if (size == 0)
            return true;
        return EVP_DigestUpdate(ctx_, data, size) == 1;
    }

    bool finish(std::uint8_t* out) noexcept override
    {
        if (finished_)
            return false;
        // Set before the final call, so even a failed finish closes the context, and later calls
        // are refused instead of reaching a finalised EVP state.
        finished_ = true;
        unsigned int written = 0;
        return EVP_DigestFinal_ex(ctx_, out, &written) == 1;
    }

private:
    EVP_MD_CTX* ctx_;
    bool finished_ = false;
};

// Reuses one EVP context for many messages, but each run uses up the key setup, so setKey must
// precede every run.
class EvpCipherContext final : public CipherContext {
public:
    explicit EvpCipherContext(EVP_CIPHER_CTX* ctx) noexcept : ctx_(ctx) {}
    ~EvpCipherContext() override { EVP_CIPHER_CTX_free(ctx_); }
    EvpCipherContext(const EvpCipherContext&) = delete;
    EvpCipherContext& operator=(const EvpCipherContext&) = delete;

    bool setKey(const std::uint8_t* key, std::size_t keySize, bool encrypt) noexcept override
    {
        // Dropped first, so a failed setKey cannot leave the context running under the previous
        // key.
        keyed_ = false;
        const EVP_CIPHER* cipher = aesEcbFor(keySize);
        if (cipher == nullptr || key == nullptr)
            return false;
        if (EVP_CipherInit_ex2(ctx_, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1)
            return false;
        // The caller pads (PKCS#7) itself and keeps a decryption's padding.
        if (EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)
            return false;
        keyed_ = true;
        return true;
    }

    bool run(const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::size_t& written) noexcept override
    {
        written = 0;
        if (!keyed_)
            return false;
        // Cleared before the size check, so a refused or failed run also needs a new setKey.
        keyed_ = false;
        const int block = EVP_CIPHER_CTX_get_block_size(ctx_);
        // With padding off only whole blocks can be processed: for a 16-byte block, 40 bytes leave
        // 8 over and are refused before output is written. Size 0 passes and yields nothing.
        if (block <= 0 || size % static_cast<std::size_t>(block) != 0)
            return false;
        // EVP counts in int; feed whole blocks in chunks that fit.
        constexpr std::size_t kChunk = std::size_t{1} << 30;
        std::size_t done = 0;
        while (done < size) {
            // A chunk of 2^30 bytes fits in int and is a multiple of 16, so blocks are not split
            // between calls; 2.5 GiB runs as 1, 1 and 0.5 GiB.
            const std::size_t part = size - done < kChunk ? size - done : kChunk;
            int produced = 0;
            if (EVP_CipherUpdate(ctx_, out + written, &produced, in + done, static_cast<int>(part)) != 1)
                return false;
            // Advances with each chunk, so after a later failure it still tells how much output
            // was produced.
            written += static_cast<std::size_t>(produced);
            done += part;
        }
        int tail = 0;
        // Whole blocks without padding leave nothing buffered, so tail is 0 on success.
        if (EVP_CipherFinal_ex(ctx_, out + written, &tail) != 1)
            return false;
        written += static_cast<std::size_t>(tail);
        return true;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool keyed_ = false;
};

// Holds no state of its own: algorithms come from the shared slots, and each context handed out
// belongs to the caller.
class SystemCryptoProvider final : public CryptoProvider {
public:
    bool openDigest(DigestKind kind) noexcept override { return digestFor(kind) != nullptr; }

    std::size_t digestSize(DigestKind kind) noexcept override
    {
        const EVP_MD* md = digestFor(kind);
        const int size = md ? EVP_MD_get_size(md) : 0;
        // Zero stands for an unavailable digest as well as an error from the library.
        return size > 0 ? static_cast<std::size_t>(size) : 0;
    }

    std::unique_ptr<DigestContext> createDigest(DigestKind kind) noexcept override
    {
        const EVP_MD* md = digestFor(kind);
        if (md == nullptr)
            return nullptr;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx == nullptr)
            return nullptr;
        if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            return nullptr;
        }
        // The wrapper takes ownership of ctx only if its allocation succeeds; otherwise ctx must
        // be freed here.
        auto* context = new (std::nothrow) EvpDigestContext(ctx);
        if (context == nullptr)
            EVP_MD_CTX_free(ctx);
        return std::unique_ptr<DigestContext>(context);
    }

    std::unique_ptr<CipherContext> openAesEcb() noexcept override
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr)
            return nullptr;
        auto* context = new (std::nothrow) EvpCipherContext(ctx);
        if (context == nullptr)
            EVP_CIPHER_CTX_free(ctx);
        return std::unique_ptr<CipherContext>(context);
    }

    bool hasAesEcb() noexcept override
    {
        // All three key sizes must be present, since setKey may be asked for any of them.
        return aesEcbFor(16) != nullptr && aesEcbFor(24) != nullptr && aesEcbFor(32) != nullptr;
    }

    std::size_t aesBlockSize() noexcept override
    {
        // The AES block size does not depend on the key size, so the 128-bit variant answers for
        // all.
        const EVP_CIPHER* cipher = aesEcbFor(16);
        const int size = cipher ? EVP_CIPHER_get_block_size(cipher) : 0;
        return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
};

}  // namespace

CryptoProvider& CryptoProvider::system() noexcept
{
    // Built in static storage and never destroyed, so neither first use can
    // fail on allocation nor a late caller meet a destroyed object.
    alignas(SystemCryptoProvider) static unsigned char storage[sizeof(SystemCryptoProvider)];
    static SystemCryptoProvider* const provider = new (storage) SystemCryptoProvider();
    return *provider;
}

}  // namespace ry::plat
