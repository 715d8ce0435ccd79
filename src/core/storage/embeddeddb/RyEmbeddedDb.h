// The framework's embedded log-structured key-value store: its result type,
// its options and the store object.
//
// Every store operation answers a RyEmbeddedDbStatus: code 0 and an empty
// message on success, otherwise one of the codes below with a fixed text.
// File-layer failures (code 6) read "<fixed text>: <system error number>".
//
// Threads: open and close on the owner's thread; put, remove, write, get,
// the scans, flushDurably and statistics from any thread at once. Writes go
// through one writer thread per open store, which commits them in groups to
// the write-ahead log; background work runs on the store's own pool of at
// most 3 threads. The store owns everything it hands out by value; a scan's
// visitor runs on the caller's thread with no store lock held. Design,
// files and guarantees: docs/embedded-store.md.
//
// The options and the five directory paths are set by open and never
// changed while the store is in use. writeTable_ reads only those paths and
// takes no lock, so flush, compaction and blob collection may write tables
// from their own threads at once (file ids keep their names apart).
#pragma once

#include "core/base/RyMutex.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBatch.h"
#include "core/storage/embeddeddb/RyEmbeddedDbChangeSink.h"
#include "core/storage/embeddeddb/RyEmbeddedDbMemtable.h"
#include "core/storage/embeddeddb/RyEmbeddedDbStatistics.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

class RyThreadPool;

class RyEmbeddedDbTestAccess;

// Result of every store operation. Codes and the texts that carry them:
//  0 success (empty message);
//  4 invalid argument: "cannot write empty table", "table entry too large",
//    "table entries not in ascending key order", "database is already open",
//    "database directory is empty", "database is read-only", "key too
//    large", "index key too large", "value too large", "batch too large";
//  5 "database is not open", "database is closing";
//  6 I/O failure: the file layer's texts, "failed to durably flush pending
//    writes", "failed to create directory: <path>", "database is locked:
//    <path>", "cannot lock <path>: <reason>", "cannot open tables/<file>:
//    <reason>" (an open's table that cannot be mapped);
//  7 corrupt data: the table reader's texts (at open followed by ":
//    tables/<file>"), "invalid manifest: CURRENT is
//    missing", "invalid manifest: CURRENT", "invalid manifest: <file>",
//    "corrupt WAL file: <file>", "corrupt WAL record: <file> at offset <n>".
struct [[nodiscard]] RyEmbeddedDbStatus {
    std::int32_t code = 0;
    RyString message;

    static constexpr std::int32_t kInvalidArgument = 4;
    static constexpr std::int32_t kNotOpen = 5;
    static constexpr std::int32_t kIoError = 6;
    static constexpr std::int32_t kCorrupt = 7;

    bool ok() const noexcept { return code == 0; }

    static RyEmbeddedDbStatus success() { return RyEmbeddedDbStatus{}; }
    static RyEmbeddedDbStatus failure(std::int32_t code, RyString message)
    {
        return RyEmbeddedDbStatus{code, std::move(message)};
    }
};

// The options of one store, given when it is opened.
struct RyEmbeddedDbOptions {
    RyString directory;
    bool readOnly = false;
    bool syncWrites = false;
    std::uint64_t level0StallTables = 20;
    std::uint64_t memtableBytes = 67108864;
    // Values longer than this many bytes go to blob files.
    std::uint64_t blobThreshold = 262144;
    // Capacity of the shared read context; table handles hold the context
    // only when this is not 0.
    std::uint64_t readContextBytes = 536870912;
    std::uint32_t maxImmutableMemtables = 2;
    // Commits are announced through the sink this makes at open (nothing is
    // announced without one).
    bool changeNotifications = false;
    RyEmbeddedDbChangeSinkFactory changeSink;
};

