#include "core/storage/embeddeddb/RyEmbeddedDbBlobGcWorker.h"

#include "core/base/RyLogStream.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyThreadPool.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadView.h"
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"
#include "core/storage/embeddeddb/RyEmbeddedDbRetiredBlobFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace ryEmbeddedDbDetail {

namespace {

// A blob file qualifies once this share of it is garbage.
constexpr std::int64_t kGarbagePercent = 30;
// Sizes are weighed up to this, so that size x 100 cannot overflow.
constexpr std::uint64_t kMaxWeighedBytes = 1ull << 56;

// Newest sequence wins; on a tie the record already there stays.
void mergeVersion(std::map<RyByteArray, Record_>& live, const RyByteArray& key, Record_ record)
{
    const auto found = live.find(key);
    if (found == live.end())
        live.emplace(key, std::move(record));
    else if (found->second.sequence < record.sequence)
        found->second = std::move(record);
}

void removeFile(const RyString& path)
{
    if (!path.isEmpty())
        (void)fileSystem().unlink(path.view());
}

}  // namespace

bool BlobGcManager_::storeBusy() const
{
    const RyEmbeddedDb& db = db_;
    return db.closing || db.options_.readOnly || db.compactionScheduled || !db.immutableMemtables.empty() ||
           !db.activeMemtable.records.empty() || !db.activeMemtable.indexes.empty();
}

bool BlobGcManager_::fileQualifies(std::uint64_t size, std::uint64_t liveBytes) noexcept
{
    if (liveBytes == 0)
        return true;
    // Signed and clamped: damaged references may claim more than the file
    // holds, and an unsigned difference would wrap to a huge garbage share.
    const auto signedSize = static_cast<std::int64_t>(std::min<std::uint64_t>(size, kMaxWeighedBytes));
    const auto signedLive = static_cast<std::int64_t>(std::min<std::uint64_t>(liveBytes, kMaxWeighedBytes));
    const std::int64_t garbage = std::max<std::int64_t>(0, signedSize - signedLive);
    return signedSize != 0 && garbage * 100 >= signedSize * kGarbagePercent;
}

