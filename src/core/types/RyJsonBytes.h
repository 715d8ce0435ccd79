// Byte scanning shared by the JSON parser and writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// For each byte of word (in memory order, little-endian) that a JSON text
// cannot hold as is between quotes ('"', '\\' or a control byte below
// 0x20), its high bit: the lowest flagged byte is always such a byte, a
// flagged byte above it may be a false report (a borrow).
inline std::uint64_t jsonSpecialFlags(std::uint64_t word) noexcept
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word)) &
           kHighs;
}

// The first byte in [at, end) that a JSON text cannot hold as is between
// quotes ('"', '\\' or a control byte below 0x20), or end. Eight bytes are
// tested at once: in each of the three masks a flagged byte above the lowest
// may be a false report (a borrow), the lowest flagged byte never is, so the
// lowest flag over all three names the first such byte.
inline const char* findJsonSpecialByte(const char* at, const char* end) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            const std::uint64_t flags = jsonSpecialFlags(word);
            if (flags != 0)
                return at + (std::countr_zero(flags) >> 3);
            at += 8;
        }
    }
    while (at != end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20)
        ++at;
    return at;
}