namespace ryEmbeddedDbDetail {
class BlobGcManager_;
class CompactionManager_;
class File_;
class LifecycleManager_;
class RetiredBlobFiles_;
class WalWriter_;
class TableHandle_;
class ReadContext_;
struct ReadView_;
struct SparseIndexEntry_;
struct WriteRequest_;

// What a manifest commit announces to other processes: the store's
// lastSequence and the manifest counter after the commit. Taken under
// storeMutex, published after it is released.
struct ChangeNotice_ {
    bool pending = false;
    std::uint64_t lastSequence = 0;
    std::uint64_t manifestId = 0;
};

// Close waits for background work in steps of this many milliseconds and
// warns after each step that ends with work still running (15000 unless a
// test set another; 0 or less restores it).
void TEST_setCloseWaitStepMs(std::int64_t milliseconds) noexcept;
std::int64_t closeWaitStepMs() noexcept;

// What the manifest records.
struct ManifestState_ {
    // The next manifest file is named after it.
    std::uint64_t manifestId = 0;
    // Largest sequence number a flush committed.
    std::uint64_t maxSequence = 0;
    // Oldest WAL file still needed.
    std::uint64_t replayFromWalId = 1;
    std::uint64_t activeWalId = 1;
    std::uint64_t nextWalId = 2;
    // Next table or blob file id; both kinds draw from it.
    std::uint64_t nextTableId = 1;
    // In commit order: commits append, removals keep the order of the rest.
    std::vector<TableMeta_> tables;
};

// "MANIFEST-" + id in decimal + ".dbm".
RyString manifestFileName(std::uint64_t manifestId);

// The records a fresh active memtable reserves room for: memtableBytes / 256,
// kept within 512..8192, so early writes do not rehash.
std::uint64_t presizedRecordCount(const RyEmbeddedDbOptions& options) noexcept;

}  // namespace ryEmbeddedDbDetail

class RyEmbeddedDb {
public:
    RyEmbeddedDb();
    ~RyEmbeddedDb();
    RyEmbeddedDb(const RyEmbeddedDb&) = delete;
    RyEmbeddedDb& operator=(const RyEmbeddedDb&) = delete;

    // Opens the store in options.directory, on the owner's thread. A
    // writable store makes its folders (0700: the root, "tables", "wal",
    // "blobs", "tmp"), takes root/"LOCK" (another holder, in this process
    // or another: code 6 "database is locked: <path>"), reads the manifest
    // "CURRENT" names (a new folder gets "MANIFEST-0.dbm"; data without
    // "CURRENT" is refused with code 7, never taken for an empty store),
    // opens every listed table, removes what no manifest needs (temporary
    // files, unlisted tables, manifests but the current one and the one
    // before, WAL files below the manifest's replay point), replays the WAL
    // files from the replay point on (a torn tail of the newest file ends
    // the replay and is cut, with a warning; damage that a sound record
    // follows, or any in an older file, is code 7), starts a new WAL
    // file and commits the counters. A readOnly store takes no lock and
    // writes nothing: it sees the data of the moment it opened. On failure
    // nothing stays open or locked and no file was changed but the first
    // manifest of a new folder.
    RyEmbeddedDbStatus open(const RyEmbeddedDbOptions& options);

    // Writes from any thread, each acknowledged once its WAL record is in
    // the file (it survives a killed process) and, with `sync` or the
    // syncWrites option, flushed to disk (it survives a power cut). A batch
    // applies all its operations or none; an empty batch is success. Code 5
    // "database is not open" or "database is closing"; code 4 "database is
    // read-only" and the size refusals (key above 65536 bytes, index key
    // above 65536 bytes, value of 2^32 - 2^17 bytes or more, a record past
    // 2^32 - 1 bytes); once the WAL failed, its status for every write.
    // put takes its arguments by value: a caller that hands over temporaries
    // or moves its arrays in pays for no copy of key or value.
    RyEmbeddedDbStatus put(RyByteArray key, RyByteArray value, RyEmbeddedDbBatch::IndexKeys indexKeys = {},
                           bool sync = false);
    RyEmbeddedDbStatus remove(const RyByteArray& key, bool sync = false);
    RyEmbeddedDbStatus write(const RyEmbeddedDbBatch& batch, bool sync = false);
    // Every write acknowledged before the call is durable afterwards.
    RyEmbeddedDbStatus flushDurably();
    // Every write acknowledged before the call is in a table afterwards:
    // the writer thread freezes the active memtable when it holds anything,
    // and the call waits until no frozen memtable is left. The compaction or
    // blob collection a flush starts may still run (waitForBackgroundWork).
    // Code 5 "database is not open" or "database is closing"; once a flush
    // or the WAL failed, that status. A readOnly store answers success.
    RyEmbeddedDbStatus flush();