void BlobGcManager_::runBlobGc(std::uint64_t generation)
{
    RyEmbeddedDb& db = db_;
    // Every exit clears the flag under the lock; a line is logged after.
    auto end = [&](const RyString& error) {
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            db.blobGcScheduled = false;
        }
        if (!error.isEmpty()) {
            RY_LOG_ERROR(kLogCategory) << error;
        }
    };

    std::map<RyByteArray, Record_> live;
    std::vector<TableMeta_> oldPrimary;
    std::uint64_t sequenceSeen = 0;
    std::uint64_t manifestSeen = 0;
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        if (!db.backgroundWorkMayCommit_(generation) || storeBusy()) {
            db.blobGcScheduled = false;
            return;
        }
        RyString failedFile;
        if (!db.collectLiveRecords_(live, true, failedFile)) {
            db.blobGcScheduled = false;
            // Once per damaged file: every later commit schedules the same
            // collection and meets the same file.
            if (db.blobGcFailureLogged == failedFile)
                return;
            db.blobGcFailureLogged = failedFile;
            ++db.statistics_.backgroundErrors;
            RY_LOG_ERROR(kLogCategory) << "blob collection stopped: cannot read " << failedFile;
            return;
        }
        sequenceSeen = db.lastSequence;
        manifestSeen = db.manifestState.manifestId;
        for (const TableMeta_& meta : db.manifestState.tables)
            if (meta.kind == 1)
                oldPrimary.push_back(meta);
    }

    // Only names the store writes: a copy such as "BLOB-3 (copy).dat" is
    // neither weighed nor deleted.
    std::vector<std::pair<std::uint64_t, RyString>> blobFiles;
    const RyString prefix("BLOB-");
    const RyString suffix(".dat");
    for (const RyString& path : listFilesWithAffixes(db.blobDir_, prefix, suffix)) {
        const std::int64_t id = parseFileNumber(fileNameOfPath(path), prefix, suffix);
        if (id > 0)
            blobFiles.emplace_back(static_cast<std::uint64_t>(id), path);
    }
    std::unordered_map<std::uint64_t, std::uint64_t> liveBytes;
    for (const auto& [key, record] : live)
        if (record.blob.present)
            liveBytes[record.blob.fileId] += record.blob.length;
    bool qualifies = false;
    for (const auto& [id, path] : blobFiles) {
        File_ file;
        if (!file.open(path, 0))
            continue;
        const auto found = liveBytes.find(id);
        if (fileQualifies(file.size(), found == liveBytes.end() ? 0 : found->second)) {
            qualifies = true;
            break;
        }
    }
    if (!qualifies)
        return end(RyString());

    // The rewrite, without the lock.
    TableMeta_ meta;
    std::shared_ptr<TableHandle_> handle;
    RyString tablePath;
    RyString newBlobPath;
    std::uint64_t newBlobId = 0;
    if (!live.empty()) {
        meta.kind = 1;
        meta.level = 1;
        meta.fileId = db.allocateFileId_();
        meta.fileName = TableMeta_::tableFileName(1, meta.fileId);
        File_ blob;
        bool externalized = false;
        std::vector<TableEntry_> entries;
        entries.reserve(live.size());
        for (auto& [key, loaded] : live) {
            Record_ record = std::move(loaded);
            record.inlineValue = true;
            record.blob = BlobRef_{};
            if (record.value.size() > db.options_.blobThreshold) {
                if (newBlobId == 0) {
                    newBlobId = db.allocateFileId_();
                    newBlobPath = joinDbPath(db.blobDir_, blobFileName(newBlobId));
                    RyString error;
                    if (!blob.open(newBlobPath, 3, &error))
                        return end(error);
                }
                if (!db.externalizeBlobValueToFile_(blob, newBlobId, record)) {
                    // The externalizer logged why.
                    blob.close();
                    removeFile(newBlobPath);
                    return end(RyString());
                }
                externalized = true;
            }
            if (meta.minSequence == 0 || record.sequence < meta.minSequence)
                meta.minSequence = record.sequence;
            meta.maxSequence = std::max(meta.maxSequence, record.sequence);
            TableEntry_ entry;
            entry.key = key;
            entry.sequence = record.sequence;
            entry.type = record.inlineValue ? 0 : 2;
            record.encodeValue(entry.value);
            entries.push_back(std::move(entry));
        }
        live.clear();
        if (externalized) {
            RyString error;
            // The file's name too, or a power cut may keep the manifest and
            // lose the file it refers to.
            if (!blob.sync(&error) || !syncDirectory(db.blobDir_, &error)) {
                blob.close();
                removeFile(newBlobPath);
                return end(error);
            }
        }
        blob.close();
        meta.recordCount = entries.size();
        meta.blobFileId = db.blobFileHasData(newBlobId) ? newBlobId : 0;
        RyEmbeddedDbStatus status = db.writeTable_(meta, entries);
        if (!status.ok()) {
            removeFile(newBlobPath);
            return end(status.message);
        }
        tablePath = joinDbPath(db.tablesDir_, meta.fileName);
        handle = std::make_shared<TableHandle_>();
        if (!handle->open(db.rootDir_, meta, db.options_, db.readContext, status)) {
            handle.reset();
            removeFile(tablePath);
            removeFile(newBlobPath);
            return end(status.message);
        }
    }

    ChangeNotice_ notice;
    bool durable = false;
    std::shared_ptr<RetiredBlobFiles_> previousBlobFiles;
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        if (!db.backgroundWorkMayCommit_(generation) || storeBusy() || db.lastSequence != sequenceSeen ||
            db.manifestState.manifestId != manifestSeen) {
            db.blobGcScheduled = false;
            ++db.statistics_.blobCollectionsAbandoned;
        } else {
            const ManifestState_ backup = db.manifestState;
            const auto tablesBackup = db.openTables;
            db.removeTables_(oldPrimary);
            if (handle) {
                db.manifestState.tables.push_back(meta);
                db.openTables[meta.fileName] = handle;
            }
            // Views from now on cannot reach the old blob files.
            previousBlobFiles = db.blobFiles;
            db.blobFiles = std::make_shared<RetiredBlobFiles_>();
            db.rebuildReadOrder_();
            const RyEmbeddedDbStatus status = db.writeManifest_(durable, notice);
            if (!status.ok()) {
                db.manifestState = backup;
                db.openTables = tablesBackup;
                db.blobFiles = previousBlobFiles;
                previousBlobFiles.reset();
                db.rebuildReadOrder_();
                db.blobGcScheduled = false;
                ++db.statistics_.backgroundErrors;
                RY_LOG_ERROR(kLogCategory) << status.message;
                handle.reset();
            } else {
                db.blobGcScheduled = false;
                ++db.statistics_.blobCollectionsCompleted;
                reachStep("commit.done", joinDbPath(db.rootDir_, "CURRENT"));
                db.settleCommit_(durable);
                if (durable && !db.closing)
                    db.deleteObsoleteWalFiles_();
                // Only once the manifest without them is safe from a power
                // cut: until then the previous one, which needs them, may
                // still be the one "CURRENT" names after a restart. The next
                // collection finds them unreferenced and removes them.
                if (durable) {
                    std::vector<RyString> retired;
                    for (const auto& [id, path] : blobFiles)
                        if (id != newBlobId)
                            retired.push_back(path);
                    previousBlobFiles->retire(std::move(retired));
                }
            }
        }
    }
    if (!previousBlobFiles) {
        // Abandoned or not committed: the new files were never listed.
        handle.reset();
        removeFile(tablePath);
        removeFile(newBlobPath);
        return;
    }
    db.stateChanged.notify_all();
    db.publishChangeNotification_(notice);
    if (durable) {
        for (const TableMeta_& old : oldPrimary) {
            const RyString path = joinDbPath(db.tablesDir_, old.fileName);
            if (fileSystem().unlink(path.view()) == 0)
                reachStep("file.deleted", path);
        }
    }
    // The old blob files go here unless a read still holds a view that
    // reaches them; then with the last such view.
    previousBlobFiles.reset();
}

}  // namespace ryEmbeddedDbDetail

