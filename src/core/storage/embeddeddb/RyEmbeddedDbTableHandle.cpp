/*
 * Opens a sorted table through a file mapping and answers lookups, cursor seeks and full reads
 * from it. An open maps the file, then runs the header, index, filter, checksum and key-range
 * steps in that order, each relying on bounds the earlier ones proved. Lookups narrow from the key
 * range to one block through the packed first keys, then to one entry, either by binary search
 * over offsets held in the shared read context or by walking the block. Entry and payload lengths
 * are read from the mapping again at each use, so bounds are tested on the read paths too. Where a
 * method returns bool, false means failure; a key that is merely absent is a true answer.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ryEmbeddedDbDetail {

namespace {

// The constant false lets a check set the status and leave its function in one return statement.
bool corrupt(RyEmbeddedDbStatus& status, const char* text)
{
    status = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt, text);
    return false;
}

// One block entry read in place: where its key lies and where the entry
// ends. False when the entry does not fit before `end`.
struct RawEntry {
    const char* key = nullptr;
    std::uint32_t keyLength = 0;
    const char* end = nullptr;
};

// Writes `raw` only once the whole entry is known to fit. The smallest entry, with empty key and
// value, takes 20 bytes: the 4-byte key length and the 16 fixed bytes after the key.
bool rawEntryAt(const char* at, const char* end, RawEntry& raw)
{
    // Key length, key, sequence (8), type (4), value length (4), value.
    constexpr std::uint64_t kAfterKey = 8 + 4 + 4;
    if (end - at < 4)
        return false;
    const std::uint32_t keyLength = loadU32(at);
    // The sum is 64-bit, so a key length near 2^32 cannot wrap past the test. The left side cannot
    // go below zero because four bytes were just shown to be there.
    if (static_cast<std::uint64_t>(end - at) - 4 < keyLength + kAfterKey)
        return false;
    const char* afterKey = at + 4 + keyLength;
    const std::uint32_t valueLength = loadU32(afterKey + 12);
    // The test above left at least 16 bytes after the key, so this subtraction cannot wrap either.
    // Adding the value length to a pointer before testing it could overflow.
    if (static_cast<std::uint64_t>(end - afterKey) - kAfterKey < valueLength)
        return false;
    raw.key = at + 4;
    raw.keyLength = keyLength;
    raw.end = afterKey + kAfterKey + valueLength;
    return true;
}

// The index of the first entry of a block (payload `begin`..`end`, entry
// offsets `offsets` in key order) whose key is not below `key`;
// offsets.size() when there is none. False when an entry it reads does not
// fit before `end`: the file may have changed under its mapping since the
// offsets were walked.
bool firstNotBelow(const std::vector<std::uint32_t>& offsets, const char* begin, const char* end,
                   const RyByteArray& key, std::size_t& index)
{
    std::size_t low = 0;
    std::size_t high = offsets.size();
    // Entries before `low` are below the key and entries from `high` on are not. With keys b, d, f
    // and the key d, the middle is d, so `high` becomes 1; then b is below, so `low` becomes 1,
    // and the answer is index 1.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const char* candidate = begin + offsets[middle];
        RawEntry raw;
        // The offsets belong to an earlier walk, while `end` comes from a payload length read just
        // now, so an offset may lie past it.
        if (candidate >= end || !rawEntryAt(candidate, end, raw))
            return false;
        if (compareKeyBytes(raw.key, raw.keyLength, key.data(), key.size()) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    index = low;
    return true;
}

// Reads the fields in their stored order and stops at the first that does not fit, so on false
// `entry` may be partly filled.
bool decodeEntryAt(const char* at, const char* end, TableEntry_& entry)
{
    ByteReader_ reader(at, end);
    return reader.readBytes(entry.key) && reader.readU64(entry.sequence) && reader.readU32(entry.type) &&
           reader.readBytes(entry.value);
}

}  // namespace

void TableHandle_::reset()
{
    // Pointers handed out by the in-place lookups and cursors point into this mapping and are dead
    // from here on.
    mapped_.close();
    sparse_.clear();
    firstKeyBytes_.clear();
    firstKeyStarts_.clear();
    indexName_.clear();
    kind_ = 0;
    minSequence_ = 0;
    maxSequence_ = 0;
    recordCount_ = 0;
    firstKey_ = RyByteArray();
    lastKey_ = RyByteArray();
    // `contextNumber_` keeps its old value, which does no harm: offsetsOf_ returns before using it
    // when there is no context.
    readContext_.reset();
}

bool TableHandle_::open(const RyString& rootDir, const TableMeta_& meta, const RyEmbeddedDbOptions& options,
                        const std::shared_ptr<ReadContext_>& readContext, RyEmbeddedDbStatus& status)
{
    // The read context is assigned below only when it is enabled, so a reopened handle would
    // otherwise keep the one from its former open.
    reset();
    meta_ = meta;
    if (options.readContextBytes != 0 && readContext) {
        readContext_ = readContext;
        // Together with the block number this is the key under which offsetsOf_ files a block's
        // offsets. It is taken anew at each open that uses the context.
        contextNumber_ = ReadContext_::newTableNumber();
    }
    RyString error;
    if (!mapped_.map(joinDbPath(joinDbPath(rootDir, "tables"), meta.fileName), &error)) {
        status = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
        return false;
    }
    return parse_(status);
}

bool TableHandle_::parse_(RyEmbeddedDbStatus& status)
{
    const char* data = mapped_.data();
    const std::uint64_t size = mapped_.size();
    // The footer position is found below by subtracting the footer size from the file size, which
    // would wrap for a shorter file.
    if (data == nullptr || size < kTableFooterBytes)
        return corrupt(status, "table too small");
    if (std::memcmp(data, kTableMagic, sizeof kTableMagic) != 0)
        return corrupt(status, "invalid table magic");
    if (size < kTableHeaderBytes || loadU32(data + kHeaderVersionAt) != kTableVersion)
        return corrupt(status, "invalid table header");
    const std::uint32_t nameLength = loadU32(data + kHeaderNameLengthAt);
    // This bounds the name by the file only. A name reaching into the footer is refused further
    // down, where `footerAt` is compared with `dataStart`.
    if (nameLength > size - kTableHeaderBytes)
        return corrupt(status, "invalid table header");
    kind_ = loadU32(data + kHeaderKindAt);
    minSequence_ = loadU64(data + kHeaderMinSequenceAt);
    maxSequence_ = loadU64(data + kHeaderMaxSequenceAt);
    recordCount_ = loadU64(data + kHeaderRecordCountAt);
    indexName_ = RyString(std::string(data + kTableHeaderBytes, nameLength));
    const std::uint64_t dataStart = kTableHeaderBytes + nameLength;

    const std::uint64_t footerAt = size - kTableFooterBytes;
    const char* footer = data + footerAt;
    if (std::memcmp(footer, kTableFooterMagic, sizeof kTableFooterMagic) != 0)
        return corrupt(status, "invalid table footer");
    // These three values are stored at both ends of the file, so a header and footer that do not
    // belong together are refused.
    if (loadU64(footer + kFooterMaxSequenceAt) != maxSequence_ ||
        loadU64(footer + kFooterRecordCountAt) != recordCount_ || loadU32(footer + kFooterKindAt) != kind_)
        return corrupt(status, "table footer mismatch");

    // Both offsets come from the file: each bound is a subtraction, so an
    // offset near 2^64 cannot wrap a sum, and nothing is read before its
    // place between the header and the footer is known.
    const std::uint64_t indexOffset = loadU64(footer + kFooterIndexOffsetAt);
    const std::uint64_t bloomOffset = loadU64(footer + kFooterBloomOffsetAt);
    if (footerAt < dataStart || indexOffset < dataStart || indexOffset > footerAt)
        return corrupt(status, "invalid sparse index");
    // The index section needs at least the four bytes of its entry count.
    if (bloomOffset < indexOffset || bloomOffset - indexOffset < 4)
        return corrupt(status, "invalid sparse index");
    // The filter section starts with two 4-byte numbers that must end before the footer. With the
    // footer at 1000, an offset of 992 passes and 993 is refused.
    if (footerAt < 8 || bloomOffset > footerAt - 8)
        return corrupt(status, "invalid bloom section");

    // The order matters: the checksum pass walks the blocks the index step lists, and the key
    // range decodes the last block only after its checksum matched. The first step to fail ends
    // the chain, so its text is the one left in `status`.
    return parseSparseIndex_(indexOffset, bloomOffset, dataStart, status) && parseBloom_(bloomOffset, status) &&
           verifyBlockChecksums_(status) && loadKeyRange_(status);
}

bool TableHandle_::parseSparseIndex_(std::uint64_t indexOffset, std::uint64_t bloomOffset, std::uint64_t dataStart,
                                     RyEmbeddedDbStatus& status)
{
    sparse_.clear();
    const char* data = mapped_.data();
    // The reader ends where the filter begins, so an entry count that is too high fails on a read
    // instead of taking filter bytes for keys.
    ByteReader_ reader(data + indexOffset, data + bloomOffset);
    std::uint32_t count = 0;
    if (!reader.readU32(count))
        return corrupt(status, "invalid sparse index");
    // The blocks must tile the data region: without this a planted index
    // could send every entry to one large block (a CRC pass each) or make
    // the decoder read index or bloom bytes as entries.
    std::uint64_t expected = dataStart;
    for (std::uint32_t i = 0; i < count; ++i) {
        SparseIndexEntry_ entry;
        if (!reader.readBytes(entry.firstKey) || !reader.readU64(entry.offset) || !reader.readU32(entry.size))
            return corrupt(status, "invalid sparse entry");
        // With data from 100 to 300, a first block of 120 bytes puts `expected` at 220. The second
        // must then start at exactly 220 and may take at most 80 bytes.
        if (entry.offset != expected || entry.size < kTableBlockHeaderBytes || entry.size > indexOffset - expected)
            return corrupt(status, "invalid sparse entry");
        const std::uint32_t payload = loadU32(data + entry.offset);
        if (payload > entry.size - kTableBlockHeaderBytes)
            return corrupt(status, "invalid sparse entry");
        expected += entry.size;
        sparse_.push_back(std::move(entry));
    }
    // With no entries this holds only if the index follows the index name directly, so a table
    // without blocks cannot hide a data region.
    if (expected != indexOffset)
        return corrupt(status, "invalid sparse entry");
    // The reservation is summed from keys already read out of the file, so its size is backed by
    // real bytes.
    std::uint64_t keyBytes = 0;
    for (const SparseIndexEntry_& entry : sparse_)
        keyBytes += entry.firstKey.size();
    firstKeyBytes_.clear();
    firstKeyBytes_.reserve(static_cast<std::size_t>(keyBytes));
    firstKeyStarts_.clear();
    firstKeyStarts_.reserve(sparse_.size() + 1);
    for (const SparseIndexEntry_& entry : sparse_) {
        // First keys a, bcd and ef are packed as abcdef with the starts 0, 1, 4 and 6.
        firstKeyStarts_.push_back(firstKeyBytes_.size());
        firstKeyBytes_.insert(firstKeyBytes_.end(), entry.firstKey.data(), entry.firstKey.data() + entry.firstKey.size());
    }
    // The closing start gives the last key its length, as each length is the next start less its
    // own. blocksNotAbove_ relies on there being exactly one start more than there are blocks.
    firstKeyStarts_.push_back(firstKeyBytes_.size());
    return true;
}

bool TableHandle_::parseBloom_(std::uint64_t bloomOffset, RyEmbeddedDbStatus& status)
{
    const char* data = mapped_.data();
    ByteReader_ reader(data + bloomOffset, data + (mapped_.size() - kTableFooterBytes));
    std::uint32_t probes = 0;
    std::uint32_t byteCount = 0;
    if (!reader.readU32(probes) || !reader.readU32(byteCount) || byteCount > reader.remaining())
        return corrupt(status, "invalid bloom section");
    // A zero-byte filter would divide by zero in a lookup, and a huge probe
    // count would loop for ages; the writer never writes either.
    if (byteCount == 0 || probes < 1 || probes > 64)
        return corrupt(status, "invalid bloom section");
    // The filter is replaced only after both numbers passed, so a refused section leaves `bloom_`
    // as it was.
    bloom_.probes = probes;
    bloom_.bits = RyByteArray(reader.position(), byteCount);
    return true;
}

// Runs at open and again from readAllEntries, which is why it repeats bounds that
// parseSparseIndex_ tested: the payload length is read from the mapping anew.
bool TableHandle_::verifyBlockChecksums_(RyEmbeddedDbStatus& status) const
{
    const char* data = mapped_.data();
    const std::uint64_t size = mapped_.size();
    for (const SparseIndexEntry_& block : sparse_) {
        if (block.offset > size || block.size > size - block.offset || block.size < kTableBlockHeaderBytes)
            return corrupt(status, "invalid table block header");
        const std::uint32_t payload = loadU32(data + block.offset);
        if (payload > block.size - kTableBlockHeaderBytes)
            return corrupt(status, "invalid table block header");
        const char* begin = data + block.offset + kTableBlockHeaderBytes;
        const std::uint32_t stored = loadU32(data + block.offset + 4);
        if (ryEmbeddedDbDetail::crc32(begin, payload) != stored)
            return corrupt(status, "table block checksum mismatch");
        // The index's first keys bound every lookup and the table's key
        // range; the CRC does not cover them, so they are held against the
        // block's first entry.
        if (payload > 0) {
            ByteReader_ reader(begin, begin + payload);
            RyByteArray first;
            if (!reader.readBytes(first) || first != block.firstKey)
                return corrupt(status, "invalid sparse entry");
        }
    }
    return true;
}

bool TableHandle_::loadKeyRange_(RyEmbeddedDbStatus& status)
{
    firstKey_ = RyByteArray();
    lastKey_ = RyByteArray();
    if (sparse_.empty())
        return true;
    // The checksum pass has already matched this key against the block's first entry, so no
    // decoding is needed here.
    firstKey_ = sparse_.front().firstKey;
    std::vector<TableEntry_> last;
    // The index holds first keys only, so the table's greatest key has to come from decoding the
    // last block.
    if (!decodeBlock_(sparse_.back(), last))
        return corrupt(status, "failed to decode last table block");
    if (!last.empty())
        lastKey_ = last.back().key;
    return true;
}

bool TableHandle_::blockPayload_(const SparseIndexEntry_& block, const char*& begin, const char*& end) const
{
    const char* data = mapped_.data();
    const std::uint64_t size = mapped_.size();
    // Each bound is a subtraction, taken after the test that keeps it from wrapping. `data` is
    // null when nothing is mapped.
    if (data == nullptr || block.offset > size || block.size > size - block.offset ||
        block.size < kTableBlockHeaderBytes)
        return false;
    const std::uint32_t payload = loadU32(data + block.offset);
    if (payload > block.size - kTableBlockHeaderBytes)
        return false;
    begin = data + block.offset + kTableBlockHeaderBytes;
    end = begin + payload;
    return true;
}

// On false `entries` still holds what was decoded before the bad entry, so a caller must not use
// the list.
bool TableHandle_::decodeBlock_(const SparseIndexEntry_& block, std::vector<TableEntry_>& entries) const
{
    entries.clear();
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!blockPayload_(block, begin, end))
        return false;
    ByteReader_ reader(begin, end);
    while (!reader.atEnd()) {
        TableEntry_ entry;
        if (!reader.readBytes(entry.key) || !reader.readU64(entry.sequence) || !reader.readU32(entry.type) ||
            !reader.readBytes(entry.value))
            return false;
        entries.push_back(std::move(entry));
    }
    return true;
}

std::size_t TableHandle_::blocksNotAbove_(const RyByteArray& key) const noexcept
{
    // upper_bound over the first keys.
    std::size_t low = 0;
    // There is one start more than there are keys, and no starts at all before an index has been
    // parsed; taking one from an empty count would wrap.
    std::size_t high = firstKeyStarts_.empty() ? 0 : firstKeyStarts_.size() - 1;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const std::uint64_t start = firstKeyStarts_[middle];
        // An equal key moves `low` past the block, so a key that is itself a first key counts that
        // block. With first keys b, f, m the key g gives 2, a gives 0 and m gives 3.
        if (compareKeyBytes(key.data(), key.size(), firstKeyBytes_.data() + start,
                            firstKeyStarts_[middle + 1] - start) < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

std::size_t TableHandle_::firstBlockFor_(const RyByteArray& key) const
{
    const std::size_t notAbove = blocksNotAbove_(key);
    // A scan starting below every first key has to begin at block 0. locateEntry_ treats the same
    // zero as an absent key, so it calls blocksNotAbove_ directly.
    return notAbove == 0 ? 0 : notAbove - 1;
}

bool TableHandle_::locateEntry_(const RyByteArray& key, const char*& at, const char*& end, LookupCounts* counts) const
{
    at = nullptr;
    end = nullptr;
    // A key outside the table's range is answered as absent without reading any block. The empty
    // test comes first because a table without blocks has no range to compare with.
    if (sparse_.empty() || key < firstKey_ || lastKey_ < key)
        return true;
    const std::size_t notAbove = blocksNotAbove_(key);
    // Guards the subtraction below, which would wrap at zero.
    if (notAbove == 0)
        return true;
    const std::size_t blockNumber = notAbove - 1;
    const char* begin = nullptr;
    if (!blockPayload_(sparse_[blockNumber], begin, end))
        return false;

    ReadContext_::Offsets offsets;
    // Success with null `offsets` is not an error: it means there is no context or the block is
    // not in strict key order, and the walk at the end does the search.
    if (!offsetsOf_(blockNumber, begin, end, counts, offsets))
        return false;
    if (offsets) {
        std::size_t index = 0;
        if (!firstNotBelow(*offsets, begin, end, key, index))
            return false;
        // Every key in the block is below the one sought, which then falls in the gap before the
        // next block's first key.
        if (index == offsets->size())
            return true;
        const char* candidate = begin + (*offsets)[index];
        RawEntry raw;
        if (candidate >= end || !rawEntryAt(candidate, end, raw))
            return false;
        // The search yields the first key not below the one sought, which may be a greater one, so
        // equality still has to be tested.
        if (compareKeyBytes(raw.key, raw.keyLength, key.data(), key.size()) == 0)
            at = candidate;
        return true;
    }
    // In place: the whole block is walked, so that damage after the key
    // fails the lookup as it fails with the context; only the entry found
    // is copied out.
    for (const char* walk = begin; walk < end;) {
        RawEntry raw;
        if (!rawEntryAt(walk, end, raw))
            return false;
        // The first match is kept while the walk goes on to the end of the block.
        if (!at && compareKeyBytes(raw.key, raw.keyLength, key.data(), key.size()) == 0)
            at = walk;
        walk = raw.end;
    }
    return true;
}

bool TableHandle_::findEntry(const RyByteArray& key, TableEntry_& entry, bool& found, LookupCounts* counts) const
{
    found = false;
    const char* at = nullptr;
    const char* end = nullptr;
    if (!locateEntry_(key, at, end, counts))
        return false;
    if (!at)
        return true;
    // An entry that was located but does not decode counts as damage, so `found` and the result
    // are the same here.
    found = decodeEntryAt(at, end, entry);
    return found;
}

bool TableHandle_::findEntryInPlace(const RyByteArray& key, EntryInPlace& entry, bool& found,
                                    LookupCounts* counts) const
{
    found = false;
    const char* at = nullptr;
    const char* end = nullptr;
    if (!locateEntry_(key, at, end, counts))
        return false;
    if (!at)
        return true;
    // rawEntryAt checked that the whole entry lies before `end`.
    RawEntry raw;
    // Parsed again because locateEntry_ hands back only the start, and the key's position and
    // length are needed to reach the fields after it.
    if (!rawEntryAt(at, end, raw))
        return false;
    const char* afterKey = raw.key + raw.keyLength;
    // After the key come the sequence in bytes 0 to 7, the type at 8, the value length at 12 and
    // the value from 16 on. The sequence is skipped.
    entry.type = loadU32(afterKey + 8);
    entry.valueLength = loadU32(afterKey + 12);
    entry.value = afterKey + 16;
    found = true;
    return true;
}

bool TableHandle_::offsetsOf_(std::size_t blockNumber, const char* begin, const char* end, LookupCounts* counts,
                              ReadContext_::Offsets& offsets) const
{
    offsets = nullptr;
    if (!readContext_)
        return true;
    offsets = readContext_->find(contextNumber_, blockNumber);
    // A block out of strict order is never stored below, so each counted lookup in it adds another
    // miss.
    if (counts)
        ++(offsets ? counts->contextHits : counts->contextMisses);
    if (offsets)
        return true;
    // Walked once, whole: a block that does not decode fails here as it
    // would without the context. Only a block in strict key order is kept,
    // so the binary search finds what the walk would.
    auto walked = std::make_shared<std::vector<std::uint32_t>>();
    bool ordered = true;
    RawEntry previous;
    for (const char* walk = begin; walk < end;) {
        RawEntry raw;
        if (!rawEntryAt(walk, end, raw))
            return false;
        // Equal neighbours count as out of order too: keys a, c, c are not kept. The walk still
        // goes on, so a bad entry later in the block is reported.
        if (previous.key && compareKeyBytes(previous.key, previous.keyLength, raw.key, raw.keyLength) >= 0)
            ordered = false;
        // Offsets are relative to the payload start and fit 32 bits, since the payload length is
        // itself a 32-bit number.
        walked->push_back(static_cast<std::uint32_t>(walk - begin));
        previous = raw;
        walk = raw.end;
    }
    if (ordered) {
        offsets = walked;
        readContext_->insert(contextNumber_, blockNumber, offsets);
    }
    return true;
}

bool TableHandle_::seekInPlace(std::size_t block, const RyByteArray& key, const char*& at, const char*& end,
                               bool& checkEach) const
{
    checkEach = false;
    const char* begin = nullptr;
    if (block >= sparse_.size() || !blockPayload_(sparse_[block], begin, end))
        return false;
    ReadContext_::Offsets offsets;
    // Null counts keep cursor seeks out of the hit and miss figures, which describe lookups.
    if (!offsetsOf_(block, begin, end, nullptr, offsets))
        return false;
    if (!offsets) {
        // `at` is not moved to the key here, so the caller has to pass over the entries below it.
        // The payload start depends only on the block's stored offset, so `at` stays right when
        // blockInPlace sets `begin` again.
        at = begin;
        return blockInPlace(block, begin, end);
    }
    std::size_t index = 0;
    if (!firstNotBelow(*offsets, begin, end, key, index))
        return false;
    at = index < offsets->size() ? begin + (*offsets)[index] : end;
    // A kept offset can lie past the payload if its length has shrunk since the walk. Equal to
    // `end` is valid and means no entry qualifies.
    if (at > end)
        return false;
    checkEach = true;
    return true;
}

const char* TableHandle_::checkedEntryAt(const char* at, const char* end, EntryView& entry) noexcept
{
    RawEntry raw;
    // `entry` is left untouched when the check fails. On success the result is the start of the
    // next entry, which equals `end` after the last one.
    if (!rawEntryAt(at, end, raw))
        return nullptr;
    return entryAt(at, entry);
}

bool TableHandle_::blockInPlace(std::size_t block, const char*& begin, const char*& end) const
{
    if (block >= sparse_.size() || !blockPayload_(sparse_[block], begin, end))
        return false;
    for (const char* walk = begin; walk < end;) {
        RawEntry raw;
        if (!rawEntryAt(walk, end, raw))
            return false;
        // An entry takes at least 20 bytes and ends no later than `end`, so the walk moves forward
        // and can only finish exactly on `end`. Leftover bytes too few for an entry are refused.
        walk = raw.end;
    }
    return true;
}

bool TableHandle_::readAllEntries(std::vector<TableEntry_>& entries) const
{
    entries.clear();
    // The open checked the blocks once, but the file may have changed under
    // the mapping since; what a merge reads it writes again under a fresh
    // checksum, so damage is caught here or never.
    RyEmbeddedDbStatus ignored;
    // The text is dropped, since callers of this method learn only that the read failed.
    if (!verifyBlockChecksums_(ignored))
        return false;
    std::vector<TableEntry_> block;
    for (const SparseIndexEntry_& entry : sparse_) {
        if (!decodeBlock_(entry, block))
            return false;
        for (TableEntry_& decoded : block)
            entries.push_back(std::move(decoded));
    }
    // Blocks that are sound one by one can still hold more or fewer entries than the header
    // states, and this is where that is compared.
    return entries.size() == recordCount_;
}

}  // namespace ryEmbeddedDbDetail