    // True once no background task is queued or running, within `timeoutMs`
    // (negative: no limit). Not from a task of the store's pool.
    bool waitForBackgroundWork(int timeoutMs);
    // A copy of the counters, taken under the store lock. Any thread.
    RyEmbeddedDbStatistics statistics() const;

    // The newest value of `key` among the acknowledged writes; a missing or
    // removed key is success with `found` false. Any thread.
    RyEmbeddedDbStatus get(const RyByteArray& key, RyByteArray& value, bool& found);

    // Every live key starting with `prefix`, in ascending byte order, each
    // once with its newest value, as of the call (later writes are not
    // seen). `visit` runs on the caller's thread with no store lock held and
    // stops the scan by answering false; it must not close the store. A blob
    // value that fails its check ends the scan with code 7.
    RyEmbeddedDbStatus scanPrefix(const RyByteArray& prefix,
                                  const std::function<bool(const RyByteArray& key, const RyByteArray& value)>& visit);
    // The same over the present keys of the index `indexName`.
    RyEmbeddedDbStatus scanIndex(const RyString& indexName, const RyByteArray& prefix,
                                 const std::function<bool(const RyByteArray& indexKey)>& visit);

    // Closes an open store: queued writes fail with code 5 "database is
    // closing", what the writer holds is made durable first (a failure is
    // logged and close goes on), the memtables are flushed into tables (a
    // failure is logged; the WAL files keep their writes for the next
    // open), background work is waited for however
    // long it takes (a warning every 15 s), the lock file is released and
    // every field returns to its initial value. A store never opened, or
    // closed already, is left alone. Owner's thread; never from a task of
    // the store's pool.
    void close();

    const RyEmbeddedDbOptions& options() const noexcept { return options_; }

private:
    friend class RyEmbeddedDbTestAccess;
    friend class ryEmbeddedDbDetail::LifecycleManager_;
    friend class ryEmbeddedDbDetail::CompactionManager_;
    friend class ryEmbeddedDbDetail::BlobGcManager_;

    // storeMutex held: writes manifestState as "MANIFEST-<manifestId>.dbm"
    // in rootDir, points "CURRENT" at it, then increments manifestId. A
    // failed write is code 6 with the file layer's text and keeps the
    // counter, so a retry rewrites the same file; "CURRENT" then still names
    // the previous manifest. `durable` tells whether both folder flushes
    // succeeded too: only then is the rename itself safe from a power cut,
    // so callers delete files the previous manifest needed only then.
    // `notice` receives what to announce once storeMutex is released (pending
    // only with the changeNotifications option).
    RyEmbeddedDbStatus writeManifest_(bool& durable, ryEmbeddedDbDetail::ChangeNotice_& notice);
    // Without storeMutex, after a successful commit: publishes the notice
    // when it is pending and a change sink is installed. Commits of
    // several threads may get here out of order, so a notice whose manifest
    // counter is not above the last one published is dropped: subscribers
    // never see the counter go back.
    void publishChangeNotification_(const ryEmbeddedDbDetail::ChangeNotice_& notice);
    // Owner's thread: frees the change sink and clears notificationsAttached.
    void releaseChangeNotifications_();