using namespace ryEmbeddedDbDetail;

void RyEmbeddedDb::maybeScheduleBlobGc_()
{
    if (blobGcScheduled || BlobGcManager_(*this).storeBusy() || !threadPool)
        return;
    // Without a blob file there is nothing to collect: most stores never
    // make one, and the collection would read every table for nothing.
    if (listFilesWithAffixes(blobDir_, RyString("BLOB-"), RyString(".dat")).empty())
        return;
    blobGcScheduled = true;
    const std::uint64_t generation = closeGeneration;
    auto run = [this, generation] { BlobGcManager_(*this).runBlobGc(generation); };
    auto task = std::make_unique<RyCallableRunnable<decltype(run)>>(std::move(run));
    if (threadPool->tryStart(task.get())) {
        (void)task.release();
        return;
    }
    blobGcScheduled = false;
    if (!blobGcRefusalLogged) {
        blobGcRefusalLogged = true;
        RY_LOG_WARNING(kLogCategory) << "embedded database background task refused: blob collection";
    }
}

bool RyEmbeddedDb::collectLiveRecords_(std::map<RyByteArray, Record_>& live, bool loadBlobValues,
                                       RyString& failedFile)
{
    live.clear();
    std::vector<const TableMeta_*> order;
    for (const TableMeta_& meta : manifestState.tables)
        if (meta.kind == 1)
            order.push_back(&meta);
    // Oldest first: a later table's version replaces an earlier one.
    std::stable_sort(order.begin(), order.end(), [](const TableMeta_* a, const TableMeta_* b) {
        if (a->level != b->level)
            return a->level > b->level;
        return a->fileId < b->fileId;
    });
    for (const TableMeta_* meta : order) {
        const auto handle = openTables.find(meta->fileName);
        std::vector<TableEntry_> entries;
        // A listed table without a handle is never dropped unread.
        if (handle == openTables.end() || !handle->second || !handle->second->readAllEntries(entries)) {
            failedFile = meta->fileName;
            return false;
        }
        for (TableEntry_& entry : entries) {
            Record_ record;
            record.deleted = entry.type == 1;
            record.sequence = entry.sequence;
            if (!record.deleted && !Record_::decodeValue(entry.value, record)) {
                failedFile = meta->fileName;
                return false;
            }
            mergeVersion(live, entry.key, std::move(record));
        }
    }
    auto mergeMemtable = [&](const Memtable_& memtable) {
        for (const auto& [key, record] : memtable.records)
            mergeVersion(live, key, record);
    };
    for (const Memtable_& memtable : immutableMemtables)
        mergeMemtable(memtable);
    mergeMemtable(activeMemtable);
    for (auto it = live.begin(); it != live.end();) {
        if (it->second.deleted) {
            it = live.erase(it);
            continue;
        }
        if (loadBlobValues && !loadBlobValue_(it->second, true)) {
            failedFile = blobFileName(it->second.blob.fileId);
            return false;
        }
        ++it;
    }
    return true;
}

bool RyEmbeddedDb::loadBlobValue_(Record_& record, bool locked)
{
    if (record.deleted || record.inlineValue || !record.blob.present)
        return true;
    File_ file;
    if (!file.open(joinDbPath(blobDir_, blobFileName(record.blob.fileId)), 0))
        return false;
    RyByteArray value;
    value.resize(record.blob.length);
    // The file layer reads in pieces of at most 1 MiB.
    if (record.blob.length > 0 && !file.readAt(record.blob.offset, value.data(), record.blob.length))
        return false;
    if (ryEmbeddedDbDetail::crc32(value.data(), static_cast<std::size_t>(value.size())) != record.blob.crc32)
        return false;
    if (locked) {
        statistics_.blobBytesRead += record.blob.length;
    } else {
        std::lock_guard<RyMutex> lock(storeMutex);
        statistics_.blobBytesRead += record.blob.length;
    }
    record.value = std::move(value);
    // The reference stays beside the value, for the caller's accounting of
    // live bytes per blob file.
    record.inlineValue = true;
    return true;
}
