// One version of one primary key as the store holds it in memory, where a
// long value moved to a blob file lives, the state of one secondary-index key,
// and the encoding primary table entries carry as their value.
//
// Encoding, integers unsigned little-endian: the value kind (0 inline, 1 blob
// reference), the index section's length X and its X bytes (a name count,
// then per name in byte order its length, bytes, key count and the keys, each
// length-prefixed), then either a length-prefixed value or the blob reference
// (file id, offset, length, CRC-32, reserved 0). Deletions are table entries
// of type 1 with an empty value and are never encoded.
//
// Plain values: copies are independent, const use from several threads is
// safe.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <vector>

namespace ryEmbeddedDbDetail {

class ByteReader_;

// The index section alone, as records and WAL operations carry it: its
// length X, then a name count and per name in byte order its length, bytes,
// key count and the length-prefixed keys. Appended to `out`.
void appendIndexSection(RyByteArray& out, const std::map<RyString, std::vector<RyByteArray>>& indexKeys);
// The bytes appendIndexSection appends, X's own four included.
std::uint64_t indexSectionBytes(const std::map<RyString, std::vector<RyByteArray>>& indexKeys) noexcept;
// Writes those bytes at `at`, into room the caller made; answers the byte
// after them.
char* putIndexSection(char* at, const std::map<RyString, std::vector<RyByteArray>>& indexKeys) noexcept;
// Reads what appendIndexSection wrote, X included, and steps `reader` past
// it. A name seen twice keeps its last group; bytes after the last group,
// inside X, are ignored. False when anything lies past X or the reader's
// end; counts read never size an allocation.
bool readIndexSection(ByteReader_& reader, std::map<RyString, std::vector<RyByteArray>>& indexKeys);
// Steps `reader` past an index section, checked as readIndexSection checks
// it, keeping nothing.
bool skipIndexSection(ByteReader_& reader) noexcept;

struct BlobRef_ {
    bool present = false;
    std::uint64_t fileId = 0;
    // Position of the value's first byte in the blob file.
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // CRC-32 of the value bytes; 0 for an empty value.
    std::uint32_t crc32 = 0;
    std::uint32_t reserved = 0;

    friend bool operator==(const BlobRef_&, const BlobRef_&) = default;
};

struct IndexMark_ {
    bool deleted = false;
    std::uint64_t sequence = 0;

    friend bool operator==(const IndexMark_&, const IndexMark_&) = default;
};

// Exactly one state holds: a deletion (`deleted`; value and blob not read),
// an inline value (`inlineValue`, no blob) or a blob reference (`blob.present`,
// `value` empty).
struct Record_ {
    bool deleted = false;
    std::uint64_t sequence = 0;
    bool inlineValue = true;
    RyByteArray value;
    BlobRef_ blob;
    // Index name (ordered by bytes) -> the keys this record adds to it.
    std::map<RyString, std::vector<RyByteArray>> indexKeys;

    // Clears `out`, then writes the encoding above.
    void encodeValue(RyByteArray& out) const;
    // Appends the same encoding to `out`, which grows once.
    void appendEncodedValue(RyByteArray& out) const;
    // The encoding's length; the encoding written at `at`, which has room
    // for it, returning its end.
    std::uint64_t encodedValueBytes() const noexcept;
    char* putEncodedValue(char* at) const noexcept;

    // Fills `record`'s inlineValue, value, blob and indexKeys from `encoded`;
    // deleted and sequence come from the table entry and stay. Any byte of
    // value kind other than 0 reads as a blob reference. False, with
    // `record` unspecified, when any field lies past its section, when the
    // encoding does not end exactly after the value or the reference.
    // Counts read from the bytes never size an allocation.
    static bool decodeValue(const RyByteArray& encoded, Record_& record);

    friend bool operator==(const Record_&, const Record_&) = default;
};

}  // namespace ryEmbeddedDbDetail