    // Waits until every sequence number assigned so far is durable in the
    // WAL, without a time limit: a writer stuck on a failing disk makes the
    // caller wait with it. Code 5 "database is not open" (not accepting,
    // without `force`), code 5 "database is closing" (closing, without
    // `force`), lastError once one is recorded, code 6 "failed to durably
    // flush pending writes" once the writer stopped with nothing queued and
    // the target still not durable. A readOnly store answers success.
    // Called without storeMutex.
    RyEmbeddedDbStatus flushPendingWritesDurably_(bool force);
    // Stops and joins the writer thread (nothing to join when none runs),
    // then marks it stopped and wakes durable-flush waiters. Called without
    // storeMutex, never from the writer thread.
    void stopWriterThread_();
    // storeMutex held through `lock`: waits on stateChanged until
    // `predicate` holds, counted in stateWaiters, so that a broadcast made
    // with storeMutex held can be skipped while nobody waits.
    template <typename Predicate>
    void waitForState_(std::unique_lock<RyMutex>& lock, Predicate predicate)
    {
        ++stateWaiters;
        stateChanged.wait(lock, predicate);
        --stateWaiters;
    }
    // One wake-up of stateChanged, spurious or not, counted the same way.
    void waitForState_(std::unique_lock<RyMutex>& lock)
    {
        ++stateWaiters;
        stateChanged.wait(lock);
        --stateWaiters;
    }
    // stateChanged's broadcast when someone waits; storeMutex held.
    void notifyStateWaiters_()
    {
        if (stateWaiters != 0)
            stateChanged.notify_all();
    }

    // storeMutex held: whether background work scheduled in `generation`
    // may still commit or delete. False once close began; a close keeps it
    // false until the pool is idle, and the generation never repeats, so a
    // late task can touch neither a closing store nor a reopened one.
    bool backgroundWorkMayCommit_(std::uint64_t generation) const;

    // The open's steps, storeMutex held; open undoes what they did when one
    // fails.
    RyEmbeddedDbStatus openFolders_();
    RyEmbeddedDbStatus loadManifest_();
    RyEmbeddedDbStatus openTables_();
    void sweepOnOpen_();
    RyEmbeddedDbStatus replayWal_(std::uint64_t& highestWalId);
    RyEmbeddedDbStatus startWal_(std::uint64_t highestWalId);
    void attachChangePublisher_();
    // Without storeMutex: back to the reset values with nothing open.
    void abandonOpen_();

    // The writer thread's loop; started by open, stopped by
    // stopWriterThread_.
    void writerLoop_();
    // storeMutex held: applies one operation with `sequence` to the active
    // memtable, with the index marks that replace the key's earlier index
    // keys. The writer and the replay both use it, so a replay rebuilds the
    // very memtable that was lost. The operation is spent: its key, value and
    // index keys move into the memtable.
    void applyOperation_(std::uint64_t sequence, RyEmbeddedDbBatch::Operation& operation);
    // Commits `operations` as a group of its own when nothing is queued and
    // the writer is idle; otherwise queues them for the writer and waits for
    // its answer.
    // Once past the refusals, the operations are spent: moved into the
    // memtable or into a queued request.
    RyEmbeddedDbStatus submitWrite_(std::vector<RyEmbeddedDbBatch::Operation>& operations, bool sync);
    // storeMutex held through `lock` (released while the WAL is written),
    // groupInProgress set by the caller: assigns the group's sequence
    // numbers, appends its records to the WAL (synced with `needSync`, or
    // when a sync is owed), applies them to the active memtable and updates
    // durableSequence and the counters. A failed WAL write goes to lastError.
    // `group` holds each request's operations, in queue order. Answers the
    // group's status.
    RyEmbeddedDbStatus commitGroup_(std::unique_lock<RyMutex>& lock,
                                    std::span<std::vector<RyEmbeddedDbBatch::Operation>* const> group, bool needSync);
    // storeMutex held, after a successful writeManifest_: a durable commit
    // deletes every manifest but the current one and the one before it; one
    // that is not durable keeps everything and logs one warning.
    void settleCommit_(bool durable);

    // Moves an inline value longer than blobThreshold to the end of `file`
    // (blob file `fileId`, open in mode 3) and makes `record` refer to it;
    // a deletion, a reference, a short value or file id 0 stay as they are.
    // A failed append is logged with the file layer's text, and a value of
    // 2^32 bytes or more, which a reference cannot hold, with "value too
    // large"; both answer false with the record unchanged (bytes appended
    // earlier stay in the file). Called without storeMutex held.
    bool externalizeBlobValueToFile_(ryEmbeddedDbDetail::File_& file, std::uint64_t fileId,
                                     ryEmbeddedDbDetail::Record_& record);
    // The blob file of `fileId` exists in blobDir and is not empty; false for
    // id 0. Creates nothing.
    bool blobFileHasData(std::uint64_t fileId) const;

