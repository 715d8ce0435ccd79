/*
 * Appends integers, byte arrays and texts to a growing buffer, reads the length-prefixed ones
 * back, and joins and splits store paths. The readers mirror appendBytes and appendText, and check
 * both the length field and the payload before they touch the output or the position.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"

#include "core/platform/fs/PathNames.h"

#include <string>

namespace ryEmbeddedDbDetail {

namespace {

template <typename T>
void appendLittleEndian(RyByteArray& out, T value)
{
    char bytes[sizeof(T)];
    // Shifting takes the lowest byte first whatever the host's byte order: 0x0102 as 32 bits
    // becomes 02 01 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out.append(bytes, sizeof(T));
}

}  // namespace

void appendU8(RyByteArray& out, std::uint8_t value)
{
    out.append(static_cast<char>(value));
}

void appendU32(RyByteArray& out, std::uint32_t value)
{
    appendLittleEndian(out, value);
}

void appendU64(RyByteArray& out, std::uint64_t value)
{
    appendLittleEndian(out, value);
}

void appendBytes(RyByteArray& out, const RyByteArray& bytes)
{
    appendU32(out, static_cast<std::uint32_t>(bytes.size()));
    if (!bytes.isEmpty())
        out.append(bytes.data(), bytes.size());
}

void appendText(RyByteArray& out, const RyString& text)
{
    appendU32(out, static_cast<std::uint32_t>(text.size()));
    if (!text.isEmpty())
        out.append(text.data(), text.size());
}


bool ByteReader_::readBytes(RyByteArray& value)
{
    if (remaining() < 4)
        return false;
    const std::uint32_t length = loadU32(position_);
    // Subtracting from remaining() cannot wrap after the check above, while adding 4 to a damaged
    // length might. With 10 bytes left, a length of 6 fits and 7 is refused.
    if (length > remaining() - 4)
        return false;
    value = RyByteArray(position_ + 4, length);
    position_ += 4 + static_cast<std::size_t>(length);
    return true;
}

bool ByteReader_::readText(RyString& value)
{
    if (remaining() < 4)
        return false;
    const std::uint32_t length = loadU32(position_);
    if (length > remaining() - 4)
        return false;
    // Built from pointer and length, so a zero byte inside the text does not end the copy.
    value = RyString(std::string(position_ + 4, length));
    position_ += 4 + static_cast<std::size_t>(length);
    return true;
}

RyString joinDbPath(const RyString& directory, const RyString& name)
{
    if (directory.isEmpty())
        return name;
    if (name.isEmpty())
        return directory;
    std::string joined = ry::plat::toNativeSeparators(directory.view());
    if (joined.back() != '/')
        joined.push_back('/');
    joined.append(name.toStdString());
    return RyString(ry::plat::toLongPath(joined));
}

RyString parentDirOfPath(const RyString& path)
{
    std::string text = ry::plat::toNativeSeparators(ry::plat::toLongPath(path.view()));
    // Without this, the last '/' of "/a/b/" would be the trailing one, and the result "/a/b"
    // instead of "/a".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return RyString();
    return RyString(text.substr(0, slash));
}

}  // namespace ryEmbeddedDbDetail
