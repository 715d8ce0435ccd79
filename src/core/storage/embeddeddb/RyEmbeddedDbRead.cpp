// Point reads: the memtables under storeMutex, then the tables in read order
// without it, newest data first.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadView.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using namespace ryEmbeddedDbDetail;

namespace {

// A blob value read from its file and checked.
RyEmbeddedDbStatus blobValueOf(const BlobRef_& blob, const RyString& blobDir, RyByteArray& value)
{
    const RyString name = blobFileName(blob.fileId);
    File_ file;
    RyString error;
    value = RyByteArray();
    value.resize(blob.length);
    if (!file.open(joinDbPath(blobDir, name), 0, &error) ||
        (blob.length > 0 && !file.readAt(blob.offset, value.data(), blob.length, &error)))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    if (blob.length > 0 && ryEmbeddedDbDetail::crc32(value.data(), static_cast<std::size_t>(value.size())) != blob.crc32)
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                           RyString("blob value checksum mismatch: ") + name);
    return RyEmbeddedDbStatus::success();
}

// The value a record holds, its blob file read and checked when it lies in
// one.
RyEmbeddedDbStatus valueOf(const Record_& record, const RyString& blobDir, RyByteArray& value)
{
    if (record.inlineValue) {
        value = record.value;
        return RyEmbeddedDbStatus::success();
    }
    return blobValueOf(record.blob, blobDir, value);
}

// decodeValueInPlace's general path: index keys, a blob reference, or an
// encoding that fails.
bool decodeAnyValueInPlace(const char* begin, const char* end, bool& inlineValue, RyByteArray& value, BlobRef_& blob)
{
    ByteReader_ reader(begin, end);
    std::uint8_t kind = 0;
    if (!reader.readU8(kind) || !skipIndexSection(reader))
        return false;
    inlineValue = kind == 0;
    if (!inlineValue) {
        blob = BlobRef_{};
        blob.present = true;
        return reader.readU64(blob.fileId) && reader.readU64(blob.offset) && reader.readU32(blob.length) &&
               reader.readU32(blob.crc32) && reader.readU32(blob.reserved) && reader.atEnd();
    }
    // readBytes' checks, with the value copied into the room `value` has.
    std::uint32_t length = 0;
    if (!reader.readU32(length) || length != reader.remaining())
        return false;
    value.resize(length);
    if (length != 0)
        std::memcpy(value.data(), reader.position(), length);
    return true;
}

// What Record_::decodeValue reads, read where the encoding lies: the index
// section is walked, so a damaged one fails as it fails there, but nothing
// of it is kept; an inline value is copied once, into the room `value`
// already has, and a blob reference goes to `blob`. Inline, with the
// general path apart, since a scan decodes every key through it.
inline bool decodeValueInPlace(const char* begin, const char* end, bool& inlineValue, RyByteArray& value,
                               BlobRef_& blob)
{
    // Most records are an inline value without index keys: kind 0, a
    // 4-byte index section naming no index, the value's length, the value.
    // The checks below are those the general path makes for that shape.
    constexpr std::uint64_t kPlainHead = 1 + 4 + 4 + 4;
    if (static_cast<std::uint64_t>(end - begin) >= kPlainHead && begin[0] == 0 && loadU32(begin + 1) == 4 &&
        loadU32(begin + 5) == 0) {
        const std::uint32_t length = loadU32(begin + 9);
        if (length != static_cast<std::uint64_t>(end - begin) - kPlainHead)
            return false;
        inlineValue = true;
        value.resize(length);
        if (length != 0)
            std::memcpy(value.data(), begin + kPlainHead, length);
        return true;
    }
    return decodeAnyValueInPlace(begin, end, inlineValue, value, blob);
}

}  // namespace