    // The flush. Without storeMutex, from close with the writer stopped:
    // every memtable is moved out (the immutable ones in list order, then
    // the active one when it holds anything), a fresh presized active one
    // takes activeWalId, the active WAL is closed, and the merge of what was
    // taken is flushed at level 0. A failure is logged at error level with
    // its message and nothing else: the memtables are consumed before
    // anything is written, so after a failed final flush their writes
    // survive only in the WAL files, which the next open replays. With
    // nothing to flush one manifest is still written (a failure logged the
    // same way).
    void flushAllSync_();
    // Without storeMutex: writes `memtable` as level-`level` tables: the
    // primary table first (its file id allocated first), a blob file for
    // values longer than blobThreshold (the memtable's blobFileId, else an
    // id allocated at the first such value), then one index table per
    // non-empty index in ascending name order. Deletions are type 1 with an
    // empty value. Every table is opened, then committed under storeMutex:
    // the tables listed, the read order rebuilt, replayFromWalId lowered to
    // what the memtables still need, the manifest written. A failed
    // manifest write restores manifestState and openTables exactly and
    // leaves the written files on disk, unlisted; other failures answer
    // code 6 with the file layer's text ("failed to externalize blob value"
    // for a value that could not move) or the table writer's or reader's
    // status. Obsolete WAL files are deleted only when the commit is
    // durable and the store is not closing. An empty memtable writes
    // nothing and answers success.
    // With `fromImmutableList` (the background flush: `memtable` is the
    // front of immutableMemtables), the commit takes it off the list before
    // replayFromWalId is computed, so its own WAL no longer counts as
    // needed, and puts it back when the manifest write fails.
    RyEmbeddedDbStatus flushMemtable_(ryEmbeddedDbDetail::Memtable_& memtable, std::int32_t level,
                                      bool fromImmutableList = false);
    // storeMutex held: starts the background flush of the oldest frozen
    // memtable unless one is scheduled, none waits or the store is closing.
    // A pool that refuses the task clears the flag and logs one warning per
    // open; the next freeze or commit tries again.
    void scheduleFlush_();
    // The background flush task: flushes the front of immutableMemtables at
    // level 0 and schedules the next one. A failure is recorded in lastError
    // (every later write fails with it), logged, and leaves the memtable
    // listed and readable and its WAL file in place. It commits while
    // closing too: close waits for it before its own final flush, so no
    // memtable is flushed twice.
    void runBackgroundFlush_();
    // storeMutex held through `lock`, on the writer thread, once the active
    // memtable reached its size: the WAL is made durable, the next WAL file
    // created (the lock released for both), the active memtable frozen at
    // the back of immutableMemtables with a fresh one on the new WAL, and
    // the background flush scheduled. A failed sync or create goes to
    // lastError and nothing is frozen.
    void freezeActiveMemtable_(std::unique_lock<RyMutex>& lock);
    // storeMutex held, at the end of every flush and compaction commit:
    // starts the blob collection unless one is scheduled, the
    // store is closing or read-only, a compaction is scheduled, or any
    // memtable holds data (the collection needs an idle store), or blobDir
    // holds no blob file. A pool that
    // refuses the task clears the flag and logs one warning per open.
    void maybeScheduleBlobGc_();
    // storeMutex held: every live record of the primary set, tables oldest
    // first (higher level first, smaller file id first within a level), then
    // the immutable memtables and the active one, the newest sequence
    // winning and the first read on a tie; deletions dropped at the end.
    // With `loadBlobValues` every blob value is read in and checked. False
    // on a table that cannot be read or decoded, a listed primary table
    // without a handle, or a blob value that cannot be loaded; `failedFile`
    // then names that table or blob file.
    bool collectLiveRecords_(std::map<RyByteArray, ryEmbeddedDbDetail::Record_>& live, bool loadBlobValues,
                             RyString& failedFile);
    // Reads a blob reference's value into `record` (in 1 MiB pieces) and
    // checks its CRC-32, making the record inline; an inline record or a
    // deletion is left as it is. False when the blob file cannot be opened
    // or read or the CRC differs (the record is then unspecified). Counts
    // the bytes read. Takes storeMutex for the counter unless `locked`.
    bool loadBlobValue_(ryEmbeddedDbDetail::Record_& record, bool locked);
    // storeMutex held: the listed level-0 primary tables.
    std::uint64_t levelZeroPrimaryTables_() const;
    // storeMutex held: reserves presizedRecordCount records and 4 index
    // names in the active memtable.
    void presizeActiveMemtable_();
    // storeMutex held: the oldest WAL id the memtables still need:
    // activeWalId (1 when 0), lowered to each memtable's non-zero walId.
    std::uint64_t oldestNeededWalId_() const;

