#include "server/coord/PasswordHasher.h"

#include "core/platform/crypto/PasswordKdf.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretBytes.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyBase64.h"

#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::string_view kPrefix = "scrypt$32768$8$1$";

bool derive(std::string_view password, const std::vector<std::uint8_t>& salt, ry::plat::SecretBytes& key)
{
    key = ry::plat::SecretBytes(kKeySize);
    return ry::plat::derivePasswordKey(password, salt.data(), salt.size(), ry::plat::PasswordKdfCost{},
        key.data(), key.size());
}

// Strict decoding: the framework's decoder is lenient, so a text counts only
// when it is exactly the encoding of what it decodes to.
bool decodeExact(std::string_view text, std::size_t size, std::vector<std::uint8_t>& out)
{
    out = base64DecodeBytes(text);
    return out.size() == size && base64EncodeBytes(out) == text;
}

bool constantTimeEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t size)
{
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i)
        difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::string PasswordHasher::hash(std::string_view password)
{
    std::vector<std::uint8_t> salt(kSaltSize);
    if (!ry::plat::randomBytes(salt.data(), salt.size()))
        return {};
    ry::plat::SecretBytes key;
    if (!derive(password, salt, key))
        return {};
    return std::string(kPrefix) + base64EncodeBytes(salt) + "$" + base64EncodeBytes(key.data(), key.size());
}

bool PasswordHasher::verify(std::string_view password, std::string_view stored)
{
    if (stored.substr(0, kPrefix.size()) != kPrefix)
        return false;
    const std::string_view rest = stored.substr(kPrefix.size());
    const std::size_t dollar = rest.find('$');
    if (dollar == std::string_view::npos)
        return false;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> expected;
    if (!decodeExact(rest.substr(0, dollar), kSaltSize, salt) || !decodeExact(rest.substr(dollar + 1), kKeySize, expected))
        return false;
    ry::plat::SecretBytes key;
    const bool derived = derive(password, salt, key);
    const bool same = derived && constantTimeEqual(key.data(), expected.data(), kKeySize);
    ry::plat::secureWipe(expected.data(), expected.size());
    return same;
}

bool PasswordHasher::verifyDummy(std::string_view password)
{
    // A fixed salt and key: the work is the point, the result is discarded.
    static const std::string dummy = std::string(kPrefix) + "AAAAAAAAAAAAAAAAAAAAAA==$" +
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    (void)verify(password, dummy);
    return false;
}
