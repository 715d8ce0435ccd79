/*
 * Turns a data frame into its wire bytes and back, and reads the route of a frame in place.
 * Encoding builds the header with trimmed identifiers first and then appends the ciphertext; the
 * header alone can also be built, because the seal needs it as associated data before any
 * ciphertext exists. Decoding copies the fields out and can hand back the received header bytes
 * for opening the seal. The route reader walks the same offsets over raw memory and yields views,
 * so its result lasts only as long as the caller's bytes.
 */
#include "mesh/wire/MeshV2DataFrame.h"

#include "mesh/wire/MeshV2ByteCursor.h"

#include <cstring>

namespace {

constexpr char kDataFrameMagic[4] = {'H', 'M', '2', 'D'};
constexpr char kVersion = 2;
constexpr std::uint64_t kMaxIdentifier = 0xFFFF;
// Keeps every accepted offset within the signed 32-bit cursor that the decoder advances.
constexpr std::uint64_t kDataFrameMaxInput = 0x7FFFFFFF;

// Shifts in one byte at a time, so host byte order does not matter: the bytes 01 02 give 1 * 256 +
// 2 = 258. The caller has to make sure that the bytes exist, and at most 8 of them fit the result.
std::uint64_t bigEndianAt(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | at[i];
    return value;
}

// RyString::trimmed's blanks.
std::string_view trimmedView(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\n\r";
    const std::size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos)
        return std::string_view();
    // A non-blank character exists here, so the backward search must succeed. For " ab " begin is
    // 1 and the last hit 2, which gives a length of 2.
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

}  // namespace

bool MeshV2DataFrame::isValid() const
{
    return !sourceClientId.trimmed().isEmpty() && !targetClientId.trimmed().isEmpty()
        && !sessionId.trimmed().isEmpty() && counter != 0 && !ciphertext.isEmpty();
}

// The length is a parameter because the frame's own ciphertext is not read here: a sealing caller
// passes the size the ciphertext will have, tag included. It must equal the final size, or the
// receiver authenticates a different header.
RyByteArray encodeMeshV2DataFrameHeader(const MeshV2DataFrame& frame, std::uint32_t ciphertextLength)
{
    const RyByteArray source = toUtf8Bytes(frame.sourceClientId.trimmed());
    const RyByteArray target = toUtf8Bytes(frame.targetClientId.trimmed());
    const RyByteArray session = toUtf8Bytes(frame.sessionId.trimmed());
    // The limit applies to UTF-8 bytes after trimming, since that is what the 16-bit length fields
    // count.
    if (source.size() > kMaxIdentifier || target.size() > kMaxIdentifier || session.size() > kMaxIdentifier)
        return RyByteArray();
    RyByteArray header;
    header.ensureNotNull_();
    // The exact size, so appending never moves the bytes.
    header.resize(kMeshV2DataFrameHeaderSize + source.size() + target.size() + session.size());
    header.resize(0);
    header.append(kDataFrameMagic, sizeof kDataFrameMagic);
    header.append(kVersion);
    appendBigEndian16(header, static_cast<std::uint16_t>(source.size()));
    appendBigEndian16(header, static_cast<std::uint16_t>(target.size()));
    appendBigEndian16(header, static_cast<std::uint16_t>(session.size()));
    appendBigEndian64(header, frame.counter);
    appendBigEndian32(header, ciphertextLength);
    header.append(source.data(), source.size());
    header.append(target.data(), target.size());
    header.append(session.data(), session.size());
    return header;
}

RyByteArray encodeMeshV2DataFrame(const MeshV2DataFrame& frame)
{
    if (!frame.isValid() || frame.ciphertext.size() > 0xFFFFFFFFull)
        return RyByteArray();
    RyByteArray bytes = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(frame.ciphertext.size()));
    // A successful header has at least 23 bytes, so empty can only mean that an identifier was too
    // long.
    if (bytes.isEmpty())
        return RyByteArray();
    bytes.append(frame.ciphertext.data(), frame.ciphertext.size());
    return bytes;
}

