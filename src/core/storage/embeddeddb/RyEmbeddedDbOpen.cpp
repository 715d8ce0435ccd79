// Opening a store: folders and lock, the manifest "CURRENT" names, the
// tables, the sweep of what no manifest needs, the WAL replay, a new WAL and
// the first commit.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/base/RyLogStream.h"
#include "core/platform/fs/PathNames.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/fs/PathSafety.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCompactionWorker.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

using namespace ryEmbeddedDbDetail;

namespace {

// The framework's number for a lock another descriptor holds.
constexpr int kLockHeld = 32;
// A manifest lists tables and a handful of counters; anything this long is
// not one the store wrote.
constexpr std::uint64_t kMaxManifestBytes = 256ull * 1024 * 1024;
constexpr std::uint64_t kMaxCurrentBytes = 64;

RyEmbeddedDbStatus failure(std::int32_t code, const RyString& text)
{
    return RyEmbeddedDbStatus::failure(code, text);
}

// "MANIFEST-<n>.dbm"'s number, 0 included; -1 when the name is not one the
// store writes.
std::int64_t manifestNumber(const RyString& name)
{
    if (name == manifestFileName(0))
        return 0;
    const std::int64_t id = parseFileNumber(name, RyString("MANIFEST-"), RyString(".dbm"));
    return id > 0 ? id : -1;
}

// The strict WAL ids in `walDir`, ascending.
std::vector<std::uint64_t> walIds(const RyString& walDir)
{
    std::vector<std::uint64_t> ids;
    const RyString prefix("WAL-");
    const RyString suffix(".log");
    for (const RyString& path : listFilesWithAffixes(walDir, prefix, suffix)) {
        const std::int64_t id = parseFileNumber(fileNameOfPath(path), prefix, suffix);
        if (id > 0)
            ids.push_back(static_cast<std::uint64_t>(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A table file name the store writes: "L0-<id>.sst" or "L1-<id>.sst".
bool isTableFileName(const RyString& name)
{
    return parseFileNumber(name, RyString("L0-"), RyString(".sst")) > 0 ||
           parseFileNumber(name, RyString("L1-"), RyString(".sst")) > 0;
}

bool readWholeFile(const RyString& path, std::uint64_t limit, RyByteArray& bytes, RyString& error, bool& tooLong)
{
    tooLong = false;
    File_ file;
    if (!file.open(path, 0, &error))
        return false;
    if (file.size() > limit) {
        tooLong = true;
        return false;
    }
    bytes.resize(file.size());
    return file.size() == 0 || file.readAt(0, bytes.data(), file.size(), &error);
}

bool readUnsigned(const RyJsonObject& object, const char* key, std::uint64_t& value)
{
    const RyJsonValue& member = object.at(key);
    if (!member.isInteger())
        return false;
    // The writer stores the same 64 bits as a signed integer.
    value = static_cast<std::uint64_t>(member.toLongLong());
    return true;
}

bool parseTable(const RyJsonValue& value, TableMeta_& meta)
{
    if (!value.isObject())
        return false;
    const RyJsonObject table = value.toObject();
    std::uint64_t kind = 0;
    std::uint64_t level = 0;
    if (!readUnsigned(table, "blobFileId", meta.blobFileId) || !readUnsigned(table, "fileId", meta.fileId) ||
        !readUnsigned(table, "kind", kind) || !readUnsigned(table, "level", level) ||
        !readUnsigned(table, "maxSequence", meta.maxSequence) || !readUnsigned(table, "minSequence", meta.minSequence) ||
        !readUnsigned(table, "recordCount", meta.recordCount) || !table.at("fileName").isString() ||
        !table.at("indexName").isString())
        return false;
    if ((kind != 1 && kind != 2) || level > 1)
        return false;
    meta.kind = static_cast<std::int32_t>(kind);
    meta.level = static_cast<std::int32_t>(level);
    meta.fileName = table.at("fileName").toString();
    meta.indexName = table.at("indexName").toString();
    // The name is derived from the level and the id, so a manifest can never
    // point a table at a path of its choosing.
    if (meta.fileName != TableMeta_::tableFileName(meta.level, meta.fileId))
        return false;
    return meta.indexName.isEmpty() == (meta.kind == 1);
}

bool parseManifest(const RyByteArray& text, std::uint64_t number, ManifestState_& state)
{
    RyString error;
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(text), error, RyString());
    if (!error.isEmpty() || !document.isObject())
        return false;
    const RyJsonObject root = document.root().toObject();
    if (!readUnsigned(root, "activeWalId", state.activeWalId) || !readUnsigned(root, "manifestId", state.manifestId) ||
        !readUnsigned(root, "maxSequence", state.maxSequence) || !readUnsigned(root, "nextTableId", state.nextTableId) ||
        !readUnsigned(root, "nextWalId", state.nextWalId) ||
        !readUnsigned(root, "replayFromWalId", state.replayFromWalId) || !root.at("tables").isArray())
        return false;
    if (state.manifestId != number)
        return false;
    const RyJsonArray tables = root.at("tables").toArray();
    std::set<RyString> names;
    state.tables.clear();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        TableMeta_ meta;
        if (!parseTable(tables.at(i), meta) || !names.insert(meta.fileName).second)
            return false;
        state.tables.push_back(std::move(meta));
    }
    return true;
}

}  // namespace

RyEmbeddedDbStatus RyEmbeddedDb::open(const RyEmbeddedDbOptions& options)
{
    std::lock_guard<RyMutex> api(apiMutex);
    if (opened)
        return failure(RyEmbeddedDbStatus::kInvalidArgument, RyString("database is already open"));
    const std::string root = ry::plat::toLongPath(options.directory.view());
    if (root.empty())
        return failure(RyEmbeddedDbStatus::kInvalidArgument, RyString("database directory is empty"));
    ChangeNotice_ notice;
    RyEmbeddedDbStatus status;
    Memtable_ replayed;
    bool flushReplayed = false;
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        options_ = options;
        rootDir_ = RyString(root);
        tablesDir_ = joinDbPath(rootDir_, "tables");
        walDir_ = joinDbPath(rootDir_, "wal");
        blobDir_ = joinDbPath(rootDir_, "blobs");
        tempDir_ = joinDbPath(rootDir_, "tmp");
        if (options_.readContextBytes != 0)
            readContext = std::make_shared<ReadContext_>(options_.readContextBytes);
        std::uint64_t highestWalId = 0;
        status = openFolders_();
        if (status.ok())
            status = loadManifest_();
        if (status.ok())
            status = openTables_();
        if (status.ok() && !options_.readOnly)
            sweepOnOpen_();
        if (status.ok())
            status = replayWal_(highestWalId);
        if (status.ok() && !options_.readOnly)
            status = startWal_(highestWalId);
        if (status.ok() && !options_.readOnly &&
            (!activeMemtable.records.empty() || !activeMemtable.indexes.empty())) {
            // Replayed data becomes level-0 tables in the first commit, which
            // records the new WAL's counters too; the replayed WAL files go
            // once it is durable.
            replayed = std::move(activeMemtable);
            activeMemtable = Memtable_{};
            activeMemtable.walId = manifestState.activeWalId;
            presizeActiveMemtable_();
            flushReplayed = true;
        } else if (status.ok() && !options_.readOnly) {
            // The counters of the new WAL go into a manifest before any write
            // lands in it.
            manifestState.replayFromWalId = activeMemtable.walId != 0
                                                ? std::min(activeMemtable.walId, manifestState.activeWalId)
                                                : manifestState.activeWalId;
            bool durable = false;
            status = writeManifest_(durable, notice);
            if (status.ok()) {
                settleCommit_(durable);
                if (durable)
                    deleteObsoleteWalFiles_();
            }
        }
    }
    // Without storeMutex, which the flush takes for its commit; apiMutex
    // keeps everyone else out, and no writer runs yet.
    if (status.ok() && flushReplayed)
        status = flushMemtable_(replayed, 0);
    if (!status.ok()) {
        abandonOpen_();
        return status;
    }
    if (options_.changeNotifications)
        attachChangePublisher_();
    if (!options_.readOnly) {
        {
            std::lock_guard<RyMutex> lock(storeMutex);
            writerRunning = true;
            writerStopped = false;
        }
        writerThread = std::thread([this] { writerLoop_(); });
        // Level 0 may have been left deep by the last run (a refused or
        // abandoned merge); waiting for the next flush would let reads and
        // the stall suffer until then.
        // No blob collection here: it reads every table and blob value with
        // storeMutex held, which would hold up the first writes of every
        // open for a store that most often has nothing to collect. A blob
        // file a crash left unreferenced waits for the next flush commit;
        // after a crash that is mostly the open's own flush of what it
        // replayed.
        std::lock_guard<RyMutex> lock(storeMutex);
        CompactionManager_(*this).maybeScheduleL0Compaction();
    }
    acceptingOperations = true;
    opened = true;
    publishChangeNotification_(notice);
    return RyEmbeddedDbStatus::success();
}

RyEmbeddedDbStatus RyEmbeddedDb::openFolders_()
{
    if (options_.readOnly)
        return RyEmbeddedDbStatus::success();
    for (const RyString* folder : {&rootDir_, &tablesDir_, &walDir_, &blobDir_, &tempDir_}) {
        if (!ry::plat::ensurePrivateDirectory(folder->view()))
            return failure(RyEmbeddedDbStatus::kIoError, RyString("failed to create directory: ") + *folder);
    }
    const RyString lockPath = joinDbPath(rootDir_, "LOCK");
    const int rc = ry::plat::systemErrorNumber(fileSystem().lockFile(lockPath.view(), lockFile));
    if (rc == kLockHeld)
        return failure(RyEmbeddedDbStatus::kIoError, RyString("database is locked: ") + lockPath);
    if (rc != 0 && lockFile.valid())
        lockFile.reset();
    if (rc != 0)
        return failure(RyEmbeddedDbStatus::kIoError, RyString("cannot lock ") + lockPath + ": " + systemErrorText(rc));
    return RyEmbeddedDbStatus::success();
}

RyEmbeddedDbStatus RyEmbeddedDb::loadManifest_()
{
    const RyString currentPath = joinDbPath(rootDir_, "CURRENT");
    RyByteArray current;
    RyString error;
    bool tooLong = false;
    if (!readWholeFile(currentPath, kMaxCurrentBytes, current, error, tooLong)) {
        if (tooLong)
            return failure(RyEmbeddedDbStatus::kCorrupt, RyString("invalid manifest: CURRENT"));
        const std::vector<RyString> present = listFilesWithAffixes(rootDir_, RyString("CURRENT"), RyString());
        const bool missing = std::none_of(present.begin(), present.end(),
                                          [](const RyString& path) { return fileNameOfPath(path) == "CURRENT"; });
        if (!missing || options_.readOnly)
            return failure(RyEmbeddedDbStatus::kIoError, error);
        // Existing data never becomes an empty store.
        bool hasData = false;
        for (const RyString& path : listFilesWithAffixes(tablesDir_, RyString("L"), RyString(".sst")))
            hasData = hasData || isTableFileName(fileNameOfPath(path));
        for (const std::uint64_t id : walIds(walDir_)) {
            File_ wal;
            hasData = hasData || (wal.open(joinDbPath(walDir_, walFileName(id)), 0) && wal.size() > kWalHeaderBytes);
        }
        if (hasData)
            return failure(RyEmbeddedDbStatus::kCorrupt, RyString("invalid manifest: CURRENT is missing"));
        // A new store: its first commit, once the WAL exists, writes
        // "MANIFEST-0.dbm" and "CURRENT".
        manifestState = ManifestState_{};
        return RyEmbeddedDbStatus::success();
    }
    // Exactly the name the store writes and one line feed: anything else,
    // "../x" included, is not ours to follow.
    if (current.isEmpty() || current[current.size() - 1] != '\n')
        return failure(RyEmbeddedDbStatus::kCorrupt, RyString("invalid manifest: CURRENT"));
    const RyString name(RyByteArray(current.data(), current.size() - 1));
    const std::int64_t number = manifestNumber(name);
    if (number < 0)
        return failure(RyEmbeddedDbStatus::kCorrupt, RyString("invalid manifest: CURRENT"));
    RyByteArray text;
    if (!readWholeFile(joinDbPath(rootDir_, name), kMaxManifestBytes, text, error, tooLong))
        return failure(RyEmbeddedDbStatus::kCorrupt, RyString("invalid manifest: ") + name);
    ManifestState_ state;
    if (!parseManifest(text, static_cast<std::uint64_t>(number), state))
        return failure(RyEmbeddedDbStatus::kCorrupt, RyString("invalid manifest: ") + name);
    manifestState = std::move(state);
    manifestState.manifestId = static_cast<std::uint64_t>(number) + 1;
    return RyEmbeddedDbStatus::success();
}

RyEmbeddedDbStatus RyEmbeddedDb::openTables_()
{
    for (const TableMeta_& meta : manifestState.tables) {
        auto handle = std::make_shared<TableHandle_>();
        RyEmbeddedDbStatus status;
        if (!handle->open(rootDir_, meta, options_, readContext, status)) {
            // The refusal names the table, in the root's terms; the file
            // layer's own text names a call, not the file.
            const RyString where = RyString("tables/") + meta.fileName;
            if (status.code == RyEmbeddedDbStatus::kCorrupt)
                return failure(status.code, status.message + ": " + where);
            const int number = handle->mappingErrorNumber();
            return failure(status.code, RyString("cannot open ") + where + ": " +
                                            (number != 0 ? systemErrorText(number) : RyString("empty file")));
        }
        openTables[meta.fileName] = std::move(handle);
    }
    rebuildReadOrder_();
    return RyEmbeddedDbStatus::success();
}

void RyEmbeddedDb::sweepOnOpen_()
{
    // "CURRENT" may have been renamed just before a crash, with its folder
    // never flushed: the files the older manifest lists may go only once
    // the name this open follows is on disk.
    if (!syncDirectory(rootDir_))
        return;
    auto remove = [](const RyString& path) {
        if (fileSystem().unlink(path.view()) == 0)
            reachStep("file.deleted", path);
    };
    for (const RyString& path : listFilesWithAffixes(tempDir_, RyString(), RyString()))
        remove(path);
    std::set<RyString> listed;
    for (const TableMeta_& meta : manifestState.tables)
        listed.insert(meta.fileName);
    for (const RyString& path : listFilesWithAffixes(tablesDir_, RyString("L"), RyString(".sst"))) {
        const RyString name = fileNameOfPath(path);
        if (isTableFileName(name) && !listed.contains(name))
            remove(path);
    }
    settleCommit_(true);
    for (const std::uint64_t id : walIds(walDir_))
        if (id < manifestState.replayFromWalId)
            remove(joinDbPath(walDir_, walFileName(id)));
}

RyEmbeddedDbStatus RyEmbeddedDb::replayWal_(std::uint64_t& highestWalId)
{
    const std::vector<std::uint64_t> ids = walIds(walDir_);
    highestWalId = ids.empty() ? 0 : ids.back();
    std::uint64_t last = manifestState.maxSequence;
    for (const std::uint64_t id : ids) {
        if (id < manifestState.replayFromWalId)
            continue;
        const RyString path = joinDbPath(walDir_, walFileName(id));
        const bool newest = id == highestWalId;
        bool damaged = false;
        std::uint64_t damageOffset = 0;
        std::uint64_t soundAfter = 0;
        // Applied as they are read, one record held at a time. A file found
        // damaged below fails the whole open, whose reset drops what was
        // applied of it.
        std::uint64_t applied = 0;
        RyEmbeddedDbStatus status = WalReader_().readEach(
            path,
            [&](WalRecord_& record) {
                // Already in a table: its memtable was flushed before the
                // file could go.
                if (record.lastSequence() <= manifestState.maxSequence)
                    return;
                if (activeMemtable.walId == 0)
                    activeMemtable.walId = id;
                for (std::size_t i = 0; i < record.operations.size(); ++i)
                    applyOperation_(record.firstSequence + i, record.operations[i]);
                ++applied;
                last = std::max(last, record.lastSequence());
            },
            damaged, damageOffset, manifestState.maxSequence, newest ? &soundAfter : nullptr);
        if (!status.ok()) {
            // A crash while the newest file was being made leaves it empty or
            // with part of its header; nothing was ever acknowledged in it.
            // Removed, so that it never counts as an older, damaged file.
            File_ file;
            const bool unfinished = newest && status.code == RyEmbeddedDbStatus::kCorrupt && file.open(path, 0) &&
                                    file.size() < kWalHeaderBytes;
            file.close();
            if (!unfinished)
                return status;
            if (!options_.readOnly)
                (void)fileSystem().unlink(path.view());
            continue;
        }
        // The writer flushes a WAL file before it writes to the next one, so
        // damage in an older file is real; in the newest one it is real too
        // when a sound record follows it, as no cut-short write leaves one.
        // Cutting there would drop every acknowledged write after it.
        if (damaged && (!newest || soundAfter != 0))
            return failure(RyEmbeddedDbStatus::kCorrupt, RyString("corrupt WAL record: ") + walFileName(id) +
                                                             " at offset " +
                                                             RyString::number(static_cast<unsigned long long>(damageOffset)));
        if (damaged || !options_.readOnly) {
            File_ file;
            RyString error;
            if (!file.open(path, options_.readOnly ? 0 : 1, &error))
                return failure(RyEmbeddedDbStatus::kIoError, error);
            if (damaged) {
                RY_LOG_WARNING(kLogCategory) << (options_.readOnly ? "torn WAL tail ignored: " : "torn WAL tail cut: ")
                                             << walFileName(id) << " at offset " << damageOffset << ", "
                                             << file.size() - std::min(file.size(), damageOffset) << " bytes";
            }
            // Once the new WAL follows it, damage in this file counts as
            // real, so it must be whole on disk first: flushed, and a torn
            // record cut off. That record was never whole, so no write a
            // replay could keep is in it.
            if (!options_.readOnly && ((damaged && !file.truncate(damageOffset, &error)) || !file.sync(&error)))
                return failure(RyEmbeddedDbStatus::kIoError, error);
        }
        ++statistics_.walFilesReplayed;
        statistics_.walRecordsReplayed += applied;
    }
    lastSequence = last;
    durableSequence = last;
    nextSequence = last + 1;
    return RyEmbeddedDbStatus::success();
}

RyEmbeddedDbStatus RyEmbeddedDb::startWal_(std::uint64_t highestWalId)
{
    const std::uint64_t id = std::max(manifestState.nextWalId, highestWalId + 1);
    manifestState.activeWalId = id;
    manifestState.nextWalId = id + 1;
    if (activeMemtable.walId == 0)
        activeMemtable.walId = id;
    auto wal = std::make_unique<WalWriter_>();
    RyString error;
    const RyString path = joinDbPath(walDir_, walFileName(id));
    if (!wal->create(path, &error))
        return failure(RyEmbeddedDbStatus::kIoError, error);
    walPath = path;
    walBytes = wal->bytes();
    walHeaderWritten = true;
    walNeedsSync = false;
    walFile = std::move(wal);
    return RyEmbeddedDbStatus::success();
}

void RyEmbeddedDb::attachChangePublisher_()
{
    if (!options_.changeSink)
        return;
    try {
        std::unique_ptr<RyEmbeddedDbChangeSink> sink = options_.changeSink(rootDir_);
        if (!sink)
            return;
        {
            std::lock_guard<RyMutex> lock(publishMutex);
            installedChangeSink = std::move(sink);
        }
        std::lock_guard<RyMutex> lock(storeMutex);
        notificationsAttached = true;
    } catch (const std::exception& error) {
        RY_LOG_WARNING(kLogCategory) << "embedded database change notifications unavailable: " << error.what();
    }
}

void RyEmbeddedDb::abandonOpen_()
{
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        walFile.reset();
        walPath = RyString();
        walBytes = 0;
        walHeaderWritten = false;
        walNeedsSync = false;
        releaseFileLock(lockFile);
    }
    releaseChangeNotifications_();
    LifecycleManager_(*this).resetState_();
}
