// The write side: requests queued for the one writer thread, which commits
// them in groups to the WAL and then applies them to the active memtable.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/platform/thread/ThreadControl.h"
#include "core/runtime/RyThreadPool.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCompactionWorker.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWriteRequest.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <utility>

using namespace ryEmbeddedDbDetail;
using Operation = RyEmbeddedDbBatch::Operation;

namespace {

constexpr std::uint64_t kMaxKeyBytes = 65536;
// A value this long could not carry its record's other fields in one WAL
// record or blob reference.
constexpr std::uint64_t kMaxValueBytes = (1ull << 32) - (1ull << 17);
constexpr std::uint64_t kMaxRecordBytes = 0xFFFFFFFFull;
// One group's WAL bytes; a larger request still goes alone.
constexpr std::uint64_t kGroupBytes = 4ull * 1024 * 1024;
// The memtable's estimate per record and per index mark, beside the bytes.
constexpr std::uint64_t kEntryOverhead = 64;
// Smaller memtables would freeze and flush every few writes.
constexpr std::uint64_t kMinFreezeBytes = 65536;

RyEmbeddedDbStatus refusal(const char* text)
{
    return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kInvalidArgument, RyString(text));
}

RyEmbeddedDbStatus checkSizes(const std::vector<Operation>& operations)
{
    for (const Operation& operation : operations) {
        if (operation.key.size() > kMaxKeyBytes)
            return refusal("key too large");
        if (operation.value.size() >= kMaxValueBytes)
            return refusal("value too large");
        for (const auto& [name, keys] : operation.indexKeys)
            for (const RyByteArray& key : keys)
                if (key.size() > kMaxKeyBytes)
                    return refusal("index key too large");
    }
    if (walPayloadBytes(operations) > kMaxRecordBytes - kWalRecordHeaderBytes)
        return refusal("batch too large");
    return RyEmbeddedDbStatus::success();
}

}  // namespace

RyEmbeddedDbStatus RyEmbeddedDb::put(RyByteArray key, RyByteArray value, RyEmbeddedDbBatch::IndexKeys indexKeys,
                                     bool sync)
{
    // Each thread keeps the list of its last put, so a put allocates no list
    // of its own. It is taken out while in use, so a put reached again on
    // this thread before this one returns finds none and makes its own.
    thread_local std::vector<Operation> spare;
    std::vector<Operation> operations = std::move(spare);
    operations.clear();
    operations.push_back(Operation{Operation::Type::Put, std::move(key), std::move(value), std::move(indexKeys)});
    const RyEmbeddedDbStatus status = submitWrite_(operations, sync);
    operations.clear();
    spare = std::move(operations);
    return status;
}

RyEmbeddedDbStatus RyEmbeddedDb::remove(const RyByteArray& key, bool sync)
{
    std::vector<Operation> operations;
    operations.push_back(Operation{Operation::Type::Remove, key, RyByteArray(), {}});
    return submitWrite_(operations, sync);
}

RyEmbeddedDbStatus RyEmbeddedDb::write(const RyEmbeddedDbBatch& batch, bool sync)
{
    if (batch.isEmpty() && acceptingOperations.load())
        return RyEmbeddedDbStatus::success();
    std::vector<Operation> operations = batch.operations();
    return submitWrite_(operations, sync);
}

RyEmbeddedDbStatus RyEmbeddedDb::flushDurably()
{
    return flushPendingWritesDurably_(false);
}

RyEmbeddedDbStatus RyEmbeddedDb::flush()
{
    if (!acceptingOperations.load())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is not open"));
    if (options_.readOnly)
        return RyEmbeddedDbStatus::success();
    std::unique_lock<RyMutex> lock(storeMutex);
    const auto closed = [&] { return closing || writerStopped || writerStopRequested; };
    if (closed())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
    const std::uint64_t ticket = ++freezeRequests;
    writerWake.notify_one();
    // The freeze happens on the writer thread, between groups, so it never
    // cuts a group's memtable changes in two.
    waitForState_(lock, [&] { return freezesServed >= ticket || closed() || !lastError.ok(); });
    waitForState_(lock, [&] { return immutableMemtables.empty() || closed() || !lastError.ok(); });
    if (!lastError.ok())
        return lastError;
    if (freezesServed < ticket || !immutableMemtables.empty())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
    return RyEmbeddedDbStatus::success();
}

bool RyEmbeddedDb::waitForBackgroundWork(int timeoutMs)
{
    return threadPool->waitForDone(timeoutMs);
}

RyEmbeddedDbStatistics RyEmbeddedDb::statistics() const
{
    std::lock_guard<RyMutex> lock(storeMutex);
    return statistics_;
}

