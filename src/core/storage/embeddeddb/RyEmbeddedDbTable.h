// The sorted table file: its records, its layout and its bloom filter. The
// writer is RyEmbeddedDb::writeTable_; the reader is TableHandle_.
//
// Layout, every integer unsigned little-endian: a header (the magic
// "RYDBSST1", version 1, kind, minimum and maximum sequence, record count,
// the index name's length L, the target block size 65536, then the L name
// bytes); data blocks back to back from 48 + L, each a payload length P, the
// CRC-32 of the payload and P payload bytes of entries (key, sequence, type,
// value); the sparse index (a count, then per block its first key, offset
// and record size); the bloom section (probe count, byte count B, B bytes);
// and a 44-byte footer (the magic "RYDBFTR1", index offset, bloom offset,
// maximum sequence, record count, kind).
//
// Values of these types are plain: copies are independent and const use from
// several threads is safe.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>

namespace ryEmbeddedDbDetail {

inline constexpr char kTableMagic[8] = {'R', 'Y', 'D', 'B', 'S', 'S', 'T', '1'};
inline constexpr char kTableFooterMagic[8] = {'R', 'Y', 'D', 'B', 'F', 'T', 'R', '1'};
inline constexpr std::uint32_t kTableVersion = 1;
inline constexpr std::uint32_t kTableTargetBlockBytes = 65536;
inline constexpr std::uint32_t kTableBlockHeaderBytes = 8;
// An entry's encoding is refused past this, so no 32-bit length and no
// block-fit sum can wrap.
inline constexpr std::uint64_t kTableMaxEntryBytes = 0xFFFFFFFFull - kTableTargetBlockBytes - kTableBlockHeaderBytes;

// Header field offsets; the index name follows at kTableHeaderBytes.
inline constexpr std::uint64_t kHeaderVersionAt = 8;
inline constexpr std::uint64_t kHeaderKindAt = 12;
inline constexpr std::uint64_t kHeaderMinSequenceAt = 16;
inline constexpr std::uint64_t kHeaderMaxSequenceAt = 24;
inline constexpr std::uint64_t kHeaderRecordCountAt = 32;
inline constexpr std::uint64_t kHeaderNameLengthAt = 40;
inline constexpr std::uint64_t kHeaderBlockSizeAt = 44;
inline constexpr std::uint64_t kTableHeaderBytes = 48;
static_assert(kHeaderVersionAt == sizeof kTableMagic && kHeaderKindAt == kHeaderVersionAt + 4 &&
              kHeaderMinSequenceAt == kHeaderKindAt + 4 && kHeaderMaxSequenceAt == kHeaderMinSequenceAt + 8 &&
              kHeaderRecordCountAt == kHeaderMaxSequenceAt + 8 && kHeaderNameLengthAt == kHeaderRecordCountAt + 8 &&
              kHeaderBlockSizeAt == kHeaderNameLengthAt + 4 && kTableHeaderBytes == kHeaderBlockSizeAt + 4);

// Footer field offsets from the footer's start.
inline constexpr std::uint64_t kFooterIndexOffsetAt = 8;
inline constexpr std::uint64_t kFooterBloomOffsetAt = 16;
inline constexpr std::uint64_t kFooterMaxSequenceAt = 24;
inline constexpr std::uint64_t kFooterRecordCountAt = 32;
inline constexpr std::uint64_t kFooterKindAt = 40;
inline constexpr std::uint64_t kTableFooterBytes = 44;
static_assert(kFooterIndexOffsetAt == sizeof kTableFooterMagic && kFooterBloomOffsetAt == kFooterIndexOffsetAt + 8 &&
              kFooterMaxSequenceAt == kFooterBloomOffsetAt + 8 && kFooterRecordCountAt == kFooterMaxSequenceAt + 8 &&
              kFooterKindAt == kFooterRecordCountAt + 8 && kTableFooterBytes == kFooterKindAt + 4);

// Fixed bytes of one entry beside its key and value: key length, sequence,
// type, value length.
inline constexpr std::uint64_t kEntryFixedBytes = 4 + 8 + 4 + 4;

// Whether an entry of this encoded length may go into a table.
constexpr bool entryFitsInTable(std::uint64_t encodedSize) noexcept
{
    return encodedSize <= kTableMaxEntryBytes;
}

// One table file, as the manifest lists it.
struct TableMeta_ {
    // 1 primary table, 2 index table.
    std::int32_t kind = 1;
    // 0 for flush output, 1 for compaction and blob-collection output.
    std::int32_t level = 0;
    std::uint64_t fileId = 0;
    std::uint64_t minSequence = 0;
    std::uint64_t maxSequence = 0;
    std::uint64_t recordCount = 0;
    std::uint64_t blobFileId = 0;
    // "L" + level + "-" + file id + ".sst".
    RyString fileName;
    // Empty for a primary table.
    RyString indexName;

    static RyString tableFileName(std::int32_t level, std::uint64_t fileId);
};

// Entry types: 0 a value (or an index key present), 1 a deletion (index key
// removed), 2 a value in a blob file.
struct TableEntry_ {
    RyByteArray key;
    std::uint64_t sequence = 0;
    std::uint32_t type = 0;
    RyByteArray value;

    // The entry's encoded length inside a block.
    std::uint64_t encodedSize() const noexcept { return kEntryFixedBytes + key.size() + value.size(); }
};

// A table entry borrowed from where its key and value lie; they must
// outlive the table write.
struct TableEntryRef_ {
    const RyByteArray* key = nullptr;
    std::uint64_t sequence = 0;
    std::uint32_t type = 0;
    const char* value = nullptr;
    std::uint64_t valueLength = 0;

    std::uint64_t encodedSize() const noexcept { return kEntryFixedBytes + key->size() + valueLength; }
};

// One data block: its first key, the offset of its length field and the
// length of the whole block record (8 + payload).
struct SparseIndexEntry_ {
    RyByteArray firstKey;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// Bloom filter over a table's keys: FNV-1a hashes, 6 probes by default.
struct BloomFilter_ {
    RyByteArray bits;
    std::uint32_t probes = 6;

    // A zeroed filter for `keyCount` keys: max(10 n, 256) bits rounded up to
    // whole bytes (25 keys give 32 bytes, 26 give 33), 6 probes.
    static BloomFilter_ sizedFor(std::uint64_t keyCount);

    // Sets the key's probe bits; an empty filter first becomes 32 zero bytes
    // with 6 probes.
    void add(const RyByteArray& key);

    // The key's two FNV-1a hashes, computed once per lookup and tested
    // against every table's filter.
    struct Hashes {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
    };
    static Hashes hashesOf(const RyByteArray& key) noexcept;
    // False only when the key was never added. An empty filter (no bits, or
    // no probes) may hold anything.
    bool mayContain(const Hashes& hashes) const noexcept;
};

}  // namespace ryEmbeddedDbDetail