RyEmbeddedDbStatus RyEmbeddedDb::get(const RyByteArray& key, RyByteArray& value, bool& found)
{
    found = false;
    if (!acceptingOperations.load())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is not open"));
    std::shared_ptr<const ReadView_> view;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        if (closing || !acceptingOperations.load())
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
        ++statistics_.getsCompleted;
        const Record_* record = nullptr;
        const auto active = activeMemtable.records.find(key);
        if (active != activeMemtable.records.end())
            record = &active->second;
        for (auto memtable = immutableMemtables.rbegin(); !record && memtable != immutableMemtables.rend();
             ++memtable) {
            const auto found = memtable->records.find(key);
            if (found != memtable->records.end())
                record = &found->second;
        }
        if (record) {
            if (record->deleted)
                return RyEmbeddedDbStatus::success();
            RyEmbeddedDbStatus status = valueOf(*record, blobDir_, value);
            found = status.ok();
            statistics_.getsFound += found ? 1 : 0;
            return status;
        }
        view = readView;
    }
    if (!view)
        return RyEmbeddedDbStatus::success();
    const RyString& blobDir = view->blobDir;
    // Lower levels first and newer tables first within one: the first table
    // holding the key has its newest version.
    std::uint64_t searched = 0;
    std::uint64_t skipped = 0;
    TableHandle_::LookupCounts context;
    auto count = [&] {
        std::lock_guard<RyMutex> lock(storeMutex);
        statistics_.blocksSearched += searched;
        statistics_.bloomSkips += skipped;
        statistics_.readContextHits += context.contextHits;
        statistics_.readContextMisses += context.contextMisses;
        statistics_.getsFound += found ? 1 : 0;
    };
    const BloomFilter_::Hashes hashes = BloomFilter_::hashesOf(key);
    for (const std::shared_ptr<TableHandle_>& table : view->primaryReadOrder) {
        if (!table->bloom().mayContain(hashes)) {
            ++skipped;
            continue;
        }
        TableHandle_::EntryInPlace entry;
        bool inTable = false;
        ++searched;
        if (!table->findEntryInPlace(key, entry, inTable, &context))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                               RyString("failed to decode table block: ") + table->meta().fileName);
        if (!inTable)
            continue;
        if (entry.type == 1)
            break;
        // Decoded where it lies in the mapping, which the view keeps: the
        // value is copied once, into the caller's array.
        bool inlineValue = true;
        BlobRef_ blob;
        if (!decodeValueInPlace(entry.value, entry.value + entry.valueLength, inlineValue, value, blob))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                               RyString("failed to decode table record: ") + table->meta().fileName);
        RyEmbeddedDbStatus status =
            inlineValue ? RyEmbeddedDbStatus::success() : blobValueOf(blob, blobDir, value);
        found = status.ok();
        count();
        return status;
    }
    count();
    return RyEmbeddedDbStatus::success();
}

namespace {

// One key's newest version found so far: a record of a memtable, or a table
// entry (deletion or encoded record).
struct Version {
    bool deleted = false;
    Record_ record;
};

// The entries of one table from the first at or above `prefix` on, while
// they start with it, read where they lie in the mapping a block at a time:
// nothing is copied for an entry the merge passes.
class TableCursor {
public:
    TableCursor(const TableHandle_& table, const RyByteArray& prefix)
        : table_(&table), prefix_(&prefix), block_(table.blockFor(prefix))
    {
    }

    // Moves to the next entry; false at the end or on a block that does not
    // decode (`failed`).
    bool next(bool& failed)
    {
        for (;;) {
            if (at_ < end_) {
                at_ = checkEach_ ? TableHandle_::checkedEntryAt(at_, end_, entry_)
                                 : TableHandle_::entryAt(at_, entry_);
                if (!at_) {
                    failed = true;
                    return false;
                }
                if (compareKeyBytes(entry_.key, entry_.keyLength, prefix_->data(), prefix_->size()) < 0)
                    continue;
                return startsWithPrefix_() || (done_ = true, false);
            }
            if (done_ || block_ >= table_->blockCount())
                return false;
            // Where the prefix starts in the block: a short scan reads a
            // few entries of a block, not all of its entries twice.
            if (!table_->seekInPlace(block_++, *prefix_, at_, end_, checkEach_)) {
                failed = true;
                return false;
            }
        }
    }
    const TableHandle_::EntryView& entry() const { return entry_; }

private:
    bool startsWithPrefix_() const
    {
        return entry_.keyLength >= prefix_->size() &&
               (prefix_->size() == 0 || std::memcmp(entry_.key, prefix_->data(), prefix_->size()) == 0);
    }

    const TableHandle_* table_;
    const RyByteArray* prefix_;
    std::size_t block_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    TableHandle_::EntryView entry_;
    bool checkEach_ = false;
    bool done_ = false;
};

// Merges `fromMemtables` (the newest versions there) with `tables` (newest
// first) in key order, a block of each table at a time: each key's first
// version in that order wins. `visit` gets the key and its version, and
// ends the merge by answering false; both are valid only during the call.
// False when a block or a record does not decode.
template <typename Decode, typename Visit>
bool mergeVersions(std::map<RyByteArray, Version>& fromMemtables,
                   const std::vector<std::shared_ptr<TableHandle_>>& tables, const RyByteArray& prefix,
                   Decode decode, Visit visit)
{
    std::vector<TableCursor> cursors;
    // Bytes rather than bits: the merge tests them for every key.
    std::vector<unsigned char> live;
    cursors.reserve(tables.size());
    live.reserve(tables.size());
    bool failed = false;
    for (const std::shared_ptr<TableHandle_>& table : tables) {
        cursors.emplace_back(*table, prefix);
        live.push_back(cursors.back().next(failed) ? 1 : 0);
        if (failed)
            return false;
    }
    auto memtable = fromMemtables.begin();
    // Reused from key to key, so that a table's key and value are copied
    // into room already made.
    RyByteArray tableKey;
    Version version;
    // The cursors at the smallest key, newest table first: each key is
    // compared once per cursor.
    std::vector<std::size_t> atSmallest;
    atSmallest.reserve(tables.size());
    for (;;) {
        // The smallest key any source is at; the memtables win a tie.
        const char* smallest = nullptr;
        std::uint64_t smallestLength = 0;
        bool any = false;
        bool inMemtable = false;
        atSmallest.clear();
        if (memtable != fromMemtables.end()) {
            smallest = memtable->first.data();
            smallestLength = memtable->first.size();
            any = true;
            inMemtable = true;
        }
        for (std::size_t i = 0; i < cursors.size(); ++i) {
            if (live[i] == 0)
                continue;
            const TableHandle_::EntryView& entry = cursors[i].entry();
            const int order = any ? compareKeyBytes(entry.key, entry.keyLength, smallest, smallestLength) : -1;
            if (order < 0) {
                smallest = entry.key;
                smallestLength = entry.keyLength;
                any = true;
                inMemtable = false;
                atSmallest.clear();
            }
            if (order <= 0)
                atSmallest.push_back(i);
        }
        if (!any)
            return true;
        const RyByteArray* key = &tableKey;
        bool found = false;
        if (inMemtable) {
            version = std::move(memtable->second);
            key = &memtable->first;
            found = true;
            ++memtable;
        } else {
            tableKey.resize(smallestLength);
            if (smallestLength != 0)
                std::memcpy(tableKey.data(), smallest, static_cast<std::size_t>(smallestLength));
        }
        for (const std::size_t i : atSmallest) {
            const TableHandle_::EntryView& entry = cursors[i].entry();
            if (!found) {
                version.deleted = entry.type == 1;
                if (!version.deleted && !decode(entry, version.record))
                    return false;
                found = true;
            }
            live[i] = cursors[i].next(failed) ? 1 : 0;
            if (failed)
                return false;
        }
        if (!visit(*key, version))
            return true;
    }
}

}  // namespace

