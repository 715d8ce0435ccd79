// Byte encoding shared by every file format of the embedded store, and the
// store's path helpers.
//
// Integers are unsigned little-endian; a byte array or a text is a 32-bit
// length followed by its bytes (the low 32 bits of the length are written;
// writers keep lengths below 2^32). Pure functions and a value type: safe on
// any thread.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ryEmbeddedDbDetail {

void appendU8(RyByteArray& out, std::uint8_t value);
void appendU32(RyByteArray& out, std::uint32_t value);
void appendU64(RyByteArray& out, std::uint64_t value);
// 32-bit length, then the bytes; nothing follows a length of 0.
void appendBytes(RyByteArray& out, const RyByteArray& bytes);
void appendText(RyByteArray& out, const RyString& text);

// The same encodings written at `at`, into room the caller has made (one
// resize for a whole record); each answers the byte after what it wrote.
inline char* putU8(char* at, std::uint8_t value) noexcept
{
    *at = static_cast<char>(value);
    return at + 1;
}
// Stores and loads go through one memcpy each, which the compiler turns
// into a single move; the shifts of the byte-wise form were not merged and
// cost a few dozen instructions per field. Big-endian hosts swap first.
inline char* putU32(char* at, std::uint32_t value) noexcept
{
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    std::memcpy(at, &value, sizeof value);
    return at + 4;
}
inline char* putU64(char* at, std::uint64_t value) noexcept
{
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    std::memcpy(at, &value, sizeof value);
    return at + 8;
}
// The bytes alone, without a length.
inline char* putRaw(char* at, const char* bytes, std::uint64_t length) noexcept
{
    if (length != 0)
        std::memcpy(at, bytes, static_cast<std::size_t>(length));
    return at + length;
}
// 32-bit length, then the bytes, as appendBytes writes them.
inline char* putBytes(char* at, const RyByteArray& bytes) noexcept
{
    return putRaw(putU32(at, static_cast<std::uint32_t>(bytes.size())), bytes.data(), bytes.size());
}

// Little-endian values read from fixed places of a buffer the caller has
// bounds-checked. Inline: a lookup's binary search reads two per step.
inline std::uint32_t loadU32(const char* at) noexcept
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    return value;
}
inline std::uint64_t loadU64(const char* at) noexcept
{
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    return value;
}

// The order of RyByteArray's operator< over bytes where they lie: unsigned
// bytes, a proper prefix first. Inline: lookups and scans compare keys
// inside the mapped tables without copying them out.
inline int compareKeyBytes(const char* a, std::uint64_t aLength, const char* b, std::uint64_t bLength) noexcept
{
    const std::uint64_t common = aLength < bLength ? aLength : bLength;
    const int order = common == 0 ? 0 : std::memcmp(a, b, static_cast<std::size_t>(common));
    if (order != 0)
        return order;
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

// Reads encoded values from [begin, end), front to back. Each read answers
// false, and leaves the position where it was, when its bytes are not all
// there; the caller then abandons the whole decode. The buffer is the
// caller's and must outlive the reader.
class ByteReader_ {
public:
    ByteReader_(const char* begin, const char* end) noexcept : position_(begin), end_(end) {}

    // Inline, as every decode reads its fixed fields through them.
    bool readU8(std::uint8_t& value) noexcept
    {
        if (remaining() < 1)
            return false;
        value = static_cast<std::uint8_t>(*position_);
        ++position_;
        return true;
    }
    bool readU32(std::uint32_t& value) noexcept
    {
        if (remaining() < 4)
            return false;
        value = loadU32(position_);
        position_ += 4;
        return true;
    }
    bool readU64(std::uint64_t& value) noexcept
    {
        if (remaining() < 8)
            return false;
        value = loadU64(position_);
        position_ += 8;
        return true;
    }
    // 4 bytes of length, then that many bytes.
    bool readBytes(RyByteArray& value);
    bool readText(RyString& value);
    // Steps over `count` bytes.
    bool skip(std::uint64_t count) noexcept
    {
        if (count > remaining())
            return false;
        position_ += static_cast<std::size_t>(count);
        return true;
    }

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - position_); }
    const char* position() const noexcept { return position_; }
    bool atEnd() const noexcept { return position_ == end_; }

private:
    const char* position_;
    const char* end_;
};

// The name alone when `directory` is empty, the directory alone when `name`
// is empty; otherwise the directory ('\' read as '/'), one '/', the name,
// in the long-path form (ry::plat::toLongPath: trimmed, absolute).
RyString joinDbPath(const RyString& directory, const RyString& name);

// The folder holding `path`: its long-path form with trailing '/' removed
// (a lone "/" stays), up to its last '/'. Empty when there is no '/' or the
// only one is the first character ("/a" has no parent here).
RyString parentDirOfPath(const RyString& path);

}  // namespace ryEmbeddedDbDetail