    // storeMutex held, after a durable commit only: replayFromWalId becomes
    // the oldest WAL id the memtables still need (activeWalId at most), and
    // every "WAL-<id>.log" of walDir with a strictly parsed id below it is
    // deleted; a failed deletion leaves the file.
    void deleteObsoleteWalFiles_();

    // Under storeMutex: returns nextTableId and increments it.
    std::uint64_t allocateFileId_();
    // storeMutex held: drops each table (first match by file name) from
    // manifestState and openTables, keeping the order of the rest, then
    // rebuilds the read order.
    void removeTables_(const std::vector<ryEmbeddedDbDetail::TableMeta_>& tables);
    // storeMutex held: the open tables in read order, lower level first and
    // newer (greater file id) first within a level; tables without a handle
    // are skipped. maxPrimaryLastKey only grows until reset. Publishes the
    // new order as readView, holding blobFiles.
    void rebuildReadOrder_();

    // Writes `entries` as the table `meta.fileName` in tablesDir_: first under
    // that name + ".tmp" in tempDir_ (which must lie on the same file system),
    // flushed, then renamed into place, so the final name only ever holds a
    // whole table. Uses the record's kind, sequence range, record count, file
    // name and index name.
    // Refusals, before any file is touched (code 4): no entries "cannot write
    // empty table"; an entry encoding past 0xFFFFFFFF - 65536 - 8 bytes
    // "table entry too large"; keys not strictly ascending "table entries not
    // in ascending key order". A failed open, write, cut, flush or rename is
    // code 6 with the file layer's text, and leaves neither the ".tmp" nor the
    // final file.
    RyEmbeddedDbStatus writeTable_(const ryEmbeddedDbDetail::TableMeta_& meta,
                                   const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries) const;
    // The same from entries borrowed where they lie (the flush's memtable),
    // so a table costs no copy of its keys and values.
    RyEmbeddedDbStatus writeTable_(const ryEmbeddedDbDetail::TableMeta_& meta,
                                   const std::vector<ryEmbeddedDbDetail::TableEntryRef_>& entries) const;

    // ---- fixed while open: set by the open side, emptied by reset --------
    RyEmbeddedDbOptions options_;
    // Manifest and "CURRENT"; the tables lie in its folder "tables".
    RyString rootDir_;
    RyString walDir_;
    RyString tablesDir_;
    RyString blobDir_;
    // Temporary table files.
    RyString tempDir_;
    // Compaction, blob collection and background flush; at most 3 threads.
    std::unique_ptr<RyThreadPool> threadPool;

    // ---- atomics -------------------------------------------------------
    // Operations are refused with code 5 while clear; close clears it first.
    std::atomic<bool> acceptingOperations{false};

