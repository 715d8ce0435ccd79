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

void appendIndexSection(RyByteArray& out, const std::map<RyString, std::vector<RyByteArray>>& indexKeys)
{
    RyByteArray section;
    appendU32(section, static_cast<std::uint32_t>(indexKeys.size()));
    for (const auto& [name, keys] : indexKeys) {
        appendText(section, name);
        appendU32(section, static_cast<std::uint32_t>(keys.size()));
        for (const RyByteArray& key : keys)
            appendBytes(section, key);
    }
    appendBytes(out, section);
}

bool readIndexSection(ByteReader_& reader, std::map<RyString, std::vector<RyByteArray>>& indexKeys)
{
    std::uint32_t sectionBytes = 0;
    if (!reader.readU32(sectionBytes) || sectionBytes > reader.remaining())
        return false;
    ByteReader_ section(reader.position(), reader.position() + sectionBytes);
    return decodeIndexSection(section, indexKeys) && reader.skip(sectionBytes);
}

void Record_::encodeValue(RyByteArray& out) const
{
    out = RyByteArray();
    appendU8(out, inlineValue ? kValueKindInline : kValueKindBlob);
    appendIndexSection(out, indexKeys);
    if (inlineValue) {
        appendBytes(out, value);
        return;
    }
    appendU64(out, blob.fileId);
    appendU64(out, blob.offset);
    appendU32(out, blob.length);
    appendU32(out, blob.crc32);
    appendU32(out, blob.reserved);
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
        record.blob.present = true;
        if (!reader.readU64(record.blob.fileId) || !reader.readU64(record.blob.offset) ||
            !reader.readU32(record.blob.length) || !reader.readU32(record.blob.crc32) ||
            !reader.readU32(record.blob.reserved))
            return false;
        return reader.atEnd();
    }
    record.inlineValue = true;
    record.blob = BlobRef_{};
    if (!reader.readBytes(record.value))
        return false;
    return reader.atEnd();
}

}  // namespace ryEmbeddedDbDetail
