// The flush: memtables turned into level-0 tables (one primary table, one
// table per non-empty index) and a blob file for the long values, committed
// to the manifest in one step or not at all.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/base/RyLogStream.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyThreadPool.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCompactionWorker.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

using namespace ryEmbeddedDbDetail;

namespace {

constexpr std::uint64_t kMinPresizedRecords = 512;
constexpr std::uint64_t kMaxPresizedRecords = 8192;
constexpr std::size_t kPresizedIndexNames = 4;

// A running minimum where 0 means "nothing seen yet".
void widenRange(std::uint64_t sequence, std::uint64_t& minSequence, std::uint64_t& maxSequence)
{
    maxSequence = std::max(maxSequence, sequence);
    if (minSequence == 0 || sequence < minSequence)
        minSequence = sequence;
}

}  // namespace

namespace ryEmbeddedDbDetail {

std::uint64_t presizedRecordCount(const RyEmbeddedDbOptions& options) noexcept
{
    return std::clamp(options.memtableBytes >> 8, kMinPresizedRecords, kMaxPresizedRecords);
}

}  // namespace ryEmbeddedDbDetail

void RyEmbeddedDb::presizeActiveMemtable_()
{
    activeMemtable.records.reserve(static_cast<std::size_t>(presizedRecordCount(options_)));
    activeMemtable.indexes.reserve(kPresizedIndexNames);
}

void RyEmbeddedDb::flushAllSync_()
{
    std::vector<Memtable_> taken;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        // Moved, not copied: holding up to three memtables' bytes twice under
        // the lock would stall every writer for the copy.
        taken.reserve(immutableMemtables.size() + 1);
        for (Memtable_& memtable : immutableMemtables)
            taken.push_back(std::move(memtable));
        immutableMemtables.clear();
        if (!activeMemtable.records.empty() || !activeMemtable.indexes.empty())
            taken.push_back(std::move(activeMemtable));
        activeMemtable = Memtable_{};
        activeMemtable.walId = manifestState.activeWalId;
        presizeActiveMemtable_();
        walFile.reset();
        walPath = RyString();
        walBytes = 0;
        walHeaderWritten = false;
        walNeedsSync = false;
    }
    if (!taken.empty()) {
        // One memtable is flushed as it is; only several need their merge.
        Memtable_ merged = taken.size() == 1 ? std::move(taken.front()) : mergeMemtables(taken);
        taken.clear();
        const RyEmbeddedDbStatus status = flushMemtable_(merged, 0);
        if (!status.ok()) {
            RY_LOG_ERROR(kLogCategory) << status.message;
        }
        return;
    }
    ChangeNotice_ notice;
    RyEmbeddedDbStatus status;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        // The replay point goes into the manifest first; the WAL files below
        // it go only once that manifest is safe from a power cut.
        if (!closing)
            manifestState.replayFromWalId = oldestNeededWalId_();
        bool durable = false;
        status = writeManifest_(durable, notice);
        if (status.ok()) {
            settleCommit_(durable);
            if (!closing && durable)
                deleteObsoleteWalFiles_();
        }
    }
    stateChanged.notify_all();
    if (!status.ok()) {
        RY_LOG_ERROR(kLogCategory) << status.message;
        return;
    }
    publishChangeNotification_(notice);
}

