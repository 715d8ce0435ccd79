// Point reads: the memtables under storeMutex, then the tables in read order
// without it, newest data first.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/platform/crypto/Crc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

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
    std::vector<std::shared_ptr<TableHandle_>> tables;
    RyString blobDir;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        if (closing)
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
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
            return status;
        }
        tables = primaryReadOrder;
        blobDir = blobDir_;
    }
    // Lower levels first and newer tables first within one: the first table
    // holding the key has its newest version.
    for (const std::shared_ptr<TableHandle_>& table : tables) {
        TableEntry_ entry;
        bool inTable = false;
        if (!table->findEntry(key, entry, inTable))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                               RyString("failed to decode table block: ") + table->meta().fileName);
        if (!inTable)
            continue;
        if (entry.type == 1)
            return RyEmbeddedDbStatus::success();
        Record_ record;
        if (!Record_::decodeValue(entry.value, record))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                               RyString("failed to decode table record: ") + table->meta().fileName);
        RyEmbeddedDbStatus status = valueOf(record, blobDir, value);
        found = status.ok();
        return status;
    }
    return RyEmbeddedDbStatus::success();
}
