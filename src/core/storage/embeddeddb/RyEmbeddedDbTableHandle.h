// One open sorted table: the file mapped read-only and checked whole when it
// is opened (header, footer, sparse index, bloom section, every block's
// CRC-32), then read block by block.
//
// open() refuses a short, torn, flipped or planted table with code 7 and the
// text of the step that found it, before anything of it is served:
// "table too small", "invalid table magic", "invalid table header",
// "invalid table footer", "table footer mismatch", "invalid sparse index",
// "invalid sparse entry", "invalid bloom section", "invalid table block
// header", "table block checksum mismatch", "failed to decode last table
// block". Offsets are checked before they are read at, the blocks must tile
// the data region exactly, each index entry's first key must be its block's
// first key, and no count read from the file sizes a reservation. Not
// covered by any check: the header's minimum sequence, the bloom bits. The header's block-size field is ignored, as are bytes after
// the last sparse entry and after the bloom bytes.
//
// Shared through std::shared_ptr once opened; a parsed handle is read-only
// and many threads may read it at once. open() and reset() need one owner.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadContext.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ryEmbeddedDbDetail {

class TableHandle_ {
public:
    TableHandle_() = default;
    TableHandle_(const TableHandle_&) = delete;
    TableHandle_& operator=(const TableHandle_&) = delete;

    // Closes the mapping and forgets the parsed values and the read context;
    // the bloom filter stays until the next parse replaces it.
    void reset();

    // Maps and checks rootDir/"tables"/meta.fileName. Holds `readContext`
    // only when options.readContextBytes is not 0. A failed mapping is code 6
    // with the mapping's text, a bad table code 7 (above); either way false,
    // and the handle must not be read.
    bool open(const RyString& rootDir, const TableMeta_& meta, const RyEmbeddedDbOptions& options,
              const std::shared_ptr<ReadContext_>& readContext, RyEmbeddedDbStatus& status);

    // Every entry of every block in file order. False (no text; the caller
    // drops the list) when a block fails its checksum or does not decode, or
    // the entries do not add up to the header's record count.
    bool readAllEntries(std::vector<TableEntry_>& entries) const;

    // How a lookup used the read context: blocks whose entry offsets it
    // found there, and blocks it had to walk first.
    struct LookupCounts {
        std::uint64_t contextHits = 0;
        std::uint64_t contextMisses = 0;
    };

    // The entry of `key`: searched in the one block whose first key is the
    // greatest not above it, after the key range. With a read context the
    // block's entry offsets are kept there and the block binary-searched;
    // without one it is walked in place. Either way only the entry found is
    // copied out, and the answer is the same. `found` false when the table
    // has no such key. False (no text) when that block does not decode.
    // Any thread.
    bool findEntry(const RyByteArray& key, TableEntry_& entry, bool& found, LookupCounts* counts = nullptr) const;

    // The same lookup, answering the entry where it lies in the mapping
    // (valid while the handle is): its type and its encoded value's bytes.
    // Copies nothing.
    struct EntryInPlace {
        std::uint32_t type = 0;
        const char* value = nullptr;
        std::uint32_t valueLength = 0;
    };
    bool findEntryInPlace(const RyByteArray& key, EntryInPlace& entry, bool& found,
                          LookupCounts* counts = nullptr) const;

    // Calls `visit` with every entry whose key is at or above `start`, in
    // key order, from the block holding `start` on, until `visit` answers
    // false. False (no text) when a block does not decode. Any thread.
    template <typename Visit>
    bool visitFrom(const RyByteArray& start, Visit visit) const
    {
        std::vector<TableEntry_> entries;
        for (std::size_t block = firstBlockFor_(start); block < sparse_.size(); ++block) {
            if (!decodeBlock_(sparse_[block], entries))
                return false;
            for (TableEntry_& entry : entries)
                if (!(entry.key < start) && !visit(entry))
                    return true;
        }
        return true;
    }

    // For a cursor over the entries: the block `visitFrom` starts at, and
    // one block's entries (false when it does not decode). Any thread.
    std::size_t blockFor(const RyByteArray& key) const { return firstBlockFor_(key); }
    std::size_t blockCount() const noexcept { return sparse_.size(); }
    bool readBlock(std::size_t block, std::vector<TableEntry_>& entries) const
    {
        return block < sparse_.size() && decodeBlock_(sparse_[block], entries);
    }