RyEmbeddedDbStatus RyEmbeddedDb::flushMemtable_(Memtable_& memtable, std::int32_t level, bool fromImmutableList)
{
    if (memtable.records.empty() && memtable.indexes.empty())
        return RyEmbeddedDbStatus::success();

    std::vector<TableMeta_> written;
    if (!memtable.records.empty()) {
        TableMeta_ meta;
        meta.kind = 1;
        meta.level = level;
        meta.fileId = allocateFileId_();
        meta.fileName = TableMeta_::tableFileName(level, meta.fileId);
        std::uint64_t blobId = memtable.blobFileId;
        File_ blob;
        bool externalized = false;
        // The records in key order, by address: sorting the nodes where they
        // lie copies no key and looks nothing up again.
        using RecordNode = std::pair<const RyByteArray, Record_>;
        const std::vector<const RecordNode*> order = nodesInKeyOrder(memtable.records);
        // Every encoded value goes into the first `used` bytes of one
        // buffer; the entries borrow the keys from the memtable and their
        // values from the buffer, placed once it is full.
        RyByteArray encoded;
        std::uint64_t used = 0;
        {
            // Sized once, for exactly what the loop below appends (a value
            // that moves to the blob file leaves only its reference), so it
            // never grows by copying and the sizing fills no room a long
            // value would have taken.
            constexpr std::uint64_t kReferenceBytes = 8 + 8 + 4 + 4 + 4;
            std::uint64_t total = 0;
            for (const RecordNode* node : order) {
                const Record_& record = node->second;
                if (record.deleted)
                    continue;
                const bool reference = !record.inlineValue || record.value.size() > options_.blobThreshold;
                total += 1 + indexSectionBytes(record.indexKeys) + (reference ? kReferenceBytes : 4 + record.value.size());
            }
            encoded.resize(total);
        }
        // The sizing above leaves room for every value; growing stays only
        // as the sound answer should it ever fall short.
        const auto place = [&](const Record_& record) {
            const std::uint64_t bytes = record.encodedValueBytes();
            if (encoded.size() - used < bytes)
                encoded.resize(used + bytes);
            char* const start = encoded.data() + used;
            used += static_cast<std::uint64_t>(record.putEncodedValue(start) - start);
        };
        std::vector<std::uint64_t> valueEnds;
        valueEnds.reserve(order.size());
        std::vector<TableEntryRef_> entries;
        entries.reserve(order.size());
        for (const RecordNode* node : order) {
            const Record_& record = node->second;
            widenRange(record.sequence, meta.minSequence, meta.maxSequence);
            TableEntryRef_ entry;
            entry.key = &node->first;
            entry.sequence = record.sequence;
            if (record.deleted) {
                entry.type = 1;
            } else if (record.inlineValue && record.value.size() > options_.blobThreshold) {
                // The memtable stays readable until the commit, so the
                // reference goes into a copy.
                Record_ moved = record;
                if (blobId == 0)
                    blobId = allocateFileId_();
                if (!blob.isOpen()) {
                    RyString error;
                    if (!blob.open(joinDbPath(blobDir_, blobFileName(blobId)), 3, &error))
                        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
                }
                if (!externalizeBlobValueToFile_(blob, blobId, moved))
                    return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError,
                                                       RyString("failed to externalize blob value"));
                externalized = true;
                entry.type = 2;
                place(moved);
            } else {
                entry.type = record.inlineValue ? 0 : 2;
                place(record);
            }
            valueEnds.push_back(used);
            entries.push_back(entry);
        }
        std::uint64_t valueStart = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].type != 1) {
                entries[i].value = encoded.data() + valueStart;
                entries[i].valueLength = valueEnds[i] - valueStart;
            }
            valueStart = valueEnds[i];
        }
        if (blob.isOpen() && externalized) {
            RyString error;
            if (!blob.sync(&error))
                return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
            // The file's name too: without it a power cut may keep the
            // manifest that refers to the file and lose the file.
            if (!syncDirectory(blobDir_, &error))
                return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
        }
        blob.close();
        meta.recordCount = entries.size();
        meta.blobFileId = blobFileHasData(blobId) ? blobId : 0;
        RyEmbeddedDbStatus status = writeTable_(meta, entries);
        if (!status.ok())
            return status;
        written.push_back(std::move(meta));
    }

    std::vector<RyString> names = memtable.indexNames();
    std::sort(names.begin(), names.end());
    for (const RyString& name : names) {
        const auto& marks = memtable.indexes.at(name);
        if (marks.empty())
            continue;
        TableMeta_ meta;
        meta.kind = 2;
        meta.level = level;
        meta.fileId = allocateFileId_();
        meta.fileName = TableMeta_::tableFileName(level, meta.fileId);
        meta.indexName = name;
        using MarkNode = std::pair<const RyByteArray, IndexMark_>;
        const std::vector<const MarkNode*> order = nodesInKeyOrder(marks);
        std::vector<TableEntryRef_> entries;
        entries.reserve(order.size());
        for (const MarkNode* node : order) {
            TableEntryRef_ entry;
            entry.key = &node->first;
            entry.sequence = node->second.sequence;
            entry.type = node->second.deleted ? 1 : 0;
            widenRange(entry.sequence, meta.minSequence, meta.maxSequence);
            entries.push_back(entry);
        }
        meta.recordCount = entries.size();
        RyEmbeddedDbStatus status = writeTable_(meta, entries);
        if (!status.ok())
            return status;
        written.push_back(std::move(meta));
    }

    std::vector<std::shared_ptr<TableHandle_>> handles;
    handles.reserve(written.size());
    for (const TableMeta_& meta : written) {
        auto handle = std::make_shared<TableHandle_>();
        RyEmbeddedDbStatus status;
        if (!handle->open(rootDir_, meta, options_, readContext, status))
            return status;
        handles.push_back(std::move(handle));
    }

    ChangeNotice_ notice;
    // The flushed memtable leaves the list under the lock below but is freed
    // after it: freeing a full memtable's records would hold up every read
    // and write meanwhile.
    std::optional<Memtable_> flushed;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        const ManifestState_ backup = manifestState;
        const auto tablesBackup = openTables;
        manifestState.maxSequence = std::max(manifestState.maxSequence, memtable.maxSequence);
        for (std::size_t i = 0; i < written.size(); ++i) {
            manifestState.tables.push_back(written[i]);
            openTables[written[i].fileName] = handles[i];
        }
        rebuildReadOrder_();
        // Off the list before the replay point is computed: its own WAL file
        // is not needed once its tables are listed.
        if (fromImmutableList && !immutableMemtables.empty() && &immutableMemtables.front() == &memtable) {
            flushed.emplace(std::move(immutableMemtables.front()));
            immutableMemtables.pop_front();
        }
        manifestState.replayFromWalId = oldestNeededWalId_();
        bool durable = false;
        RyEmbeddedDbStatus status = writeManifest_(durable, notice);
        if (!status.ok()) {
            manifestState = backup;
            openTables = tablesBackup;
            if (flushed)
                immutableMemtables.push_front(std::move(*flushed));
            rebuildReadOrder_();
            return status;
        }
        ++statistics_.flushesCompleted;
        reachStep("commit.done", joinDbPath(rootDir_, "CURRENT"));
        settleCommit_(durable);
        // A close's final flush leaves the WAL files to the next open, which
        // skips what this commit already holds.
        if (!closing && durable)
            deleteObsoleteWalFiles_();
        if (!closing) {
            CompactionManager_(*this).maybeScheduleL0Compaction();
            maybeScheduleBlobGc_();
        }
    }
    stateChanged.notify_all();
    publishChangeNotification_(notice);
    return RyEmbeddedDbStatus::success();
}

