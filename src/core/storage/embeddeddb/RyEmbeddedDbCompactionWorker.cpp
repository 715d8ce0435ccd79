/*
 * Merges every level-0 table of the store into level 1, one output table for the primary set and
 * one per index, so that reads meet fewer tables. Scheduling runs under storeMutex: it copies the
 * table lists, sets compactionScheduled and hands a task to the pool. The task pins the input
 * handles under the lock, reads, merges and writes without it, then takes it again to swap outputs
 * for inputs and write the manifest. The compactionScheduled flag keeps a second task from
 * starting, so each way out of the merge must clear it. Input files are unlinked last, after the
 * commit.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbCompactionWorker.h"

#include "core/base/RyLogStream.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyThreadPool.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace ryEmbeddedDbDetail {

namespace {

// Counted per set, not in total: three primary tables plus three tables of one index start
// nothing.
constexpr std::size_t kTrigger = 4;

// Grows a range to take in `sequence`; a minimum of 0 stands for "none yet". From 0 and 0, the
// sequences 7, 3, 9 give 3 and 9.
void widen(std::uint64_t sequence, std::uint64_t& minSequence, std::uint64_t& maxSequence)
{
    maxSequence = std::max(maxSequence, sequence);
    if (minSequence == 0 || sequence < minSequence)
        minSequence = sequence;
}

// The newest version of each key (the highest sequence; on a tie the one
// read first) from `all`, every input's entries in read order, in key
// order. A stable sort rather than a map: no node and no key copy per entry,
// and inputs need not be in key order for the result to be.
std::vector<TableEntry_> keepNewest(std::vector<TableEntry_>& all)
{
    // Groups equal keys with their newest version first. For example k@5, j@2, k@9 become j@2,
    // k@9, k@5, and the pass below keeps j@2 and k@9.
    std::stable_sort(all.begin(), all.end(), [](const TableEntry_& a, const TableEntry_& b) {
        if (a.key < b.key)
            return true;
        if (b.key < a.key)
            return false;
        return a.sequence > b.sequence;
    });
    std::vector<TableEntry_> newest;
    // Compares with the last entry kept, not with the previous one in `all`, whose key may already
    // have been moved away.
    for (TableEntry_& entry : all)
        if (newest.empty() || !(newest.back().key == entry.key))
            newest.push_back(std::move(entry));
    all.clear();
    return newest;
}

}  // namespace

void CompactionManager_::maybeScheduleL0Compaction(std::unique_lock<RyMutex>* runInlineIfRefused)
{
    RyEmbeddedDb& db = db_;
    if (db.compactionScheduled || db.closing)
        return;
    // Copies, because the task works on them after storeMutex is released, when the manifest's own
    // list may change.
    std::vector<TableMeta_> primary;
    std::map<RyString, std::vector<TableMeta_>> indexes;
    for (const TableMeta_& meta : db.manifestState.tables) {
        if (meta.level != 0)
            continue;
        if (meta.kind == 1)
            primary.push_back(meta);
        else if (meta.kind == 2)
            indexes[meta.indexName].push_back(meta);
    }
    bool levelZeroDue = primary.size() >= kTrigger;
    for (const auto& entry : indexes)
        levelZeroDue = levelZeroDue || entry.second.size() >= kTrigger;
    if (!levelZeroDue && !levelOneMergeDue())
        return;
    db.compactionScheduled = true;
    const std::uint64_t generation = db.closeGeneration;
    // The task captures the store rather than this manager and builds its own, so the scheduling
    // manager need not outlive the call. The lists are moved in here, so nothing below may read
    // them.
    auto run = [&db, primary = std::move(primary), indexes = std::move(indexes), generation, levelZeroDue] {
        CompactionManager_ manager(db);
        // The level-0 merge clears the flag when it ends; the level-1 merges
        // then take it again, unless another task has it by then.
        if (levelZeroDue)
            manager.runL0Compaction(primary, indexes, generation);
        manager.runLevelOneMerges(generation, !levelZeroDue);
    };
    auto task = std::make_unique<RyCallableRunnable<decltype(run)>>(std::move(run));
    // Ownership is given up only after the pool accepts. A refused task still belongs to the
    // unique_ptr, which can run it inline or free it.
    if (db.threadPool->tryStart(task.get())) {
        (void)task.release();
        return;
    }
    if (!db.compactionRefusalLogged) {
        db.compactionRefusalLogged = true;
        RY_LOG_WARNING(kLogCategory) << "embedded database background task refused: compaction";
    }
    // The task locks storeMutex itself, so the caller's lock is let go for the run and retaken
    // before returning. The caller must expect the manifest and the open tables to have changed.
    if (runInlineIfRefused) {
        // The flag stays set, as for a task on the pool: the task clears it.
        runInlineIfRefused->unlock();
        task->run();
        runInlineIfRefused->lock();
        return;
    }
    // Nothing will run to clear the flag, and while it is set each later call returns at its first
    // check.
    db.compactionScheduled = false;
}

void CompactionManager_::runL0Compaction(const std::vector<TableMeta_>& primary,
                                         const std::map<RyString, std::vector<TableMeta_>>& indexes,
                                         std::uint64_t generation)
{
    RyEmbeddedDb& db = db_;
    // storeMutex held. Writes waiting at the level-0 stall would wait for a
    // merge that is not coming: they fail with its status instead.
    auto failStalledWriter = [&](std::int32_t code, const RyString& text) {
        // An earlier error is kept rather than overwritten. The notify wakes the stalled writer so
        // that it sees lastError.
        if (db.writerStalledAtLevel0 && db.lastError.ok()) {
            db.lastError = RyEmbeddedDbStatus::failure(code, text);
            db.stateChanged.notify_all();
        }
    };
    // Every exit clears the flag under the lock; `error` is logged after.
    auto finish = [&](const RyString& error, bool unreadable) {
        // An empty `error` is the quiet ending for a close: only the flag is cleared. With
        // `unreadable`, `error` holds a bare file name, which the log and the status put into a
        // sentence.
        bool log = !error.isEmpty();
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            db.compactionScheduled = false;
            if (log)
                failStalledWriter(unreadable ? RyEmbeddedDbStatus::kCorrupt : RyEmbeddedDbStatus::kIoError,
                                  unreadable ? RyString("compaction stopped: cannot read ") + error : error);
            if (unreadable) {
                // Once per damaged file: every later commit schedules the
                // same merge and meets the same file.
                log = db.compactionFailureLogged != error;
                db.compactionFailureLogged = error;
                if (log)
                    ++db.statistics_.backgroundErrors;
            }
        }
        if (!log)
            return;
        if (unreadable) {
            RY_LOG_ERROR(kLogCategory) << "compaction stopped: cannot read " << error;
        } else {
            RY_LOG_ERROR(kLogCategory) << error;
        }
    };
    // Asked before each primary table and before each index set, so that a close need not wait for
    // the whole merge.
    auto mayGoOn = [&] {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        return db.backgroundWorkMayCommit_(generation);
    };

    // Shared ownership keeps the input tables open while they are read without the lock, even if
    // the store drops its own handles.
    std::unordered_map<RyString, std::shared_ptr<TableHandle_>> handles;
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        if (!db.backgroundWorkMayCommit_(generation)) {
            db.compactionScheduled = false;
            return;
        }
        std::vector<const TableMeta_*> inputs;
        for (const TableMeta_& meta : primary)
            inputs.push_back(&meta);
        for (const auto& entry : indexes)
            for (const TableMeta_& meta : entry.second)
                inputs.push_back(&meta);
        for (const TableMeta_* meta : inputs) {
            // A missing entry and a null handle are treated alike. Every input is checked before
            // the first is read, so such a merge ends without writing a table.
            const auto found = db.openTables.find(meta->fileName);
            if (found == db.openTables.end() || !found->second) {
                // Never dropped from the manifest unmerged.
                db.compactionScheduled = false;
                // finish() takes storeMutex, which this block already holds, so its bookkeeping is
                // done here by hand.
                const RyString name = meta->fileName;
                failStalledWriter(RyEmbeddedDbStatus::kCorrupt, RyString("compaction stopped: cannot read ") + name);
                const bool log = db.compactionFailureLogged != name;
                db.compactionFailureLogged = name;
                if (log) {
                    ++db.statistics_.backgroundErrors;
                    RY_LOG_ERROR(kLogCategory) << "compaction stopped: cannot read " << name;
                }
                return;
            }
            handles[meta->fileName] = found->second;
        }
    }

    // Both lists are only collected until the commit; an exit before it leaves the manifest and
    // the open tables as they were.
    std::vector<TableMeta_> created;
    std::vector<TableMeta_> obsolete;
    // Writes one merged level-1 table; it joins `created` once written.
    auto writeLevel1 = [&](std::int32_t kind, const RyString& indexName, std::uint64_t minSequence,
                           std::uint64_t maxSequence, const std::vector<TableEntry_>& entries) {
        TableMeta_ meta;
        meta.kind = kind;
        meta.level = 1;
        meta.fileId = db.allocateFileId_();
        meta.fileName = TableMeta_::tableFileName(1, meta.fileId);
        meta.indexName = indexName;
        meta.minSequence = minSequence;
        meta.maxSequence = maxSequence;
        // Counts what is left after the merge, so it may be below the sum of the inputs' counts.
        meta.recordCount = entries.size();
        const RyEmbeddedDbStatus status = db.writeTable_(meta, entries);
        if (status.ok())
            created.push_back(std::move(meta));
        return status;
    };
    if (!primary.empty()) {
        std::vector<TableEntry_> all;
        std::uint64_t minSequence = 0;
        std::uint64_t maxSequence = 0;
        for (const TableMeta_& input : primary) {
            if (!mayGoOn())
                return finish(RyString(), false);
            std::vector<TableEntry_> entries;
            if (!handles.at(input.fileName)->readAllEntries(entries))
                return finish(input.fileName, true);
            for (TableEntry_& entry : entries) {
                // Decoded only as a check, and the result is thrown away: a damaged value must
                // stop the merge rather than be copied into a new table. Deletions (type 1) carry
                // no value to check.
                Record_ record;
                if (entry.type != 1 && !Record_::decodeValue(entry.value, record))
                    return finish(input.fileName, true);
                // The range covers every version seen, the dropped ones too.
                widen(entry.sequence, minSequence, maxSequence);
                all.push_back(std::move(entry));
            }
        }
        std::vector<TableEntry_> entries = keepNewest(all);
        // Inputs without entries yield no output table, but they still become obsolete below and
        // leave the manifest.
        if (!entries.empty()) {
            // Deletions lose their value but stay in the output, since level 1 may hold an older
            // version. With k@5 in level 1 and its deletion @9 merged here, dropping the deletion
            // would bring k@5 back.
            for (TableEntry_& entry : entries)
                if (entry.type == 1)
                    entry.value = RyByteArray();
            // If the inputs hold k@5 and k@9, the table has one record for k but a range of 5 to
            // 9.
            const RyEmbeddedDbStatus status = writeLevel1(1, RyString(), minSequence, maxSequence, entries);
            if (!status.ok())
                return finish(status.message, false);
        }
        obsolete.insert(obsolete.end(), primary.begin(), primary.end());
    }

    // std::map: names in ascending order.
    for (const auto& [name, inputs] : indexes) {
        if (!mayGoOn())
            return finish(RyString(), false);
        std::vector<TableEntry_> all;
        std::uint64_t minSequence = 0;
        std::uint64_t maxSequence = 0;
        for (const TableMeta_& input : inputs) {
            std::vector<TableEntry_> entries;
            if (!handles.at(input.fileName)->readAllEntries(entries))
                return finish(input.fileName, true);
            for (TableEntry_& entry : entries) {
                widen(entry.sequence, minSequence, maxSequence);
                all.push_back(std::move(entry));
            }
        }
        std::vector<TableEntry_> entries = keepNewest(all);
        if (!entries.empty()) {
            // An index entry keeps its key, its sequence and whether it is a deletion; every type
            // other than 1 becomes 0 and the value is dropped.
            for (TableEntry_& entry : entries) {
                entry.type = entry.type == 1 ? 1 : 0;
                entry.value = RyByteArray();
            }
            const RyEmbeddedDbStatus status = writeLevel1(2, name, minSequence, maxSequence, entries);
            if (!status.ok())
                return finish(status.message, false);
        }
        obsolete.insert(obsolete.end(), inputs.begin(), inputs.end());
    }

    // Opened before the lock is taken, so that an output that cannot be opened ends the merge with
    // the table set untouched. The order follows `created`, and the commit pairs the two by
    // position.
    std::vector<std::shared_ptr<TableHandle_>> opened;
    for (const TableMeta_& meta : created) {
        auto handle = std::make_shared<TableHandle_>();
        RyEmbeddedDbStatus status;
        if (!handle->open(db.rootDir_, meta, db.options_, db.readContext, status))
            return finish(status.message, false);
        opened.push_back(std::move(handle));
    }

    ChangeNotice_ notice;
    bool durable = false;
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // Asked again under the same hold of the lock as the commit, which catches a close that
        // came after the last mayGoOn().
        if (!db.backgroundWorkMayCommit_(generation)) {
            db.compactionScheduled = false;
            return;
        }
        // Full copies of the table list and the handles, since both change below and a failed
        // manifest write must put them back together.
        const ManifestState_ backup = db.manifestState;
        const auto tablesBackup = db.openTables;
        // Takes out just the inputs instead of replacing the whole list, so tables added while the
        // merge ran stay.
        db.removeTables_(obsolete);
        for (std::size_t i = 0; i < created.size(); ++i) {
            db.manifestState.tables.push_back(created[i]);
            db.openTables[created[i].fileName] = opened[i];
        }
        db.rebuildReadOrder_();
        // Success and durability are separate answers: an ok status with `durable` false still
        // counts as a commit, but no old file may be deleted on the strength of it.
        const RyEmbeddedDbStatus status = db.writeManifest_(durable, notice);
        if (!status.ok()) {
            db.manifestState = backup;
            db.openTables = tablesBackup;
            db.rebuildReadOrder_();
            db.compactionScheduled = false;
            failStalledWriter(status.code, status.message);
            RY_LOG_ERROR(kLogCategory) << status.message;
            return;
        }
        if (!created.empty())
            ++db.statistics_.compactionsCompleted;
        // Must come before maybeScheduleL0Compaction() below, which does nothing while the flag is
        // set. That call picks up level-0 tables that gathered during this merge.
        db.compactionScheduled = false;
        reachStep("commit.done", joinDbPath(db.rootDir_, "CURRENT"));
        db.settleCommit_(durable);
        if (durable && !db.closing)
            db.deleteObsoleteWalFiles_();
        maybeScheduleL0Compaction();
        db.maybeScheduleBlobGc_();
    }
    // Waiters and the announcement come after the lock is released, so neither a woken thread nor
    // the sink meets it held here.
    db.stateChanged.notify_all();
    db.publishChangeNotification_(notice);
    // Only once the manifest without them is safe from a power cut: until
    // then the previous manifest, which lists them, may still be the one
    // "CURRENT" names after a restart. The open's sweep removes them later.
    if (!durable && deletionRuleEnforced())
        return;
    // A failed unlink is passed over, since the manifest no longer lists the file; the step is
    // reported only for a file really removed.
    for (const TableMeta_& meta : obsolete) {
        const RyString path = joinDbPath(db.tablesDir_, meta.fileName);
        if (fileSystem().unlink(path.view()) == 0)
            reachStep("file.deleted", path);
    }
}

}  // namespace ryEmbeddedDbDetail