RyEmbeddedDbStatus RyEmbeddedDb::submitWrite_(std::vector<Operation>& operations, bool sync)
{
    if (!acceptingOperations.load())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is not open"));
    if (options_.readOnly)
        return refusal("database is read-only");
    RyEmbeddedDbStatus sizes = checkSizes(operations);
    if (!sizes.ok())
        return sizes;
    if (operations.empty())
        return RyEmbeddedDbStatus::success();
    sync = sync || options_.syncWrites;
    // Made only for a write that has to queue, and outside storeMutex: a
    // caller that commits its own group needs no request to wait on.
    std::shared_ptr<WriteRequest_> request;
    for (;;) {
        std::unique_lock<RyMutex> lock(storeMutex);
        // Close clears acceptingOperations before it takes storeMutex, so a
        // request queued here is queued before close fails the queue: it is
        // either written or answered, never left waiting in a closed store.
        if (closing || !acceptingOperations.load())
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kNotOpen, RyString("database is closing"));
        if (!lastError.ok())
            return lastError;
        // Nobody ahead and the writer idle: the caller commits its own group
        // under the same lock and order the writer thread would, which saves
        // two thread hand-offs per write. Anything that needs the writer's
        // judgement (a stall, a flush or freeze request, a stop) leaves the
        // write to the queue.
        const std::size_t immutableLimit = std::max<std::size_t>(1, options_.maxImmutableMemtables);
        if (pendingWrites.empty() && !groupInProgress && writerRunning && !writerStopRequested && !flushRequested &&
            freezesServed == freezeRequests && immutableMemtables.size() < immutableLimit &&
            levelZeroPrimaryTables_() < std::max<std::uint64_t>(4, options_.level0StallTables)) {
            groupInProgress = true;
            std::vector<Operation>* const own = request ? &request->operations : &operations;
            RyEmbeddedDbStatus status = commitGroup_(lock, std::span(&own, 1), sync);
            if (status.ok() && lastError.ok() &&
                activeMemtable.approximateBytes >= std::max(options_.memtableBytes, kMinFreezeBytes))
                freezeActiveMemtable_(lock);
            groupInProgress = false;
            notifyStateWaiters_();
            if (!pendingWrites.empty() || flushRequested || freezesServed < freezeRequests || writerStopRequested)
                writerWake.notify_one();
            return status;
        }
        if (request) {
            pendingWrites.push_back(request);
            ++statistics_.queuedWriteRequests;
            break;
        }
        lock.unlock();
        request = std::make_shared<WriteRequest_>();
        request->operations = std::move(operations);
        request->sync = sync;
    }
    writerWake.notify_one();
    // Only once storeMutex is released: the writer completes requests in the
    // same order.
    std::unique_lock<RyMutex> wait(request->mutex);
    request->completed.wait(wait, [&] { return request->done; });
    return request->status;
}

RyEmbeddedDbStatus RyEmbeddedDb::commitGroup_(std::unique_lock<RyMutex>& lock,
                                             std::span<std::vector<Operation>* const> group, bool needSync)
{
    RyEmbeddedDbStatus status = lastError;
    if (status.ok() && (!group.empty() || walNeedsSync)) {
        // The requests take consecutive sequences in group order; each one's
        // first is counted again from here where it is needed.
        const std::uint64_t groupFirst = nextSequence;
        for (const std::vector<Operation>* operations : group)
            nextSequence += operations->size();
        if (!group.empty())
            lastSequence = nextSequence - 1;
        const std::uint64_t groupLast = lastSequence;
        RyByteArray buffer = std::move(groupBuffer);
        buffer.resize(0);
        lock.unlock();
        std::uint64_t first = groupFirst;
        for (const std::vector<Operation>* operations : group) {
            appendWalRecord(buffer, first, *operations);
            first += operations->size();
        }
        RyString error;
        bool written = buffer.isEmpty() || walFile->append(buffer, &error);
        if (written && needSync)
            written = walFile->sync(&error);
        lock.lock();
        groupBuffer = std::move(buffer);
        if (!written) {
            // No retry: the file may end in part of this group, which a
            // replay drops as a torn tail.
            lastError = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
            status = lastError;
            ++statistics_.backgroundErrors;
        } else {
            walBytes = walFile->bytes();
            statistics_.walSyncs += needSync ? 1 : 0;
            statistics_.walBytesWritten += groupBuffer.size();
            statistics_.writeGroups += group.empty() ? 0 : 1;
            statistics_.writesCompleted += group.size();
            walNeedsSync = !needSync && (walNeedsSync || !group.empty());
            std::uint64_t sequence = groupFirst;
            for (std::vector<Operation>* operations : group)
                for (RyEmbeddedDbBatch::Operation& operation : *operations)
                    applyOperation_(sequence++, operation);
            if (needSync)
                durableSequence = groupLast;
        }
    } else if (status.ok()) {
        // Nothing unsynced: whatever was assigned is durable already.
        durableSequence = lastSequence;
    }
    return status;
}

