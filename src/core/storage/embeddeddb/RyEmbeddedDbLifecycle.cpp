/*
 * Shuts a store down in stages, then puts its in-memory state back to empty, and deletes
 * write-ahead logs that no memtable needs. Closing first refuses new operations and marks the
 * store under storeMutex, then drains the writer and the pool, and only then drops the log, the
 * file lock and the state. Each stage relies on the one before it having ended, so the order
 * matters. The log cleanup works out the oldest id still needed and unlinks the numbered files
 * below it.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadView.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWriteRequest.h"

#include "core/base/RyLogStream.h"
#include "core/runtime/RyThreadPool.h"

#include <atomic>
#include <mutex>

namespace ryEmbeddedDbDetail {

namespace {

constexpr std::int64_t kCloseWaitStepMs = 15000;
std::atomic<std::int64_t> closeWaitStep{kCloseWaitStepMs};

}  // namespace

void TEST_setCloseWaitStepMs(std::int64_t milliseconds) noexcept
{
    // Zero or a negative value restores the default step.
    closeWaitStep.store(milliseconds > 0 ? milliseconds : kCloseWaitStepMs);
}

std::int64_t closeWaitStepMs() noexcept
{
    return closeWaitStep.load();
}

// Returns nothing: a failed flush is logged and the close goes on, so the lock is still released
// and the state still reset.
void LifecycleManager_::close()
{
    const bool wasAccepting = db_.acceptingOperations.exchange(false);
    bool holdsLock = false;
    {
        std::lock_guard<RyMutex> lock(db_.storeMutex);
        holdsLock = db_.lockFile.valid();
        // Stays set until the reset, which comes only once the pool is idle:
        // a task past the wait step must still find the store closing, never
        // reset with empty folder paths.
        db_.closing = true;
        // resetState_ leaves this count alone, so a generation taken before this close stays
        // different from the current one after it.
        ++db_.closeGeneration;
    }
    const bool wasOpen = wasAccepting || holdsLock;
    if (wasOpen && !db_.options_.readOnly && holdsLock) {
        const RyEmbeddedDbStatus flushed = db_.flushPendingWritesDurably_(true);
        if (!flushed.ok()) {
            RY_LOG_ERROR(kLogCategory) << flushed.message;
        }
        db_.stopWriterThread_();
        // Comes after the writer is stopped, so what is still queued has no writer left to take
        // it.
        failPendingWrites_();
        // A background flush under way commits its memtable first, so the
        // final flush never writes the same memtable twice.
        waitForBackgroundWork_();
        db_.flushAllSync_();
    }
    // A read-only store, or one without the lock, skipped the branch above and waits only here.
    // resetState_ must not run while a task still uses the tables or paths.
    waitForBackgroundWork_();
    if (wasOpen) {
        db_.releaseChangeNotifications_();
        std::lock_guard<RyMutex> lock(db_.storeMutex);
        db_.walFile.reset();
        db_.walPath = RyString();
        db_.walBytes = 0;
        db_.walHeaderWritten = false;
        db_.walNeedsSync = false;
        releaseFileLock(db_.lockFile);
    }
    resetState_();
}

// With the default step, a task that runs 40 seconds logs a warning at about 15 and 30 seconds,
// and the third round returns when it ends.
void LifecycleManager_::waitForBackgroundWork_()
{
    RyThreadPool& pool = *db_.threadPool;
    for (;;) {
        const std::int64_t deadline = RyThreadPool::nowMs() + closeWaitStepMs();
        if (pool.waitForDone(false, deadline))
            return;
        // The pool refuses to wait on one of its own workers; waiting longer
        // would only spin.
        if (RyThreadPool::nowMs() < deadline)
            return;
        RY_LOG_WARNING(kLogCategory) << "embedded database close is waiting for background work";
    }
}

void LifecycleManager_::failPendingWrites_()
{
    std::deque<std::shared_ptr<WriteRequest_>> taken;
    {
        std::lock_guard<RyMutex> lock(db_.storeMutex);
        // Taken in one swap under the lock, so the requests are completed below without holding
        // storeMutex.
        taken.swap(db_.pendingWrites);
        db_.statistics_.queuedWriteRequests = 0;
    }
    // A durable flush that found the writer stopped waits for the queue to
    // empty; without this wake it would wait for ever.
    db_.stateChanged.notify_all();
    for (const std::shared_ptr<WriteRequest_>& request : taken)
        if (request)
            request->complete(RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing")));
}

// Runs under one hold of storeMutex, so a thread that takes the mutex sees either the closing
// store or the fully reset one.
void LifecycleManager_::resetState_()
{
    std::lock_guard<RyMutex> lock(db_.storeMutex);
    db_.manifestState = ManifestState_{};
    db_.activeMemtable = Memtable_{};
    db_.immutableMemtables.clear();
    db_.openTables.clear();
    db_.primaryReadOrder.clear();
    db_.indexReadOrder.clear();
    db_.readContext.reset();
    db_.pendingWrites.clear();
    db_.writerRunning = false;
    db_.writerStopRequested = false;
    db_.writerStopped = false;
    db_.flushRequested = false;
    db_.freezeRequests = 0;
    db_.freezesServed = 0;
    db_.groupInProgress = false;
    db_.flushScheduled = false;
    db_.compactionScheduled = false;
    db_.blobGcScheduled = false;
    db_.flushRefusalLogged = false;
    db_.writerStalledAtLevel0 = false;
    db_.compactionRefusalLogged = false;
    db_.compactionFailureLogged = RyString();
    db_.blobGcRefusalLogged = false;
    db_.blobGcFailureLogged = RyString();
    db_.closing = false;
    db_.lastSequence = 0;
    db_.durableSequence = 0;
    db_.nextSequence = 1;
    db_.maxPrimaryLastKey = RyByteArray();
    db_.groupBuffer = RyByteArray();
    db_.readView.reset();
    db_.blobFiles.reset();
    db_.lastError = RyEmbeddedDbStatus::success();
    db_.statistics_ = RyEmbeddedDbStatistics{};
    db_.notificationsAttached = false;
    db_.rootDir_ = RyString();
    db_.walDir_ = RyString();
    db_.tablesDir_ = RyString();
    db_.blobDir_ = RyString();
    db_.tempDir_ = RyString();
}

}  // namespace ryEmbeddedDbDetail

std::uint64_t RyEmbeddedDb::oldestNeededWalId_() const
{
    // With no active log the answer is at most 1, and as only ids above 0 are deleted, no file
    // goes.
    std::uint64_t oldest = manifestState.activeWalId == 0 ? 1 : manifestState.activeWalId;
    if (activeMemtable.walId != 0 && activeMemtable.walId < oldest)
        oldest = activeMemtable.walId;
    // A frozen memtable still needs its log: with active log 7 and frozen memtables on 5 and 6,
    // the result is 5, and logs 1 to 4 may go.
    for (const ryEmbeddedDbDetail::Memtable_& memtable : immutableMemtables)
        if (memtable.walId != 0 && memtable.walId < oldest)
            oldest = memtable.walId;
    return oldest;
}

// The level-1 merge calls this with storeMutex held and only after a durable manifest write. The
// new replay start is set in memory here, not written out.
void RyEmbeddedDb::deleteObsoleteWalFiles_()
{
    const std::uint64_t oldest = oldestNeededWalId_();
    manifestState.replayFromWalId = oldest;
    const RyString prefix("WAL-");
    const RyString suffix(".log");
    for (const RyString& path : ryEmbeddedDbDetail::listFilesWithAffixes(walDir_, prefix, suffix)) {
        // Only names the store writes: a copy such as "WAL-3 (copy).log"
        // parses as 0 and stays.
        const std::int64_t id =
            ryEmbeddedDbDetail::parseFileNumber(ryEmbeddedDbDetail::fileNameOfPath(path), prefix, suffix);
        // The sign is tested before the cast, as a negative id would turn into a huge unsigned
        // one. A file that fails to unlink is listed again by the next call.
        if (id > 0 && static_cast<std::uint64_t>(id) < oldest &&
            ryEmbeddedDbDetail::fileSystem().unlink(path.view()) == 0)
            ryEmbeddedDbDetail::reachStep("file.deleted", path);
    }
}
