// Point reads: the memtables under storeMutex, then the tables in read order
// without it, newest data first.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/platform/crypto/Crc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadView.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <algorithm>
#include <map>
#include <mutex>

using namespace ryEmbeddedDbDetail;

namespace {

// The value a record holds, its blob file read and checked when it lies in
// one.
RyEmbeddedDbStatus valueOf(const Record_& record, const RyString& blobDir, RyByteArray& value)
{
    if (record.inlineValue) {
        value = record.value;
        return RyEmbeddedDbStatus::success();
    }
    const RyString name = blobFileName(record.blob.fileId);
    File_ file;
    RyString error;
    value = RyByteArray();
    value.resize(record.blob.length);
    if (!file.open(joinDbPath(blobDir, name), 0, &error) ||
        (record.blob.length > 0 && !file.readAt(record.blob.offset, value.data(), record.blob.length, &error)))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    if (record.blob.length > 0 &&
        ry::plat::crc32(value.data(), static_cast<std::size_t>(value.size())) != record.blob.crc32)
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                           RyString("blob value checksum mismatch: ") + name);
    return RyEmbeddedDbStatus::success();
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
        TableEntry_ entry;
        bool inTable = false;
        ++searched;
        if (!table->findEntry(key, entry, inTable, &context))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                               RyString("failed to decode table block: ") + table->meta().fileName);
        if (!inTable)
            continue;
        if (entry.type == 1)
            break;
        Record_ record;
        if (!Record_::decodeValue(entry.value, record))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                               RyString("failed to decode table record: ") + table->meta().fileName);
        RyEmbeddedDbStatus status = valueOf(record, blobDir, value);
        found = status.ok();
        count();
        return status;
    }
    count();
    return RyEmbeddedDbStatus::success();
}

namespace {

bool hasPrefix(const RyByteArray& key, const RyByteArray& prefix)
{
    return key.size() >= prefix.size() &&
           std::equal(prefix.data(), prefix.data() + prefix.size(), key.data());
}

// One key's newest version found so far: a record of a memtable, or a table
// entry (deletion or encoded record).
struct Version {
    bool deleted = false;
    Record_ record;
};

// Adds the matching entries of `tables` (newest first) to `versions` for the
// keys not seen yet: whatever is there already is newer.
template <typename Decode>
bool addTableVersions(const std::vector<std::shared_ptr<TableHandle_>>& tables, const RyByteArray& prefix,
                      std::map<RyByteArray, Version>& versions, Decode decode)
{
    for (const std::shared_ptr<TableHandle_>& table : tables) {
        std::map<RyByteArray, Version> fromTable;
        bool decoded = true;
        if (!table->visitFrom(prefix, [&](TableEntry_& entry) {
                if (!hasPrefix(entry.key, prefix))
                    return false;
                if (!versions.contains(entry.key)) {
                    Version version;
                    version.deleted = entry.type == 1;
                    if (!version.deleted && !decode(entry, version.record)) {
                        decoded = false;
                        return false;
                    }
                    fromTable.emplace(entry.key, std::move(version));
                }
                return true;
            }) ||
            !decoded)
            return false;
        versions.merge(fromTable);
    }
    return true;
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
        // Newest memtable first; a key keeps the first version found. The
        // sorted key list is cached until the next write, so a scan reads
        // only the matching range.
        auto take = [&](Memtable_& memtable) {
            const std::vector<RyByteArray>& keys = memtable.sortedKeys();
            for (auto key = std::lower_bound(keys.begin(), keys.end(), prefix);
                 key != keys.end() && hasPrefix(*key, prefix); ++key)
                if (!versions.contains(*key)) {
                    const Record_& record = memtable.records.at(*key);
                    versions.emplace(*key, Version{record.deleted, record});
                }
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
    const bool tablesRead = addTableVersions(tables, prefix, versions, [](const TableEntry_& entry, Record_& record) {
        return Record_::decodeValue(entry.value, record);
    });
    if (!tablesRead)
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt, RyString("failed to decode table block"));
    for (const auto& [key, version] : versions) {
        if (version.deleted)
            continue;
        RyByteArray value;
        RyEmbeddedDbStatus status = valueOf(version.record, blobDir, value);
        if (!status.ok())
            return status;
        if (!visit(key, value))
            break;
    }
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
            const auto index = memtable.indexes.find(indexName);
            if (index == memtable.indexes.end())
                return;
            const std::vector<RyByteArray> keys = memtable.sortedIndexKeys(indexName);
            for (auto key = std::lower_bound(keys.begin(), keys.end(), prefix);
                 key != keys.end() && hasPrefix(*key, prefix); ++key)
                if (!versions.contains(*key))
                    versions.emplace(*key, Version{index->second.at(*key).deleted, Record_{}});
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
    if (!addTableVersions(tables, prefix, versions, [](const TableEntry_&, Record_&) { return true; }))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt, RyString("failed to decode table block"));
    for (const auto& [key, version] : versions)
        if (!version.deleted && !visit(key))
            break;
    std::lock_guard<RyMutex> lock(storeMutex);
    ++statistics_.scansCompleted;
    return RyEmbeddedDbStatus::success();
}
