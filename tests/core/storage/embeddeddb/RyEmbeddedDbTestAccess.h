// Test access to the store's private steps: sets the directory paths a store
// would get when opened and calls the steps the tests drive directly.
// Production code never uses it.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <memory>
#include <mutex>
#include <vector>

class RyEmbeddedDbTestAccess {
public:
    // rootDir = `root`, tablesDir = root/"tables", tempDir = root/"tmp",
    // walDir = root/"wal", blobDir = root/"blobs".
    static void setDirectories(RyEmbeddedDb& db, const RyString& root)
    {
        db.rootDir_ = root;
        db.tablesDir_ = ryEmbeddedDbDetail::joinDbPath(root, "tables");
        db.tempDir_ = ryEmbeddedDbDetail::joinDbPath(root, "tmp");
        db.walDir_ = ryEmbeddedDbDetail::joinDbPath(root, "wal");
        db.blobDir_ = ryEmbeddedDbDetail::joinDbPath(root, "blobs");
    }
    static void setTempDir(RyEmbeddedDb& db, const RyString& temp) { db.tempDir_ = temp; }
    static const RyString& tablesDir(const RyEmbeddedDb& db) { return db.tablesDir_; }
    static const RyString& tempDir(const RyEmbeddedDb& db) { return db.tempDir_; }

    static RyEmbeddedDbStatus writeTable(const RyEmbeddedDb& db, const ryEmbeddedDbDetail::TableMeta_& meta,
                                         const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        return db.writeTable_(meta, entries);
    }

    // The shared state, for tests that set it up by hand: no open side
    // exists to do it. Callers lock storeMutex where the store would.
    static ryEmbeddedDbDetail::ManifestState_& manifestState(RyEmbeddedDb& db) { return db.manifestState; }
    static RyMutex& storeMutex(RyEmbeddedDb& db) { return db.storeMutex; }
    static ryEmbeddedDbDetail::Memtable_& activeMemtable(RyEmbeddedDb& db) { return db.activeMemtable; }
    static std::vector<ryEmbeddedDbDetail::Memtable_>& immutableMemtables(RyEmbeddedDb& db)
    {
        return db.immutableMemtables;
    }
    static auto& openTables(RyEmbeddedDb& db) { return db.openTables; }
    static auto& primaryReadOrder(RyEmbeddedDb& db) { return db.primaryReadOrder; }
    static auto& indexReadOrder(RyEmbeddedDb& db) { return db.indexReadOrder; }
    static RyByteArray& maxPrimaryLastKey(RyEmbeddedDb& db) { return db.maxPrimaryLastKey; }
    static RyEmbeddedDbOptions& options(RyEmbeddedDb& db) { return db.options_; }
    static const RyString& rootDir(const RyEmbeddedDb& db) { return db.rootDir_; }

    // Writes `meta`'s table from `entries` and opens it into openTables.
    static RyEmbeddedDbStatus addOpenTable(RyEmbeddedDb& db, const ryEmbeddedDbDetail::TableMeta_& meta,
                                           const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        RyEmbeddedDbStatus status = db.writeTable_(meta, entries);
        if (!status.ok())
            return status;
        auto handle = std::make_shared<ryEmbeddedDbDetail::TableHandle_>();
        if (!handle->open(db.rootDir_, meta, db.options_, db.readContext, status))
            return status;
        db.openTables[meta.fileName] = std::move(handle);
        return status;
    }

