// derivePasswordKey over OpenSSL 3's EVP_KDF "SCRYPT".
#include "core/platform/crypto/PasswordKdf.h"
#include "core/platform/linux/crypto/FetchOnce.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>

namespace ry::plat {

namespace {

// The library's default cap (32 MiB) refuses N 2^15 with r 8, which needs
// exactly 32 MiB for its table plus the working blocks.
constexpr std::uint64_t kMaxMemoryBytes = 64ull * 1024 * 1024;

// The one slot all derivations share; the fetched KDF stays owned by it, so callers must not free
// the result.
EVP_KDF* scryptKdf() noexcept
{
    static std::atomic<EVP_KDF*> slot{nullptr};
    return detail::fetchOnce<EVP_KDF, EVP_KDF_fetch, EVP_KDF_free>(slot, "SCRYPT");
}

}  // namespace

bool derivePasswordKey(std::string_view password, const std::uint8_t* salt, std::size_t saltSize,
    const PasswordKdfCost& cost, std::uint8_t* key, std::size_t keySize) noexcept
{
    if (key == nullptr || keySize == 0)
        return false;
    // Cleared before the cost checks, so each later failure leaves zeros in the buffer instead of
    // stale bytes that could pass for a key.
    std::memset(key, 0, keySize);
    // N must be a power of two above 1: 32768 & 32767 is 0 and passes, 24576 & 24575 is 16384 and
    // is refused. The bit test alone would let 0 and 1 through.
    if (cost.n < 2 || (cost.n & (cost.n - 1)) != 0 || cost.r == 0 || cost.p == 0)
        return false;
    EVP_KDF* kdf = scryptKdf();
    if (kdf == nullptr)
        return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (ctx == nullptr)
        return false;
    // The parameter array takes non-const pointers; the library only reads them.
    static const char empty = 0;
    // The parameter array stores addresses, not values, so these copies must outlive the derive
    // call, and their widths must match the uint64 and uint32 constructors below.
    std::uint64_t n = cost.n;
    std::uint32_t r = cost.r;
    std::uint32_t p = cost.p;
    std::uint64_t maxMemory = kMaxMemoryBytes;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
            const_cast<char*>(password.empty() ? &empty : password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
            const_cast<std::uint8_t*>(salt != nullptr ? salt : reinterpret_cast<const std::uint8_t*>(&empty)),
            salt != nullptr ? saltSize : 0),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
        OSSL_PARAM_construct_end(),
    };
    // A cost above the memory cap fails here: N 2^16 with r 8 needs 64 MiB for its table alone.
    const bool ok = EVP_KDF_derive(ctx, key, keySize, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        std::memset(key, 0, keySize);
    return ok;
}

}  // namespace ry::plat