void RyEmbeddedDb::writerLoop_()
{
    ry::plat::onFrameworkThreadStart();
    std::unique_lock<RyMutex> lock(storeMutex);
    for (;;) {
        writerWake.wait(lock, [&] {
            return writerStopRequested ||
                   (!groupInProgress &&
                    (flushRequested || !pendingWrites.empty() || freezesServed < freezeRequests));
        });
        // What is still queued is failed by close.
        if (writerStopRequested)
            break;
        // A flush() call: every write it must see was applied before it was
        // acknowledged, so the active memtable holds them all now.
        if (freezesServed < freezeRequests) {
            const std::uint64_t served = freezeRequests;
            if (lastError.ok() && (!activeMemtable.records.empty() || !activeMemtable.indexes.empty()))
                freezeActiveMemtable_(lock);
            freezesServed = served;
            stateChanged.notify_all();
            continue;
        }
        // Too many frozen memtables wait for their flush: writes wait with
        // them rather than grow memory without bound. A failed flush or WAL
        // ends the wait; the group then fails with that status. A durable
        // flush request is served meanwhile with no group (close makes the
        // WAL durable before it stops the writer, and a stall may outlast
        // the background work close stops).
        const std::size_t immutableLimit = std::max<std::size_t>(1, options_.maxImmutableMemtables);
        const bool memtableStall =
            !pendingWrites.empty() && lastError.ok() && immutableMemtables.size() >= immutableLimit;
        if (memtableStall && !flushRequested) {
            ++statistics_.memtableStalls;
            const auto stallStart = std::chrono::steady_clock::now();
            scheduleFlush_();
            if (!flushScheduled) {
                // The pool refused the flush (or close stopped scheduling),
                // and no commit is coming to retry it while every write
                // waits here: the writer flushes the oldest memtable itself.
                flushScheduled = true;
                lock.unlock();
                runBackgroundFlush_();
                lock.lock();
            } else {
                waitForState_(lock, [&] {
                    return writerStopRequested || flushRequested || !lastError.ok() ||
                           immutableMemtables.size() < immutableLimit;
                });
            }
            statistics_.stallMicros += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - stallStart)
                    .count());
            continue;
        }
        // Level 0 is as deep as reads can bear: the compaction is behind.
        // Its failure while writes wait here goes to lastError, so they fail
        // instead of waiting for ever.
        const std::uint64_t level0Limit = std::max<std::uint64_t>(4, options_.level0StallTables);
        const bool level0Stall = !pendingWrites.empty() && lastError.ok() && levelZeroPrimaryTables_() >= level0Limit;
        if (level0Stall && !flushRequested) {
            ++statistics_.level0Stalls;
            const auto stallStart = std::chrono::steady_clock::now();
            writerStalledAtLevel0 = true;
            // A refused task runs here: waiting for it would be for ever.
            CompactionManager_(*this).maybeScheduleL0Compaction(&lock);
            waitForState_(lock, [&] {
                return writerStopRequested || flushRequested || !lastError.ok() ||
                       levelZeroPrimaryTables_() < level0Limit;
            });
            writerStalledAtLevel0 = false;
            statistics_.stallMicros += static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - stallStart)
                    .count());
            continue;
        }
        const bool stalled = memtableStall || level0Stall;
        std::vector<std::shared_ptr<WriteRequest_>> group;
        std::vector<std::vector<Operation>*> groupOperations;
        std::uint64_t groupBytes = 0;
        bool needSync = flushRequested;
        while (!stalled && !pendingWrites.empty()) {
            const std::shared_ptr<WriteRequest_>& next = pendingWrites.front();
            const std::uint64_t bytes = kWalRecordHeaderBytes + walPayloadBytes(next->operations);
            if (!group.empty() && groupBytes + bytes > kGroupBytes)
                break;
            groupBytes += bytes;
            needSync = needSync || next->sync;
            group.push_back(next);
            groupOperations.push_back(&next->operations);
            pendingWrites.pop_front();
            --statistics_.queuedWriteRequests;
        }
        flushRequested = false;
        groupInProgress = true;
        const RyEmbeddedDbStatus status = commitGroup_(lock, groupOperations, needSync);
        groupInProgress = false;
        notifyStateWaiters_();
        if (group.empty())
            continue;
        lock.unlock();
        for (const auto& request : group)
            request->complete(status);
        lock.lock();
        if (status.ok() && lastError.ok() && !writerStopRequested && !groupInProgress &&
            activeMemtable.approximateBytes >= std::max(options_.memtableBytes, kMinFreezeBytes)) {
            groupInProgress = true;
            freezeActiveMemtable_(lock);
            groupInProgress = false;
        }
    }
}

