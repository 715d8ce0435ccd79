// Hex and byte helpers shared by the mesh wire tests.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ry::test {

// Turns each pair of digits into one byte, so "484d" gives 0x48 and 0x4d. Digits may be in either
// case. A last unpaired digit is dropped and other characters are not rejected, so the literals
// must be well formed.
inline RyByteArray bytesFromHex(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return c - 'A' + 10;
    };
    RyByteArray bytes;
    bytes.ensureNotNull_();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.append(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return bytes;
}

inline std::string hexOf(const RyByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint64_t i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed: without the cast, 0xe2 could become negative and index before
        // the digit table.
        const auto byte = static_cast<unsigned char>(bytes.data()[i]);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

inline RyByteArray bytesOf(std::string_view text)
{
    RyByteArray bytes;
    bytes.assign(text.data(), text.size());
    return bytes;
}

inline RyByteArray repeatedByte(char byte, std::size_t count)
{
    RyByteArray bytes;
    bytes.resize(count, byte);
    return bytes;
}

}  // namespace ry::test
