// Test access to the store's private steps: sets the directory paths a store
// would get when opened and calls the steps the tests drive directly.
// Production code never uses it.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadView.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWriteRequest.h"

#include "core/platform/thread/ThreadControl.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyThreadPool.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Keeps no state of its own: the functions work on the store passed in. They differ in locking,
// which a caller has to check one by one: some take storeMutex themselves, some expect the caller
// to hold it, and the plain accessors return references without any lock. Where apiMutex and
// storeMutex are both needed, apiMutex is taken first.
class RyEmbeddedDbTestAccess {
public:
    // rootDir = `root`, tablesDir = root/"tables", tempDir = root/"tmp",
    // walDir = root/"wal", blobDir = root/"blobs".
    static void setDirectories(RyEmbeddedDb& db, const RyString& root)
    {
        // Only the path members are set here. Call it before anything that builds on them, such as
        // addOpenTable or markOpen, which use rootDir_.
        db.rootDir_ = root;
        db.tablesDir_ = ryEmbeddedDbDetail::joinDbPath(root, "tables");
        db.tempDir_ = ryEmbeddedDbDetail::joinDbPath(root, "tmp");
        db.walDir_ = ryEmbeddedDbDetail::joinDbPath(root, "wal");
        db.blobDir_ = ryEmbeddedDbDetail::joinDbPath(root, "blobs");
    }
    // Replaces the temporary path alone. Call it after setDirectories, which would overwrite it.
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
    // Hands out the mutex itself so that a test can hold it over several steps, for example
    // backgroundWorkMayCommit followed by writeManifestLocked.
    static RyMutex& storeMutex(RyEmbeddedDb& db) { return db.storeMutex; }
    static ryEmbeddedDbDetail::Memtable_& activeMemtable(RyEmbeddedDb& db) { return db.activeMemtable; }
    static std::deque<ryEmbeddedDbDetail::Memtable_>& immutableMemtables(RyEmbeddedDb& db)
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
        // Takes no lock, because commitTable calls this with storeMutex already held. If the write
        // succeeds but the open fails, the status of the open is returned and openTables stays
        // unchanged.
        RyEmbeddedDbStatus status = db.writeTable_(meta, entries);
        if (!status.ok())
            return status;
        auto handle = std::make_shared<ryEmbeddedDbDetail::TableHandle_>();
        if (!handle->open(db.rootDir_, meta, db.options_, db.readContext, status))
            return status;
        // A handle already stored under the same file name is replaced. The table is not added to
        // manifestState or to the read order; commitTable does that.
        db.openTables[meta.fileName] = std::move(handle);
        return status;
    }

    // As a commit would: the table written, opened, listed and put in read
    // order, on a store that is open.
    static RyEmbeddedDbStatus commitTable(RyEmbeddedDb& db, const ryEmbeddedDbDetail::TableMeta_& meta,
                                          const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        // Held over all the steps, so another thread that takes storeMutex sees the table either
        // fully added or not at all.
        std::lock_guard<RyMutex> lock(db.storeMutex);
        RyEmbeddedDbStatus status = addOpenTable(db, meta, entries);
        if (!status.ok())
            return status;
        // Reached only with the table open, so a failed write or open leaves the list as it was.
        // The change is in memory only; writeManifest is the call that writes the manifest.
        db.manifestState.tables.push_back(meta);
        db.rebuildReadOrder_();
        return status;
    }

    // Sets every field a reset clears to a value other than its reset value.
    static void dirtyState(RyEmbeddedDb& db)
    {
        // The values must differ from those isReset expects, which are 0, 1 or 2 for these
        // numbers, so 9 fits them all. A field added to the reset belongs both here and in
        // isReset, or a test could pass without the field being cleared. The directory paths are
        // not touched here; setDirectories fills them.
        db.manifestState = ryEmbeddedDbDetail::ManifestState_{9, 9, 9, 9, 9, 9, {ryEmbeddedDbDetail::TableMeta_{}}};
        db.activeMemtable.walId = 9;
        db.activeMemtable.records[RyByteArray("k", 1)] = ryEmbeddedDbDetail::Record_{};
        db.immutableMemtables.resize(2);
        // The null handle and the resized containers only make the state non-empty. A store in
        // this state is meant for resetState, not for reads or writes.
        db.openTables[RyString("t")] = nullptr;
        db.primaryReadOrder.resize(1);
        db.indexReadOrder[RyString("i")].resize(1);
        db.readContext = std::make_shared<ryEmbeddedDbDetail::ReadContext_>();
        db.readView = std::make_shared<ryEmbeddedDbDetail::ReadView_>();
        db.blobFiles = std::make_shared<ryEmbeddedDbDetail::RetiredBlobFiles_>();
        db.pendingWrites.resize(1);
        db.writerRunning = db.writerStopRequested = db.writerStopped = db.flushRequested = true;
        db.flushScheduled = db.compactionScheduled = db.blobGcScheduled = db.closing = true;
        db.lastSequence = db.durableSequence = db.nextSequence = 9;
        db.freezeRequests = db.freezesServed = 9;
        db.maxPrimaryLastKey = RyByteArray("m", 1);
        db.groupBuffer = RyByteArray("g", 1);
        db.lastError = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, RyString("x"));
        db.statistics_ = RyEmbeddedDbStatistics{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        db.notificationsAttached = true;
    }

    // True when every field holds its reset value.
    static bool isReset(const RyEmbeddedDb& db)
    {
        // Not every reset value is zero: replayFromWalId, activeWalId, nextTableId and
        // nextSequence go back to 1 and nextWalId to 2, while the active memtable's walId goes to
        // 0. The paths must be empty too, so a store fails this check once setDirectories has run,
        // until it is reset. No lock is taken, so call it when no other thread uses the store.
        const auto& m = db.manifestState;
        const auto& a = db.activeMemtable;
        return m.manifestId == 0 && m.maxSequence == 0 && m.replayFromWalId == 1 && m.activeWalId == 1 &&
               m.nextWalId == 2 && m.nextTableId == 1 && m.tables.empty() && a.walId == 0 && a.records.empty() &&
               db.immutableMemtables.empty() && db.openTables.empty() && db.primaryReadOrder.empty() &&
               db.indexReadOrder.empty() && !db.readContext && !db.readView && !db.blobFiles && db.pendingWrites.empty() &&
               !db.writerRunning && !db.writerStopRequested && !db.writerStopped && !db.flushRequested &&
               !db.flushScheduled && !db.compactionScheduled && !db.blobGcScheduled && !db.closing &&
               db.lastSequence == 0 && db.durableSequence == 0 && db.nextSequence == 1 && db.freezeRequests == 0 &&
               db.freezesServed == 0 &&
               db.maxPrimaryLastKey.isEmpty() && db.groupBuffer.isEmpty() && db.lastError.ok() &&
               db.statistics_ == RyEmbeddedDbStatistics{} && !db.notificationsAttached && db.rootDir_.isEmpty() &&
               db.walDir_.isEmpty() && db.tablesDir_.isEmpty() && db.blobDir_.isEmpty() && db.tempDir_.isEmpty();
    }

    static bool externalize(RyEmbeddedDb& db, ryEmbeddedDbDetail::File_& file, std::uint64_t fileId,
                            ryEmbeddedDbDetail::Record_& record)
    {
        return db.externalizeBlobValueToFile_(file, fileId, record);
    }
    static bool blobFileHasData(const RyEmbeddedDb& db, std::uint64_t fileId) { return db.blobFileHasData(fileId); }
    static const RyString& blobDir(const RyEmbeddedDb& db) { return db.blobDir_; }
    static std::uint64_t blobBytesWritten(const RyEmbeddedDb& db) { return db.statistics_.blobBytesWritten; }

    // One commit as the store's callers make it: the manifest written under
    // storeMutex, the notice published once it is released.
    static RyEmbeddedDbStatus writeManifest(RyEmbeddedDb& db, bool& durable)
    {
        ryEmbeddedDbDetail::ChangeNotice_ notice;
        RyEmbeddedDbStatus status;
        {
            // The inner scope releases storeMutex before the notice goes out. A failed write
            // publishes nothing and only returns its status.
            std::lock_guard<RyMutex> lock(db.storeMutex);
            status = db.writeManifest_(durable, notice);
        }
        if (status.ok())
            db.publishChangeNotification_(notice);
        return status;
    }
    static void publish(RyEmbeddedDb& db, const ryEmbeddedDbDetail::ChangeNotice_& notice)
    {
        db.publishChangeNotification_(notice);
    }
    static void setLastSequence(RyEmbeddedDb& db, std::uint64_t last, std::uint64_t durable)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.lastSequence = last;
        db.durableSequence = durable;
    }
    static std::uint64_t durableSequence(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.durableSequence;
    }
    static std::uint64_t lastSequence(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.lastSequence;
    }

    // A change sink as the open installs one (a test's own, on other names).
    static void installChangeSink(RyEmbeddedDb& db, std::unique_ptr<RyEmbeddedDbChangeSink> sink)
    {
        {
            // The sink is in place before notificationsAttached turns true, so whoever sees the
            // flag finds a sink installed. The inner scope ends the first lock, so publishMutex
            // and storeMutex are never held together here.
            std::lock_guard<RyMutex> lock(db.publishMutex);
            db.installedChangeSink = std::move(sink);
        }
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.notificationsAttached = true;
    }
    static bool hasChangeSink(RyEmbeddedDb& db)
    {
        // The sink is guarded by publishMutex, not storeMutex, matching installChangeSink.
        std::lock_guard<RyMutex> lock(db.publishMutex);
        return db.installedChangeSink != nullptr;
    }

    static void settleCommit(RyEmbeddedDb& db, bool durable)
    {
        // settleCommit_ runs with storeMutex held, so do not call this from a test that already
        // holds it.
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.settleCommit_(durable);
    }

    static const RyString& walDir(const RyEmbeddedDb& db) { return db.walDir_; }
    static void deleteObsoleteWalFiles(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.deleteObsoleteWalFiles_();
    }

    // The manager is a temporary bound to `db`, so what the reset does has to show in the store
    // itself. Tests can run dirtyState first and isReset afterwards.
    static void resetState(RyEmbeddedDb& db) { ryEmbeddedDbDetail::LifecycleManager_(db).resetState_(); }

    // What the open side leaves behind: accepting operations, opened, and
    // rootDir/"LOCK" held through the file layer.
    static bool markOpen(RyEmbeddedDb& db)
    {
        // Locks apiMutex and then storeMutex; a test that needs both must keep this order to avoid
        // a deadlock.
        std::lock_guard<RyMutex> api(db.apiMutex);
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // A non-zero result means the lock was not obtained. The function then returns before
        // either flag is set, so the store does not look open without its lock file.
        if (ryEmbeddedDbDetail::fileSystem().lockFile(
                ryEmbeddedDbDetail::joinDbPath(db.rootDir_, "LOCK").view(), db.lockFile) != 0)
            return false;
        db.acceptingOperations = true;
        db.opened = true;
        return true;
    }
    static void setAccepting(RyEmbeddedDb& db, bool accepting) { db.acceptingOperations = accepting; }
    // The flag is atomic, so it is read and set without a lock, unlike `opened` and `closing`.
    static bool isAccepting(const RyEmbeddedDb& db) { return db.acceptingOperations.load(); }
    static RyThreadPool& threadPool(RyEmbeddedDb& db) { return *db.threadPool; }
    static int pendingTasks(const RyEmbeddedDb& db)
    {
        // Running tasks count as well as waiting ones: two queued and one active give 3.
        return db.threadPool->queuedTaskCount() + db.threadPool->activeTaskCount();
    }
    static bool isOpened(RyEmbeddedDb& db)
    {
        // `opened` is read under apiMutex, one of the two locks markOpen holds when it sets the
        // flag.
        std::lock_guard<RyMutex> api(db.apiMutex);
        return db.opened;
    }
    static bool holdsLockFile(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.lockFile.valid();
    }
    static void setClosing(RyEmbeddedDb& db, bool closing)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.closing = closing;
    }
    static bool isClosing(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.closing;
    }
    static void setLastError(RyEmbeddedDb& db, RyEmbeddedDbStatus error)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.lastError = std::move(error);
    }
    static bool flagsAfterWriterStop(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // Reads the four flags under one lock so that they belong to the same moment.
        // writerStopped must be true, which tells a stopped writer from a store that was just
        // reset, where all four are false.
        return !db.writerRunning && !db.writerStopRequested && !db.flushRequested && db.writerStopped;
    }
    static bool flushRequested(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.flushRequested;
    }
    // False both before a writer was started and after it was joined. It takes no lock, so call it
    // from the thread that starts and stops the writer.
    static bool writerJoinable(const RyEmbeddedDb& db) { return db.writerThread.joinable(); }

    // A writer thread in place of the write side's: it waits on writerWake
    // and counts each return from the wait; a flush request advances
    // durableSequence to lastSequence, or, once told to, records `error` in
    // lastError instead. It ends when stopWriterThread_ asks.
    struct StandInWriter {
        // Atomic so that a test can poll it without storeMutex. Condition variables may wake
        // without a notification, so the count can exceed the number of notifications sent.
        std::atomic<int> wakes{0};
        // Behind storeMutex.
        std::optional<RyEmbeddedDbStatus> error;
        // Stays 0 until a flush has been served without an error.
        std::uint64_t flushedUpTo = 0;
    };
    static std::shared_ptr<StandInWriter> startStandInWriter(RyEmbeddedDb& db)
    {
        // Shared between the caller and the thread, so the counters can still be read after the
        // thread has ended.
        auto writer = std::make_shared<StandInWriter>();
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            // Set before the thread starts, so that the store already counts as having a writer
            // when this function returns.
            db.writerRunning = true;
            db.writerStopped = false;
        }
        // The thread refers to `db` directly, so the store must outlive it. No earlier writer may
        // still be joinable, since assigning to a joinable std::thread terminates the process.
        db.writerThread = std::thread([&db, writer] {
            ry::plat::onFrameworkThreadStart();
            std::unique_lock<RyMutex> lock(db.storeMutex);
            // The stop request is tested first on each round, so a flush requested together with a
            // stop is not served. If the request is already set when the thread starts, the loop
            // never runs.
            while (!db.writerStopRequested) {
                // Checked before waiting, so a request made before the thread first got the lock
                // is not missed.
                if (db.flushRequested) {
                    db.flushRequested = false;
                    // With lastSequence 7 and durableSequence 4, a normal flush sets
                    // durableSequence and flushedUpTo to 7. With an error set, both keep their
                    // values and only lastError changes.
                    if (writer->error)
                        db.lastError = *writer->error;
                    else
                        db.durableSequence = writer->flushedUpTo = db.lastSequence;
                    // Sent on both outcomes, because a thread waiting for the flush has to learn
                    // of an error as well as of progress. Waiters go on once this thread releases
                    // storeMutex.
                    db.stateChanged.notify_all();
                    // Goes back to the loop condition instead of waiting, so a stop requested in
                    // the meantime is seen without another wake.
                    continue;
                }
                // Releases storeMutex while asleep and holds it again on return, so the flags are
                // always tested under the lock.
                db.writerWake.wait(lock);
                ++writer->wakes;
            }
        });
        return writer;
    }
    static void setWriterError(RyEmbeddedDb& db, StandInWriter& writer, RyEmbeddedDbStatus error)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // Does not wake the writer: the error shows at the next flush request, and at each later
        // one, as the thread never clears it.
        writer.error = std::move(error);
    }
    static std::uint64_t flushedUpTo(RyEmbeddedDb& db, const StandInWriter& writer)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return writer.flushedUpTo;
    }

    static RyEmbeddedDbStatus flushPendingWritesDurably(RyEmbeddedDb& db, bool force)
    {
        return db.flushPendingWritesDurably_(force);
    }
    static void stopWriterThread(RyEmbeddedDb& db) { db.stopWriterThread_(); }
    static void failPendingWrites(RyEmbeddedDb& db) { ryEmbeddedDbDetail::LifecycleManager_(db).failPendingWrites_(); }
    static void lifecycleClose(RyEmbeddedDb& db) { ryEmbeddedDbDetail::LifecycleManager_(db).close(); }

    static std::shared_ptr<ryEmbeddedDbDetail::WriteRequest_> queueWrite(RyEmbeddedDb& db)
    {
        auto request = std::make_shared<ryEmbeddedDbDetail::WriteRequest_>();
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // Queues the request without notifying writerWake, so a sleeping writer is not woken by
        // it. The caller shares ownership and can inspect the request after it has left the queue.
        db.pendingWrites.push_back(request);
        // Raised under the same lock as the push, so the statistic and the queue length move
        // together. Compare queuedWriteRequests with pendingWriteCount to check that both are
        // brought down again.
        ++db.statistics_.queuedWriteRequests;
        return request;
    }
    static std::size_t pendingWriteCount(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.pendingWrites.size();
    }
    static std::uint64_t queuedWriteRequests(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.statistics_.queuedWriteRequests;
    }

    // Starts `task` on the store's pool as a scheduler would: with the close
    // generation of the moment. False when the pool refused it.
    static bool startBackgroundTask(RyEmbeddedDb& db, std::function<void(std::uint64_t generation)> task)
    {
        std::uint64_t generation = 0;
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            // Copied when the task is scheduled, not when it runs. If closeGeneration moves from 3
            // to 4 in between, the task still receives 3, which it can pass to
            // backgroundWorkMayCommit.
            generation = db.closeGeneration;
        }
        auto run = [task = std::move(task), generation] { task(generation); };
        // Called after storeMutex is released, so a task that starts at once can take the lock
        // without waiting for this function.
        return db.threadPool->tryStart(new RyCallableRunnable<decltype(run)>(std::move(run)));
    }
    // storeMutex held by the caller.
    static bool backgroundWorkMayCommit(const RyEmbeddedDb& db, std::uint64_t generation)
    {
        return db.backgroundWorkMayCommit_(generation);
    }
    static RyEmbeddedDbStatus writeManifestLocked(RyEmbeddedDb& db, bool& durable)
    {
        // Call with storeMutex held, as writeManifest does around the same step. The notice is
        // dropped on return, so no change is published, even when the write succeeds.
        ryEmbeddedDbDetail::ChangeNotice_ notice;
        return db.writeManifest_(durable, notice);
    }
    static std::uint64_t allocateFileId(RyEmbeddedDb& db) { return db.allocateFileId_(); }
    // What the read context keeps; 0 without one.
    static std::uint64_t readContextBytesHeld(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // The context is absent after a reset, hence the null check under the lock.
        return db.readContext ? db.readContext->bytesHeld() : 0;
    }
    static void removeTables(RyEmbeddedDb& db, const std::vector<ryEmbeddedDbDetail::TableMeta_>& tables)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        db.removeTables_(tables);
    }
    static void rebuildReadOrder(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // For tests that edit manifestState or openTables by hand and then need the read order to
        // follow, as commitTable does after adding a table.
        db.rebuildReadOrder_();
    }

    static RyEmbeddedDbStatus flushMemtable(RyEmbeddedDb& db, ryEmbeddedDbDetail::Memtable_& memtable,
                                            std::int32_t level)
    {
        // Takes no lock here, unlike the helpers around it, and works on the memtable the caller
        // passes in.
        return db.flushMemtable_(memtable, level);
    }
    static void flushAllSync(RyEmbeddedDb& db) { db.flushAllSync_(); }

    // Drops every memtable, as a killed process loses them, so that a close
    // afterwards leaves the writes in the WAL files alone. Call with every
    // write acknowledged.
    static void dropMemtables(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // A fresh memtable would lose the id of its WAL, so the id is saved and put back: a
        // memtable with walId 3 ends up empty but still at 3. The immutable ones are dropped
        // whole, ids included.
        const std::uint64_t walId = db.activeMemtable.walId;
        db.activeMemtable = ryEmbeddedDbDetail::Memtable_{};
        db.activeMemtable.walId = walId;
        db.immutableMemtables.clear();
    }
    static std::size_t immutableCount(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.immutableMemtables.size();
    }
    static std::uint64_t activeWalId(RyEmbeddedDb& db)
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // This is the id recorded in manifestState, which is a separate field from the walId of
        // the active memtable.
        return db.manifestState.activeWalId;
    }

    static bool decodeBlock(const ryEmbeddedDbDetail::TableHandle_& handle,
                            const ryEmbeddedDbDetail::SparseIndexEntry_& block,
                            std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        // Decodes the one block named by a sparse index entry, so a test can examine blocks singly
        // instead of through readAllEntries.
        return handle.decodeBlock_(block, entries);
    }
};
