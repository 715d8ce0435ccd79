/*
 * Maps a friendly name to an interface name, cutting one that is too long and marking it with a
 * hash tail.
 */
#include "core/platform/tun/TunDevice.h"

#include <cstdint>

namespace ry::plat::tun {

namespace {

bool invalidInName(unsigned char c)
{
    return c <= 0x20 || c == 0x7F || c == '/' || c == ':';
}

std::uint64_t fnv1a64(const std::string& text)
{
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

std::string interfaceNameFor(const std::string& friendlyName)
{
    std::string name = friendlyName;
    for (char& c : name) {
        if (invalidInName(static_cast<unsigned char>(c)))
            c = '-';
    }
    if (name.size() <= kMaxInterfaceNameBytes)
        return name;
    static constexpr char kHex[] = "0123456789abcdef";
    // Hashes the untouched name, so long names that differ only in replaced bytes usually still
    // get different tails.
    const unsigned low = static_cast<unsigned>(fnv1a64(friendlyName) & 0xFFFFu);
    std::string mapped = name.substr(0, 10);
    mapped += '-';
    // High nibble first: 0x0A3F gives "0a3f", and 10 + 1 + 4 bytes just reach the limit.
    for (int shift = 12; shift >= 0; shift -= 4)
        mapped += kHex[(low >> shift) & 0xFu];
    return mapped;
}

}  // namespace ry::plat::tun