    // Sets every field a reset clears to a value other than its reset value.
    static void dirtyState(RyEmbeddedDb& db)
    {
        db.manifestState = ryEmbeddedDbDetail::ManifestState_{9, 9, 9, 9, 9, 9, {ryEmbeddedDbDetail::TableMeta_{}}};
        db.activeMemtable.walId = 9;
        db.activeMemtable.records[RyByteArray("k", 1)] = ryEmbeddedDbDetail::Record_{};
        db.immutableMemtables.resize(2);
        db.openTables[RyString("t")] = nullptr;
        db.primaryReadOrder.resize(1);
        db.indexReadOrder[RyString("i")].resize(1);
        db.readContext = std::make_shared<ryEmbeddedDbDetail::ReadContext_>();
        db.readView = std::make_shared<int>(1);
        db.pendingWrites.resize(1);
        db.writerRunning = db.writerStopRequested = db.writerStopped = db.flushRequested = true;
        db.flushScheduled = db.compactionScheduled = db.blobGcScheduled = db.closing = true;
        db.lastSequence = db.durableSequence = db.nextSequence = 9;
        db.maxPrimaryLastKey = RyByteArray("m", 1);
        db.groupBuffer = RyByteArray("g", 1);
        db.lastError = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, RyString("x"));
        db.statistics = ryEmbeddedDbDetail::Statistics_{9, 9, 9, 9, 9};
        db.notificationsAttached = true;
    }

    // True when every field holds its reset value.
    static bool isReset(const RyEmbeddedDb& db)
    {
        const auto& m = db.manifestState;
        const auto& a = db.activeMemtable;
        return m.manifestId == 0 && m.maxSequence == 0 && m.replayFromWalId == 1 && m.activeWalId == 1 &&
               m.nextWalId == 2 && m.nextTableId == 1 && m.tables.empty() && a.walId == 0 && a.records.empty() &&
               db.immutableMemtables.empty() && db.openTables.empty() && db.primaryReadOrder.empty() &&
               db.indexReadOrder.empty() && !db.readContext && !db.readView && db.pendingWrites.empty() &&
               !db.writerRunning && !db.writerStopRequested && !db.writerStopped && !db.flushRequested &&
               !db.flushScheduled && !db.compactionScheduled && !db.blobGcScheduled && !db.closing &&
               db.lastSequence == 0 && db.durableSequence == 0 && db.nextSequence == 1 &&
               db.maxPrimaryLastKey.isEmpty() && db.groupBuffer.isEmpty() && db.lastError.ok() &&
               db.statistics.flushesCompleted == 0 && db.statistics.level0CompactionsCompleted == 0 &&
               db.statistics.blobBytesWritten == 0 && db.statistics.blobBytesRead == 0 &&
               db.statistics.queuedWriteRequests == 0 && !db.notificationsAttached && db.rootDir_.isEmpty() &&
               db.walDir_.isEmpty() && db.tablesDir_.isEmpty() && db.blobDir_.isEmpty() && db.tempDir_.isEmpty();
    }

    static bool externalize(RyEmbeddedDb& db, ryEmbeddedDbDetail::File_& file, std::uint64_t fileId,
                            ryEmbeddedDbDetail::Record_& record)
    {
        return db.externalizeBlobValueToFile_(file, fileId, record);
    }
    static bool blobFileHasData(const RyEmbeddedDb& db, std::uint64_t fileId) { return db.blobFileHasData(fileId); }
    static const RyString& blobDir(const RyEmbeddedDb& db) { return db.blobDir_; }
    static std::uint64_t blobBytesWritten(const RyEmbeddedDb& db) { return db.statistics.blobBytesWritten; }

    static RyEmbeddedDbStatus writeManifest(RyEmbeddedDb& db, bool& durable)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.writeManifest_(durable);
    }

    static void settleCommit(RyEmbeddedDb& db, bool durable)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.settleCommit_(durable);
    }

    static const RyString& walDir(const RyEmbeddedDb& db) { return db.walDir_; }
    static void deleteObsoleteWalFiles(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.deleteObsoleteWalFiles_();
    }

    static void resetState(RyEmbeddedDb& db) { ryEmbeddedDbDetail::LifecycleManager_(db).resetState_(); }
    static std::uint64_t allocateFileId(RyEmbeddedDb& db) { return db.allocateFileId_(); }
    static void removeTables(RyEmbeddedDb& db, const std::vector<ryEmbeddedDbDetail::TableMeta_>& tables)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.removeTables_(tables);
    }
    static void rebuildReadOrder(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.rebuildReadOrder_();
    }

    static bool decodeBlock(const ryEmbeddedDbDetail::TableHandle_& handle,
                            const ryEmbeddedDbDetail::SparseIndexEntry_& block,
                            std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        return handle.decodeBlock_(block, entries);
    }
};
