#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <mutex>

namespace ryEmbeddedDbDetail {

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
    db_.flushScheduled = false;
    db_.compactionScheduled = false;
    db_.blobGcScheduled = false;
    db_.closing = false;
    db_.lastSequence = 0;
    db_.durableSequence = 0;
    db_.nextSequence = 1;
    db_.maxPrimaryLastKey = RyByteArray();
    db_.groupBuffer = RyByteArray();
    db_.readView.reset();
    db_.lastError = RyEmbeddedDbStatus::success();
    db_.statistics = Statistics_{};
    db_.notificationsAttached = false;
    db_.rootDir_ = RyString();
    db_.walDir_ = RyString();
    db_.tablesDir_ = RyString();
    db_.blobDir_ = RyString();
    db_.tempDir_ = RyString();
}

}  // namespace ryEmbeddedDbDetail

void RyEmbeddedDb::deleteObsoleteWalFiles_()
{
    std::uint64_t oldest = manifestState.activeWalId == 0 ? 1 : manifestState.activeWalId;
    if (activeMemtable.walId != 0 && activeMemtable.walId < oldest)
        oldest = activeMemtable.walId;
    for (const ryEmbeddedDbDetail::Memtable_& memtable : immutableMemtables)
        if (memtable.walId != 0 && memtable.walId < oldest)
            oldest = memtable.walId;
    manifestState.replayFromWalId = oldest;
    const RyString prefix("WAL-");
    const RyString suffix(".log");
    for (const RyString& path : ryEmbeddedDbDetail::listFilesWithAffixes(walDir_, prefix, suffix)) {
        // Only names the store writes: a copy such as "WAL-3 (copy).log"
        // parses as 0 and stays.
        const std::int64_t id =
            ryEmbeddedDbDetail::parseFileNumber(ryEmbeddedDbDetail::fileNameOfPath(path), prefix, suffix);
        if (id > 0 && static_cast<std::uint64_t>(id) < oldest)
            (void)ryEmbeddedDbDetail::fileSystem().unlink(path.view());
    }
}