void RyEmbeddedDb::scheduleFlush_()
{
    if (flushScheduled || immutableMemtables.empty() || closing)
        return;
    flushScheduled = true;
    auto run = [this] { runBackgroundFlush_(); };
    auto task = std::make_unique<RyCallableRunnable<decltype(run)>>(std::move(run));
    if (threadPool->tryStart(task.get())) {
        (void)task.release();
        return;
    }
    flushScheduled = false;
    if (!flushRefusalLogged) {
        flushRefusalLogged = true;
        RY_LOG_WARNING(kLogCategory) << "embedded database background task refused: flush";
    }
}

void RyEmbeddedDb::runBackgroundFlush_()
{
    Memtable_* oldest = nullptr;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        if (immutableMemtables.empty() || rootDir_.isEmpty()) {
            flushScheduled = false;
            return;
        }
        oldest = &immutableMemtables.front();
    }
    // The flush sorts its own list of the records and reads nothing a scan
    // writes (a scan builds the memtable's cached key orders under the lock),
    // so no order is built here with every writer waiting.
    // Only this task takes the front off the list, and the writer only
    // appends, so the memtable stays where it is without the lock.
    const RyEmbeddedDbStatus status = flushMemtable_(*oldest, 0, true);
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        flushScheduled = false;
        if (!status.ok()) {
            if (lastError.ok())
                lastError = status;
            ++statistics_.backgroundErrors;
        } else {
            scheduleFlush_();
        }
    }
    stateChanged.notify_all();
    if (!status.ok()) {
        RY_LOG_ERROR(kLogCategory) << status.message;
    }
}

void RyEmbeddedDb::freezeActiveMemtable_(std::unique_lock<RyMutex>& lock)
{
    const std::uint64_t id = manifestState.nextWalId;
    const bool needsSync = walNeedsSync;
    WalWriter_* current = walFile.get();
    lock.unlock();
    RyString error;
    // The old file must be whole on disk before anything goes to the next:
    // a torn record is then only ever in the newest file.
    bool ok = current == nullptr || !needsSync || current->sync(&error);
    auto next = std::make_unique<WalWriter_>();
    const RyString path = joinDbPath(walDir_, walFileName(id));
    ok = ok && next->create(path, &error);
    lock.lock();
    if (!ok) {
        if (lastError.ok())
            lastError = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
        ++statistics_.backgroundErrors;
        stateChanged.notify_all();
        return;
    }
    if (needsSync)
        ++statistics_.walSyncs;
    durableSequence = lastSequence;
    manifestState.activeWalId = id;
    manifestState.nextWalId = id + 1;
    walFile = std::move(next);
    walPath = path;
    walBytes = walFile->bytes();
    walHeaderWritten = true;
    walNeedsSync = false;
    immutableMemtables.push_back(std::move(activeMemtable));
    activeMemtable = Memtable_{};
    activeMemtable.walId = id;
    presizeActiveMemtable_();
    ++statistics_.memtablesFrozen;
    scheduleFlush_();
    stateChanged.notify_all();
}
