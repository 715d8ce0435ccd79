/*
 * Converts a bind message between its struct form and the bytes of one datagram. Encoding trims
 * and checks both texts, then writes header, texts and optional cookie in that order. Decoding
 * walks the same order with one cursor and treats what is left after the texts as the cookie only
 * if its length fits.
 */
#include "mesh/wire/MeshV2BindFrame.h"

#include "mesh/wire/MeshV2ByteCursor.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kMagic[4] = {'H', 'M', '2', 'U'};
constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kMaxText = 0xFFFF;
constexpr std::uint64_t kMaxInput = 0x7FFFFFFF;

}  // namespace

bool MeshV2BindFrame::isValid() const
{
    return !clientId.trimmed().isEmpty() && !bindToken.trimmed().isEmpty();
}

RyByteArray encodeMeshV2BindFrame(const MeshV2BindFrame& frame)
{
    if (!frame.isValid())
        return RyByteArray();
    const RyByteArray client = toUtf8Bytes(frame.clientId.trimmed());
    const RyByteArray token = toUtf8Bytes(frame.bindToken.trimmed());
    if (client.size() > kMaxText || token.size() > kMaxText)
        return RyByteArray();
    if (!frame.cookie.isEmpty() && frame.cookie.size() != static_cast<std::size_t>(kMeshV2BindCookieBytes))
        return RyByteArray();
    RyByteArray bytes;
    bytes.resize(kHeaderSize + client.size() + token.size() + frame.cookie.size());
    // Back to length zero, so that the appends below start at offset 0.
    bytes.resize(0);
    bytes.append(kMagic, sizeof kMagic);
    appendBigEndian16(bytes, static_cast<std::uint16_t>(client.size()));
    appendBigEndian16(bytes, static_cast<std::uint16_t>(token.size()));
    bytes.append(client.data(), client.size());
    bytes.append(token.data(), token.size());
    if (!frame.cookie.isEmpty())
        bytes.append(frame.cookie.data(), frame.cookie.size());
    return bytes;
}

bool decodeMeshV2BindFrame(const RyByteArray& bytes, MeshV2BindFrame& out)
{
    out = MeshV2BindFrame();
    if (bytes.size() < kHeaderSize || bytes.size() > kMaxInput)
        return false;
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return false;
    std::int32_t cursor = 4;
    std::uint16_t clientLength = 0;
    std::uint16_t tokenLength = 0;
    // The results need no test: at least 8 bytes are present, so the reads at offsets 4 and 6 fit.
    readBigEndian16(bytes, cursor, clientLength);
    readBigEndian16(bytes, cursor, tokenLength);
    if (!readTextAt(bytes, cursor, clientLength, out.clientId) || !readTextAt(bytes, cursor, tokenLength, out.bindToken)) {
        out = MeshV2BindFrame();
        return false;
    }
    const std::size_t used = static_cast<std::size_t>(cursor);
    // With texts of 3 and 5 bytes, used is 16: a 32-byte input yields a cookie, a 33-byte one does
    // not.
    if (bytes.size() - used == static_cast<std::size_t>(kMeshV2BindCookieBytes))
        out.cookie = bytes.mid(static_cast<std::int64_t>(used));
    return out.isValid();
}