RyEmbeddedDbStatus RyEmbeddedDb::scanPrefix(
    const RyByteArray& prefix, const std::function<bool(const RyByteArray& key, const RyByteArray& value)>& visit)
{
    if (!acceptingOperations.load())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is not open"));
    std::map<RyByteArray, Version> versions;
    std::shared_ptr<const ReadView_> view;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        if (closing || !acceptingOperations.load())
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
        // Newest memtable first; a key keeps the first version found. Each
        // memtable keeps its key order as writes add keys, so a scan reads
        // only the matching range and sorts nothing here.
        auto take = [&](Memtable_& memtable) {
            memtable.visitPrefix(prefix, [&](const Memtable_::RecordNode& node) {
                if (!versions.contains(node.first))
                    versions.emplace(node.first, Version{node.second.deleted, node.second});
            });
        };
        take(activeMemtable);
        for (auto memtable = immutableMemtables.rbegin(); memtable != immutableMemtables.rend(); ++memtable)
            take(*memtable);
        view = readView;
    }
    // Held to the end: the blob files its tables refer to stay while it is.
    const std::vector<std::shared_ptr<TableHandle_>> noTables;
    const auto& tables = view ? view->primaryReadOrder : noTables;
    const RyString blobDir = view ? view->blobDir : blobDir_;
    RyEmbeddedDbStatus status;
    const bool tablesRead = mergeVersions(
        versions, tables, prefix,
        [](const TableHandle_::EntryView& entry, Record_& record) {
            return decodeValueInPlace(entry.value, entry.value + entry.valueLength, record.inlineValue, record.value,
                                      record.blob);
        },
        [&](const RyByteArray& key, const Version& version) {
            if (version.deleted)
                return true;
            if (version.record.inlineValue)
                return visit(key, version.record.value);
            RyByteArray value;
            status = blobValueOf(version.record.blob, blobDir, value);
            return status.ok() && visit(key, value);
        });
    if (!tablesRead)
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt, RyString("failed to decode table block"));
    if (!status.ok())
        return status;
    std::lock_guard<RyMutex> lock(storeMutex);
    ++statistics_.scansCompleted;
    return RyEmbeddedDbStatus::success();
}

RyEmbeddedDbStatus RyEmbeddedDb::scanIndex(const RyString& indexName, const RyByteArray& prefix,
                                           const std::function<bool(const RyByteArray& indexKey)>& visit)
{
    if (!acceptingOperations.load())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is not open"));
    std::map<RyByteArray, Version> versions;
    std::vector<std::shared_ptr<TableHandle_>> tables;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        if (closing || !acceptingOperations.load())
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
        auto take = [&](Memtable_& memtable) {
            memtable.visitIndexPrefix(indexName, prefix, [&](const Memtable_::MarkNode& node) {
                if (!versions.contains(node.first))
                    versions.emplace(node.first, Version{node.second.deleted, Record_{}});
            });
        };
        take(activeMemtable);
        for (auto memtable = immutableMemtables.rbegin(); memtable != immutableMemtables.rend(); ++memtable)
            take(*memtable);
        if (readView) {
            const auto index = readView->indexReadOrder.find(indexName);
            if (index != readView->indexReadOrder.end())
                tables = index->second;
        }
    }
    if (!mergeVersions(
            versions, tables, prefix, [](const TableHandle_::EntryView&, Record_&) { return true; },
            [&](const RyByteArray& key, const Version& version) { return version.deleted || visit(key); }))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt, RyString("failed to decode table block"));
    std::lock_guard<RyMutex> lock(storeMutex);
    ++statistics_.scansCompleted;
    return RyEmbeddedDbStatus::success();
}
