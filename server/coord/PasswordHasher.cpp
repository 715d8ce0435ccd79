/*
 * Turns a password into a salted scrypt text and checks a password against such a text. Both
 * directions run derive: hash with a fresh salt, verify with the salt taken out of the stored
 * text, after which the two keys are compared. The cost is not read from the stored text, which
 * must begin with the hasher's own prefix_.
 */
#include "server/coord/PasswordHasher.h"

#include "core/platform/crypto/PasswordKdf.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretBytes.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyBase64.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kKeySize = 32;

bool derive(std::string_view password, const std::vector<std::uint8_t>& salt, const PasswordHasher::Cost& cost,
    ry::plat::SecretBytes& key)
{
    key = ry::plat::SecretBytes(kKeySize);
    return ry::plat::derivePasswordKey(password, salt.data(), salt.size(), cost, key.data(), key.size());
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
    // The differences of every byte are gathered before the single test, so the time does not show
    // where the first mismatch lies; volatile keeps the loop from being cut short.
    volatile std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i)
        difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

PasswordHasher::PasswordHasher() : PasswordHasher(Cost{})
{
}

PasswordHasher::PasswordHasher(Cost cost)
    : cost_(cost),
      prefix_("scrypt$" + std::to_string(cost.n) + "$" + std::to_string(cost.r) + "$" + std::to_string(cost.p) + "$")
{
}

std::string PasswordHasher::hash(std::string_view password) const
{
    std::vector<std::uint8_t> salt(kSaltSize);
    if (!ry::plat::randomBytes(salt.data(), salt.size()))
        return {};
    ry::plat::SecretBytes key;
    if (!derive(password, salt, cost_, key))
        return {};
    return prefix_ + base64EncodeBytes(salt) + "$" + base64EncodeBytes(key.data(), key.size());
}

bool PasswordHasher::verify(std::string_view password, std::string_view stored) const
{
    // substr clamps to the text's length, so a shorter text simply compares unequal, and past this
    // test the next substr starts within range.
    if (stored.substr(0, prefix_.size()) != prefix_)
        return false;
    const std::string_view rest = stored.substr(prefix_.size());
    const std::size_t dollar = rest.find('$');
    if (dollar == std::string_view::npos)
        return false;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> expected;
    // A further '$' would land in the key part and be refused there, since base64 has no such
    // character.
    if (!decodeExact(rest.substr(0, dollar), kSaltSize, salt) || !decodeExact(rest.substr(dollar + 1), kKeySize, expected))
        return false;
    ry::plat::SecretBytes key;
    const bool derived = derive(password, salt, cost_, key);
    const bool same = derived && constantTimeEqual(key.data(), expected.data(), kKeySize);
    // This key sits in a plain vector, so it has to be wiped by hand on the one path that follows
    // a successful decode.
    ry::plat::secureWipe(expected.data(), expected.size());
    return same;
}

bool PasswordHasher::verifyDummy(std::string_view password) const
{
    // A fixed salt and key: the work is the point, the result is discarded.
    const std::string dummy = prefix_ + "AAAAAAAAAAAAAAAAAAAAAA==$" + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    (void)verify(password, dummy);
    return false;
}
