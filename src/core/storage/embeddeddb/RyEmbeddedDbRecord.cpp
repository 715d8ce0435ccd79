/*
 * Turns a record's value and index keys into one byte string and back. Writing takes two passes: a
 * size pass adds up the exact length, the output grows by that much, and the put functions fill it
 * through a raw pointer with no bounds checks. The size and put functions must therefore change
 * together, or bytes land past the buffer or stay unwritten. Reading goes the other way through a
 * ByteReader_ that checks each field, with the index section decoded inside its own bounds before
 * the value or blob reference.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"

#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"

namespace ryEmbeddedDbDetail {

namespace {

constexpr std::uint8_t kValueKindInline = 0;
constexpr std::uint8_t kValueKindBlob = 1;

// Reads the index section; a name seen twice keeps its last group, bytes
// after the last group are ignored.
bool decodeIndexSection(ByteReader_& section, std::map<RyString, std::vector<RyByteArray>>& indexKeys)
{
    // The caller's map may still hold an earlier record's keys, and names absent from this section
    // must not survive.
    indexKeys.clear();
    std::uint32_t nameCount = 0;
    if (!section.readU32(nameCount))
        return false;
    // Each read below checks its own bytes, so a forged count ends the
    // decode at the section's end rather than sizing anything.
    for (std::uint32_t n = 0; n < nameCount; ++n) {
        RyString name;
        std::uint32_t keyCount = 0;
        if (!section.readText(name) || !section.readU32(keyCount))
            return false;
        std::vector<RyByteArray> keys;
        for (std::uint32_t k = 0; k < keyCount; ++k) {
            RyByteArray key;
            if (!section.readBytes(key))
                return false;
            keys.push_back(std::move(key));
        }
        indexKeys[name] = std::move(keys);
    }
    return true;
}

}  // namespace

std::uint64_t indexSectionBytes(const std::map<RyString, std::vector<RyByteArray>>& indexKeys) noexcept
{
    // The section's own length field and the name count, so an empty map takes 8 bytes. One name
    // of 2 bytes with one key of 3 adds 4 + 2 + 4 and 4 + 3, giving 25.
    std::uint64_t bytes = 4 + 4;
    for (const auto& [name, keys] : indexKeys) {
        bytes += 4 + name.size() + 4;
        for (const RyByteArray& key : keys)
            bytes += 4 + key.size();
    }
    return bytes;
}

char* putIndexSection(char* at, const std::map<RyString, std::vector<RyByteArray>>& indexKeys) noexcept
{
    // The stored length leaves out its own four bytes: a 25-byte section stores 21.
    at = putU32(at, static_cast<std::uint32_t>(indexSectionBytes(indexKeys) - 4));
    at = putU32(at, static_cast<std::uint32_t>(indexKeys.size()));
    for (const auto& [name, keys] : indexKeys) {
        at = putU32(at, static_cast<std::uint32_t>(name.size()));
        at = putRaw(at, name.data(), name.size());
        at = putU32(at, static_cast<std::uint32_t>(keys.size()));
        for (const RyByteArray& key : keys)
            at = putBytes(at, key);
    }
    return at;
}

void appendIndexSection(RyByteArray& out, const std::map<RyString, std::vector<RyByteArray>>& indexKeys)
{
    const std::uint64_t start = out.size();
    out.resize(start + indexSectionBytes(indexKeys));
    (void)putIndexSection(out.data() + start, indexKeys);
}

bool readIndexSection(ByteReader_& reader, std::map<RyString, std::vector<RyByteArray>>& indexKeys)
{
    std::uint32_t sectionBytes = 0;
    if (!reader.readU32(sectionBytes) || sectionBytes > reader.remaining())
        return false;
    // A second reader ends where the section ends, so a bad count or length cannot run on into the
    // value. The outer reader has not moved yet; its skip then passes the whole section, including
    // bytes the decode left unread.
    ByteReader_ section(reader.position(), reader.position() + sectionBytes);
    return decodeIndexSection(section, indexKeys) && reader.skip(sectionBytes);
}

bool skipIndexSection(ByteReader_& reader) noexcept
{
    std::uint32_t sectionBytes = 0;
    if (!reader.readU32(sectionBytes) || sectionBytes > reader.remaining())
        return false;
    ByteReader_ section(reader.position(), reader.position() + sectionBytes);
    std::uint32_t names = 0;
    if (!section.readU32(names))
        return false;
    // The walk only validates; a section that readIndexSection would refuse must fail here too.
    for (std::uint32_t n = 0; n < names; ++n) {
        std::uint32_t length = 0;
        std::uint32_t keys = 0;
        if (!section.readU32(length) || !section.skip(length) || !section.readU32(keys))
            return false;
        for (std::uint32_t k = 0; k < keys; ++k)
            if (!section.readU32(length) || !section.skip(length))
                return false;
    }
    return reader.skip(sectionBytes);
}

void Record_::encodeValue(RyByteArray& out) const
{
    out = RyByteArray();
    appendEncodedValue(out);
}

void Record_::appendEncodedValue(RyByteArray& out) const
{
    // One growth for the whole encoding: each separate resize costs a fill.
    const std::uint64_t start = out.size();
    out.resize(start + encodedValueBytes());
    (void)putEncodedValue(out.data() + start);
}

std::uint64_t Record_::encodedValueBytes() const noexcept
{
    // Must match putEncodedValue field by field. With no index keys, a 5-byte inline value takes 1
    // + 8 + 4 + 5 = 18 bytes and a blob reference 1 + 8 + 28 = 37.
    return 1 + indexSectionBytes(indexKeys) + (inlineValue ? 4 + value.size() : 8 + 8 + 4 + 4 + 4);
}

char* Record_::putEncodedValue(char* at) const noexcept
{
    at = putU8(at, inlineValue ? kValueKindInline : kValueKindBlob);
    at = putIndexSection(at, indexKeys);
    if (inlineValue)
        return putBytes(at, value);
    at = putU64(at, blob.fileId);
    at = putU64(at, blob.offset);
    at = putU32(at, blob.length);
    at = putU32(at, blob.crc32);
    return putU32(at, blob.reserved);
}

bool Record_::decodeValue(const RyByteArray& encoded, Record_& record)
{
    ByteReader_ reader(encoded.data(), encoded.data() + encoded.size());
    std::uint8_t kind = 0;
    if (!reader.readU8(kind) || !readIndexSection(reader, record.indexKeys))
        return false;
    if (kind != kValueKindInline) {
        record.inlineValue = false;
        record.value = RyByteArray();
        record.blob = BlobRef_{};
        // Not stored in the encoding; the value kind alone implies it.
        record.blob.present = true;
        if (!reader.readU64(record.blob.fileId) || !reader.readU64(record.blob.offset) ||
            !reader.readU32(record.blob.length) || !reader.readU32(record.blob.crc32) ||
            !reader.readU32(record.blob.reserved))
            return false;
        // Leftover bytes mean the encoding is not what putEncodedValue writes, so they fail the
        // decode.
        return reader.atEnd();
    }
    record.inlineValue = true;
    record.blob = BlobRef_{};
    if (!reader.readBytes(record.value))
        return false;
    return reader.atEnd();
}

}  // namespace ryEmbeddedDbDetail
