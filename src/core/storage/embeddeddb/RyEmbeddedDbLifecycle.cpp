#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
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
