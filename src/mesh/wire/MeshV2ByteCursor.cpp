/*
 * Moves a bounds-checked cursor through received bytes and appends integers in big-endian order.
 * The fixed-width functions are thin wrappers over two templates, and both the integer and the
 * text readers go through bytesRemain before they touch the data. A chain of reads can therefore
 * share one cursor and stop at the first false.
 */
#include "mesh/wire/MeshV2ByteCursor.h"

namespace {

template <typename T>
bool readBigEndian(const RyByteArray& bytes, std::int32_t& cursor, T& out)
{
    if (!bytesRemain(bytes, cursor, sizeof(T)))
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + cursor;
    T value = 0;
    // Shifts earlier bytes up before adding the next: 0x12, 0x34 gives 0x12, then 0x1234. Unsigned
    // char keeps bytes from 0x80 up from being sign-extended.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value = static_cast<T>((value << 8) | p[i]);
    out = value;
    cursor += static_cast<std::int32_t>(sizeof(T));
    return true;
}

template <typename T>
void appendBigEndian(RyByteArray& bytes, T value)
{
    char raw[sizeof(T)];
    // For 16 bits the shifts are 8, then 0, so 0x1234 is written as 0x12, 0x34 on any host.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        raw[i] = static_cast<char>((value >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
    bytes.append(raw, sizeof(T));
}

}  // namespace

bool bytesRemain(const RyByteArray& bytes, std::int32_t cursor, std::uint64_t count) noexcept
{
    if (cursor < 0)
        return false;
    // The order of the tests matters: at <= size must hold before size - at, or the unsigned
    // subtraction would wrap.
    const std::uint64_t at = static_cast<std::uint64_t>(cursor);
    // The cursor is 32-bit: a read may not carry it past its range.
    return at <= bytes.size() && bytes.size() - at >= count && at + count <= 0x7FFFFFFFull;
}

bool readTextAt(const RyByteArray& bytes, std::int32_t& cursor, std::uint16_t length, RyString& out)
{
    if (!bytesRemain(bytes, cursor, length))
        return false;
    out = RyString::fromBytes(bytes.data() + cursor, length);
    cursor += length;
    return true;
}

bool readBigEndian16(const RyByteArray& bytes, std::int32_t& cursor, std::uint16_t& out)
{
    return readBigEndian(bytes, cursor, out);
}

bool readBigEndian32(const RyByteArray& bytes, std::int32_t& cursor, std::uint32_t& out)
{
    return readBigEndian(bytes, cursor, out);
}

bool readBigEndian64(const RyByteArray& bytes, std::int32_t& cursor, std::uint64_t& out)
{
    return readBigEndian(bytes, cursor, out);
}

void appendBigEndian16(RyByteArray& bytes, std::uint16_t value)
{
    appendBigEndian(bytes, value);
}

void appendBigEndian32(RyByteArray& bytes, std::uint32_t value)
{
    appendBigEndian(bytes, value);
}

void appendBigEndian64(RyByteArray& bytes, std::uint64_t value)
{
    appendBigEndian(bytes, value);
}

RyByteArray toUtf8Bytes(const RyString& text)
{
    RyByteArray bytes;
    bytes.assign(text.data(), text.size());
    return bytes;
}