    // One entry where it lies in the mapping (valid while the handle is),
    // for a cursor that copies nothing it passes.
    struct EntryView {
        const char* key = nullptr;
        std::uint32_t keyLength = 0;
        std::uint32_t type = 0;
        const char* value = nullptr;
        std::uint32_t valueLength = 0;
    };
    // Block `block`'s payload, every entry in it checked to lie inside it,
    // so that a block readBlock refuses is refused here before any of its
    // entries is read. Any thread.
    bool blockInPlace(std::size_t block, const char*& begin, const char*& end) const;
    // Block `block`'s payload from its first entry whose key is not below
    // `key` (`at`; `end` when there is none). With the read context the
    // block's entry offsets, walked and checked whole once as a lookup keeps
    // them, find it by a binary search, and `checkEach` is set: each entry
    // from `at` on is to be read through checkedEntryAt, as the file may
    // have changed under its mapping since the walk. Without them the whole
    // block is checked first (blockInPlace) and `at` is its first entry.
    // False on a block that does not decode. Any thread.
    bool seekInPlace(std::size_t block, const RyByteArray& key, const char*& at, const char*& end,
                     bool& checkEach) const;
    // entryAt, the entry first checked to lie before `end`; null when not.
    static const char* checkedEntryAt(const char* at, const char* end, EntryView& entry) noexcept;
    // The entry starting at `at`, inside a payload blockInPlace answered;
    // answers where the next one starts. Inline: a scan reads every entry
    // through it.
    static const char* entryAt(const char* at, EntryView& entry) noexcept
    {
        entry.keyLength = loadU32(at);
        entry.key = at + 4;
        const char* afterKey = entry.key + entry.keyLength;
        entry.type = loadU32(afterKey + 8);
        entry.valueLength = loadU32(afterKey + 12);
        entry.value = afterKey + 16;
        return entry.value + entry.valueLength;
    }

    const TableMeta_& meta() const noexcept { return meta_; }
    // After an open that could not map the file: the system error number
    // (ErrorNumbers.h: 2 missing, 5 denied); 0 otherwise.
    int mappingErrorNumber() const noexcept { return mapped_.failedErrorNumber(); }
    std::uint32_t kind() const noexcept { return kind_; }
    std::uint64_t minSequence() const noexcept { return minSequence_; }
    std::uint64_t maxSequence() const noexcept { return maxSequence_; }
    std::uint64_t recordCount() const noexcept { return recordCount_; }
    const RyString& indexName() const noexcept { return indexName_; }
    const RyByteArray& firstKey() const noexcept { return firstKey_; }
    const RyByteArray& lastKey() const noexcept { return lastKey_; }
    const std::vector<SparseIndexEntry_>& sparseIndex() const noexcept { return sparse_; }
    const BloomFilter_& bloom() const noexcept { return bloom_; }
    const std::shared_ptr<ReadContext_>& readContext() const noexcept { return readContext_; }
    const MappedFile_& mappedFile() const noexcept { return mapped_; }

private:
    friend class ::RyEmbeddedDbTestAccess;

    // Checks the mapped bytes; fills `status` (code 7) on failure.
    bool parse_(RyEmbeddedDbStatus& status);
    bool parseSparseIndex_(std::uint64_t indexOffset, std::uint64_t bloomOffset, std::uint64_t dataStart,
                           RyEmbeddedDbStatus& status);
    bool parseBloom_(std::uint64_t bloomOffset, RyEmbeddedDbStatus& status);
    bool verifyBlockChecksums_(RyEmbeddedDbStatus& status) const;
    bool loadKeyRange_(RyEmbeddedDbStatus& status);
    // The block whose first key is the greatest not above `key` (0 when
    // every first key is above it).
    std::size_t firstBlockFor_(const RyByteArray& key) const;
    // How many blocks have a first key not above `key`, found in the packed
    // first keys below.
    std::size_t blocksNotAbove_(const RyByteArray& key) const noexcept;
    // Where the entry of `key` starts in its block, and where that block's
    // payload ends; `at` null when the table has no such key. False when the
    // block does not decode.
    bool locateEntry_(const RyByteArray& key, const char*& at, const char*& end, LookupCounts* counts) const;
    // The entry offsets of block `blockNumber` (payload `begin`..`end`) from
    // the read context, walked and kept there when missing and the block is
    // in strict key order; null without a context or for such a block.
    // False when the walk meets an entry that does not fit.
    bool offsetsOf_(std::size_t blockNumber, const char* begin, const char* end, LookupCounts* counts,
                    ReadContext_::Offsets& offsets) const;
    // The entries of one block, appended to `entries` after clearing it.
    bool decodeBlock_(const SparseIndexEntry_& block, std::vector<TableEntry_>& entries) const;
    // One block's payload inside the mapping; false when it does not fit.
    bool blockPayload_(const SparseIndexEntry_& block, const char*& begin, const char*& end) const;

    TableMeta_ meta_;
    MappedFile_ mapped_;
    std::vector<SparseIndexEntry_> sparse_;
    // The same first keys packed end to end, and where each starts (one
    // start more: the end), so that a lookup's binary search reads two
    // compact arrays instead of one separate key allocation per step.
    std::vector<char> firstKeyBytes_;
    std::vector<std::uint64_t> firstKeyStarts_;
    BloomFilter_ bloom_;
    std::uint32_t kind_ = 0;
    std::uint64_t minSequence_ = 0;
    std::uint64_t maxSequence_ = 0;
    std::uint64_t recordCount_ = 0;
    RyString indexName_;
    RyByteArray firstKey_;
    RyByteArray lastKey_;
    std::shared_ptr<ReadContext_> readContext_;
    // This handle's key in the read context.
    std::uint64_t contextNumber_ = 0;
};

}  // namespace ryEmbeddedDbDetail
