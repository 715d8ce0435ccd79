#include "core/platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace ry::plat {

bool constantTimeEqual(std::string_view presented, std::string_view expected) noexcept
{
    if (expected.empty())
        return presented.empty();
    // Compared against itself when the lengths differ, so the work is the
    // same as for a compare that fails in its last byte.
    const char* other = presented.size() == expected.size() ? presented.data() : expected.data();
    const bool same = CRYPTO_memcmp(other, expected.data(), expected.size()) == 0;
    return same && presented.size() == expected.size();
}

}  // namespace ry::plat