bool decodeMeshV2DataFrame(const RyByteArray& bytes, MeshV2DataFrame& out, RyByteArray* associatedData)
{
    out = MeshV2DataFrame();
    if (associatedData != nullptr)
        *associatedData = RyByteArray();
    if (bytes.size() < kMeshV2DataFrameHeaderSize || bytes.size() > kDataFrameMaxInput)
        return false;
    if (std::memcmp(bytes.data(), kDataFrameMagic, sizeof kDataFrameMagic) != 0 || bytes.data()[4] != kVersion)
        return false;
    // Reading starts behind the four magic bytes and the version byte.
    std::int32_t cursor = 5;
    std::uint16_t sourceLength = 0;
    std::uint16_t targetLength = 0;
    std::uint16_t sessionLength = 0;
    std::uint64_t counter = 0;
    std::uint32_t ciphertextLength = 0;
    // The fixed header is present, so these reads cannot fail.
    readBigEndian16(bytes, cursor, sourceLength);
    readBigEndian16(bytes, cursor, targetLength);
    readBigEndian16(bytes, cursor, sessionLength);
    readBigEndian64(bytes, cursor, counter);
    readBigEndian32(bytes, cursor, ciphertextLength);
    if (!readTextAt(bytes, cursor, sourceLength, out.sourceClientId)
        || !readTextAt(bytes, cursor, targetLength, out.targetClientId)
        || !readTextAt(bytes, cursor, sessionLength, out.sessionId)) {
        out = MeshV2DataFrame();
        return false;
    }
    out.counter = counter;
    // The claimed length is checked against what is left before anything is copied, so a false
    // length cannot cause a large copy.
    if (!bytesRemain(bytes, cursor, ciphertextLength)) {
        out = MeshV2DataFrame();
        return false;
    }
    out.ciphertext = bytes.copyRange(cursor, ciphertextLength);
    // These are the bytes as received, not a new encoding: the encoder trims identifiers, so
    // re-encoding a frame that arrived with blanks would give other bytes and the seal would not
    // open.
    if (associatedData != nullptr)
        *associatedData = bytes.left(cursor);
    return out.isValid();
}

bool peekMeshV2DataFrameRoute(const void* data, std::size_t size, MeshV2DataFrameRoute& out)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || size < kMeshV2DataFrameHeaderSize || size > kDataFrameMaxInput)
        return false;
    if (std::memcmp(bytes, kDataFrameMagic, sizeof kDataFrameMagic) != 0 || bytes[4] != kVersion)
        return false;
    // Offsets follow the fixed header: three 2-byte lengths from 5, the counter at 11, the
    // ciphertext length at 19, and the identifiers from 23.
    const std::size_t sourceLength = bigEndianAt(bytes + 5, 2);
    const std::size_t targetLength = bigEndianAt(bytes + 7, 2);
    const std::size_t sessionLength = bigEndianAt(bytes + 9, 2);
    const std::uint64_t counter = bigEndianAt(bytes + 11, 8);
    const std::uint64_t ciphertextLength = bigEndianAt(bytes + 19, 4);
    // Summed in 64 bits because the largest claim, 23 + 3 * 65535 + 4294967295, does not fit in 32
    // bits and would wrap to a small number that passes the size check.
    const std::uint64_t needed = std::uint64_t{kMeshV2DataFrameHeaderSize} + sourceLength + targetLength
        + sessionLength + ciphertextLength;
    if (needed > size || counter == 0 || ciphertextLength == 0)
        return false;
    const char* at = reinterpret_cast<const char*>(bytes) + kMeshV2DataFrameHeaderSize;
    const std::string_view source = trimmedView(std::string_view(at, sourceLength));
    const std::string_view target = trimmedView(std::string_view(at + sourceLength, targetLength));
    const std::string_view session = trimmedView(std::string_view(at + sourceLength + targetLength, sessionLength));
    if (source.empty() || target.empty() || session.empty())
        return false;
    out.sourceClientId = source;
    out.targetClientId = target;
    return true;
}