void RyEmbeddedDb::applyOperation_(std::uint64_t sequence, Operation& operation)
{
    // Index keys can exist only where some were written: a store that never
    // used indexes looks the key up once, in the active memtable, and never
    // reads before it writes.
    const bool indexesInUse = !operation.indexKeys.empty() || !indexReadOrder.empty() ||
                              !activeMemtable.indexes.empty() ||
                              std::any_of(immutableMemtables.begin(), immutableMemtables.end(),
                                          [](const Memtable_& memtable) { return !memtable.indexes.empty(); });
    // The key's node in the active memtable, made here when it is new: one
    // hash finds and inserts, and the key moves in without a copy. Nothing
    // below fails, so a new node always receives its record.
    const auto [current, inserted] = activeMemtable.records.try_emplace(std::move(operation.key));
    const RyByteArray& key = current->first;
    if (inserted)
        activeMemtable.keyAdded(*current);
    // The key's index keys before this write, from the newest memtable that
    // holds it.
    const RyEmbeddedDbBatch::IndexKeys* previous = nullptr;
    if (!inserted) {
        previous = &current->second.indexKeys;
    } else if (indexesInUse) {
        for (auto memtable = immutableMemtables.rbegin(); memtable != immutableMemtables.rend(); ++memtable) {
            const auto found = memtable->records.find(key);
            if (found != memtable->records.end()) {
                previous = &found->second.indexKeys;
                break;
            }
        }
    }
    // Not in a memtable: the newest table version.
    RyEmbeddedDbBatch::IndexKeys fromTable;
    if (!previous && indexesInUse) {
        for (const auto& table : primaryReadOrder) {
            TableEntry_ entry;
            bool found = false;
            if (!table->findEntry(key, entry, found) || !found)
                continue;
            Record_ record;
            if (entry.type != 1 && Record_::decodeValue(entry.value, record)) {
                fromTable = std::move(record.indexKeys);
                previous = &fromTable;
            }
            break;
        }
    }
    const bool put = operation.type == Operation::Type::Put;
    std::uint64_t bytes = key.size() + operation.value.size() + kEntryOverhead;
    auto mark = [&](const RyString& name, const RyByteArray& indexKey, bool deleted) {
        const auto [node, added] = activeMemtable.indexes[name].insert_or_assign(indexKey, IndexMark_{deleted, sequence});
        if (added)
            activeMemtable.indexKeyAdded(name, *node);
        activeMemtable.indexKeysStale.erase(name);
        bytes += indexKey.size() + kEntryOverhead;
    };
    if (previous && !previous->empty()) {
        // Copied first: the record holding them is replaced below.
        const RyEmbeddedDbBatch::IndexKeys old = *previous;
        for (const auto& [name, keys] : old) {
            const auto kept = put ? operation.indexKeys.find(name) : operation.indexKeys.end();
            for (const RyByteArray& key : keys) {
                const bool stays = kept != operation.indexKeys.end() &&
                                   std::find(kept->second.begin(), kept->second.end(), key) != kept->second.end();
                if (!stays)
                    mark(name, key, true);
            }
        }
    }
    if (put)
        for (const auto& [name, keys] : operation.indexKeys)
            for (const RyByteArray& key : keys)
                mark(name, key, false);
    // The operation is spent once applied: its key and value move into the
    // memtable rather than being copied there.
    Record_ record;
    record.sequence = sequence;
    record.deleted = !put;
    if (put) {
        record.value = std::move(operation.value);
        record.indexKeys = std::move(operation.indexKeys);
    }
    // Marks went into the index maps only, so `current` still holds.
    current->second = std::move(record);
    activeMemtable.sortedKeysStale = true;
    if (activeMemtable.minSequence == 0 || sequence < activeMemtable.minSequence)
        activeMemtable.minSequence = sequence;
    activeMemtable.maxSequence = std::max(activeMemtable.maxSequence, sequence);
    activeMemtable.approximateBytes += bytes;
}

std::uint64_t RyEmbeddedDb::levelZeroPrimaryTables_() const
{
    return static_cast<std::uint64_t>(std::count_if(manifestState.tables.begin(), manifestState.tables.end(),
                                                    [](const TableMeta_& meta) { return meta.level == 0 && meta.kind == 1; }));
}
