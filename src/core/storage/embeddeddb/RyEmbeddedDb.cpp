#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/runtime/RyThreadPool.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbLifecycle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbReadView.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWriteRequest.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace {

// Compaction, blob collection and the background flush.
constexpr int kPoolThreads = 3;

}  // namespace

// The open side fills the options and the directory paths; until then a
// store object writes nothing.
RyEmbeddedDb::RyEmbeddedDb() : threadPool(std::make_unique<RyThreadPool>())
{
    threadPool->setMaxThreadCount(kPoolThreads);
}

RyEmbeddedDb::~RyEmbeddedDb()
{
    close();
    // A store that never went through the public open may still have a
    // writer thread or tasks (the tests set stores up by hand); neither may
    // outlive the fields it uses.
    stopWriterThread_();
    (void)threadPool->waitForDone(-1);
    releaseChangeNotifications_();
}

void RyEmbeddedDb::close()
{
    std::lock_guard<RyMutex> lock(apiMutex);
    if (!opened)
        return;
    ryEmbeddedDbDetail::LifecycleManager_(*this).close();
    opened = false;
}

RyEmbeddedDbStatus RyEmbeddedDb::flushPendingWritesDurably_(bool force)
{
    if (!force && !acceptingOperations.load())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is not open"));
    if (options_.readOnly)
        return RyEmbeddedDbStatus::success();
    std::unique_lock<RyMutex> lock(storeMutex);
    if (!force && closing)
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
    if (!lastError.ok())
        return lastError;
    const std::uint64_t target = lastSequence;
    if (durableSequence >= target && pendingWrites.empty())
        return RyEmbeddedDbStatus::success();
    flushRequested = true;
    lock.unlock();
    writerWake.notify_one();
    // A writer held at a stall waits on stateChanged.
    stateChanged.notify_all();
    lock.lock();
    for (;;) {
        if (!lastError.ok())
            return lastError;
        if (durableSequence >= target)
            return RyEmbeddedDbStatus::success();
        if (writerStopped && pendingWrites.empty())
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError,
                                               RyString("failed to durably flush pending writes"));
        waitForState_(lock);
    }
}

void RyEmbeddedDb::stopWriterThread_()
{
    {
        std::lock_guard<RyMutex> lock(storeMutex);
        if (!writerRunning && !writerThread.joinable()) {
            writerStopRequested = false;
            flushRequested = false;
            writerStopped = true;
            return;
        }
        writerStopRequested = true;
    }
    writerWake.notify_all();
    // A writer held at the memtable stall waits on stateChanged.
    stateChanged.notify_all();
    // The thread object is the owner's alone (open and close), so it is
    // joined without storeMutex, which the writer needs to finish.
    if (writerThread.joinable() && writerThread.get_id() != std::this_thread::get_id()) {
        writerThread.join();
        writerThread = std::thread();
    }
    {
        // A caller committing its own group finishes it first: nothing may
        // touch the WAL or the memtables behind close's back.
        std::unique_lock<RyMutex> lock(storeMutex);
        waitForState_(lock, [&] { return !groupInProgress; });
        writerRunning = false;
        writerStopRequested = false;
        flushRequested = false;
        writerStopped = true;
    }
    stateChanged.notify_all();
}

void RyEmbeddedDb::releaseChangeNotifications_()
{
    std::unique_ptr<RyEmbeddedDbChangeSink> sink;
    {
        std::lock_guard<RyMutex> lock(publishMutex);
        sink = std::move(installedChangeSink);
        lastPublishedManifestId = 0;
    }
    // Freed outside the lock: nobody announces through a sink taken out.
    sink.reset();
    std::lock_guard<RyMutex> lock(storeMutex);
    notificationsAttached = false;
}

bool RyEmbeddedDb::backgroundWorkMayCommit_(std::uint64_t generation) const
{
    return !closing && generation == closeGeneration;
}

std::uint64_t RyEmbeddedDb::allocateFileId_()
{
    std::lock_guard<RyMutex> lock(storeMutex);
    return manifestState.nextTableId++;
}

void RyEmbeddedDb::removeTables_(const std::vector<ryEmbeddedDbDetail::TableMeta_>& tables)
{
    auto& committed = manifestState.tables;
    for (const ryEmbeddedDbDetail::TableMeta_& table : tables) {
        const auto found = std::find_if(committed.begin(), committed.end(),
                                        [&](const auto& meta) { return meta.fileName == table.fileName; });
        if (found != committed.end())
            committed.erase(found);
        openTables.erase(table.fileName);
    }
    rebuildReadOrder_();
}

void RyEmbeddedDb::rebuildReadOrder_()
{
    primaryReadOrder.clear();
    indexReadOrder.clear();
    std::vector<const ryEmbeddedDbDetail::TableMeta_*> order;
    order.reserve(manifestState.tables.size());
    for (const auto& meta : manifestState.tables)
        order.push_back(&meta);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        if (a->level != b->level)
            return a->level < b->level;
        return a->fileId > b->fileId;
    });
    for (const auto* meta : order) {
        const auto handle = openTables.find(meta->fileName);
        if (handle == openTables.end() || !handle->second)
            continue;
        if (meta->kind == 1) {
            primaryReadOrder.push_back(handle->second);
            const RyByteArray& lastKey = handle->second->lastKey();
            if (!lastKey.isEmpty() && (maxPrimaryLastKey.isEmpty() || maxPrimaryLastKey < lastKey))
                maxPrimaryLastKey = lastKey;
        } else if (meta->kind == 2) {
            indexReadOrder[meta->indexName].push_back(handle->second);
        }
    }
    if (!blobFiles)
        blobFiles = std::make_shared<ryEmbeddedDbDetail::RetiredBlobFiles_>();
    auto view = std::make_shared<ryEmbeddedDbDetail::ReadView_>();
    view->primaryReadOrder = primaryReadOrder;
    view->indexReadOrder = indexReadOrder;
    view->blobDir = blobDir_;
    view->blobFiles = blobFiles;
    readView = std::move(view);
}