    // ---- behind storeMutex ----------------------------------------------
    // Lock order: apiMutex, then storeMutex, then a write request's mutex
    // (the last only once storeMutex is released); publishMutex is never
    // taken with storeMutex held.
    mutable RyMutex storeMutex;
    // Durable-flush callers wait on it; broadcast when durableSequence
    // advances, lastError is set or the writer stops.
    std::condition_variable_any stateChanged;
    // Threads inside waitForState_, which every wait on stateChanged goes
    // through.
    std::uint64_t stateWaiters = 0;
    // Wakes the writer thread.
    std::condition_variable_any writerWake;
    ryEmbeddedDbDetail::ManifestState_ manifestState;
    ryEmbeddedDbDetail::Memtable_ activeMemtable;
    // Oldest first. A deque, so the background flush can read the front
    // memtable without the lock while the writer appends frozen ones: an
    // append never moves the elements already there.
    std::deque<ryEmbeddedDbDetail::Memtable_> immutableMemtables;
    std::unordered_map<RyString, std::shared_ptr<ryEmbeddedDbDetail::TableHandle_>> openTables;
    std::vector<std::shared_ptr<ryEmbeddedDbDetail::TableHandle_>> primaryReadOrder;
    std::unordered_map<RyString, std::vector<std::shared_ptr<ryEmbeddedDbDetail::TableHandle_>>> indexReadOrder;
    // The read side's view, replaced by every rebuild of the read order;
    // reset drops it.
    std::shared_ptr<const ryEmbeddedDbDetail::ReadView_> readView;
    // Held by every view published since the last collection commit; that
    // commit hands it the blob files it replaced.
    std::shared_ptr<ryEmbeddedDbDetail::RetiredBlobFiles_> blobFiles;
    // rootDir/"LOCK", taken by the open side; invalid when none.
    ry::plat::UniqueFd lockFile;
    // The active WAL; the writer thread appends to it while open.
    std::unique_ptr<ryEmbeddedDbDetail::WalWriter_> walFile;
    RyString walPath;
    std::uint64_t walBytes = 0;
    bool walHeaderWritten = false;
    bool walNeedsSync = false;
    std::deque<std::shared_ptr<ryEmbeddedDbDetail::WriteRequest_>> pendingWrites;
    // Started and joined on the owner's thread only; its flags are behind
    // storeMutex.
    std::thread writerThread;
    bool writerRunning = false;
    bool writerStopRequested = false;
    bool writerStopped = false;
    bool flushRequested = false;
    // flush() calls asked of the writer thread, and those it served by
    // freezing the active memtable.
    std::uint64_t freezeRequests = 0;
    std::uint64_t freezesServed = 0;
    // Set while one thread (the writer, or a caller committing its own
    // group) writes the WAL or freezes the memtable with storeMutex
    // released; everyone else queues or waits meanwhile.
    bool groupInProgress = false;
    bool flushScheduled = false;
    bool compactionScheduled = false;
    bool blobGcScheduled = false;
    // One refused-task warning per open and kind of task.
    bool flushRefusalLogged = false;
    // Set while the writer waits for the compaction at the level-0 stall.
    bool writerStalledAtLevel0 = false;
    bool compactionRefusalLogged = false;
    bool blobGcRefusalLogged = false;
    // The table or blob file the last collection could not read; its line
    // is not repeated while the same file stops every retry.
    RyString blobGcFailureLogged;
    // The input the last compaction could not read; its line is not
    // repeated while the same file stops every retry.
    RyString compactionFailureLogged;
    bool closing = false;
    // Counts closes; background tasks capture it when scheduled. Reset keeps
    // it.
    std::uint64_t closeGeneration = 0;
    // Highest sequence assigned to a write, and highest the writer made
    // durable in the WAL.
    std::uint64_t lastSequence = 0;
    std::uint64_t durableSequence = 0;
    std::uint64_t nextSequence = 1;
    // Greatest last key of the open primary tables since reset.
    RyByteArray maxPrimaryLastKey;
    RyByteArray groupBuffer;
    // Success until a background failure; then every durable flush answers it.
    RyEmbeddedDbStatus lastError;
    RyEmbeddedDbStatistics statistics_;
    // Handed to table handles when options_.readContextBytes is not 0.
    std::shared_ptr<ryEmbeddedDbDetail::ReadContext_> readContext;
    bool notificationsAttached = false;

    // ---- behind publishMutex --------------------------------------------
    // Never taken with storeMutex held.
    RyMutex publishMutex;
    std::unique_ptr<RyEmbeddedDbChangeSink> installedChangeSink;
    std::uint64_t lastPublishedManifestId = 0;

    // ---- behind apiMutex ------------------------------------------------
    // The public open and close.
    RyMutex apiMutex;
    bool opened = false;
};
