// The background merge of level-0 tables into level 1: when it is scheduled,
// how each set (the primary tables, each index's tables) is merged, and its
// commit. Holds only a reference to the store; the store's locking rules
// apply.
#pragma once

#include "core/base/RyMutex.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class RyEmbeddedDb;

namespace ryEmbeddedDbDetail {

class CompactionManager_ {
public:
    explicit CompactionManager_(RyEmbeddedDb& db) noexcept : db_(db) {}

    // storeMutex held. Unless a compaction is scheduled or the store is
    // closing: when the primary set or some index holds 4 or more level-0
    // tables, starts a task that merges the level-0 tables of every set (3
    // never trigger it); when some set holds 8 or more level-1 tables, the
    // task merges those too (runLevelOneMerges). A pool that refuses the task clears the flag and
    // logs one warning per open; the next commit tries again. With
    // `runInlineIfRefused` (storeMutex held through it, by the writer
    // stalled at level 0) a refused task runs at once on the caller's
    // thread, the lock released meanwhile: no later commit would come to
    // retry it while every write waits.
    void maybeScheduleL0Compaction(std::unique_lock<RyMutex>* runInlineIfRefused = nullptr);

    // The task: merges `primary` into one level-1 primary table and each
    // index's list into one level-1 table of that index (newest sequence
    // wins, the first input read on a tie; deletions kept as type 1), opens
    // the outputs and commits them in place of the inputs, or restores the
    // table set exactly when the manifest cannot be written. The inputs'
    // files go only after a durable commit. A close, seen at any step, ends
    // it without a line; a failed write, open or manifest write logs its
    // status; an input that cannot be read or decoded, or that has no open
    // handle, ends it with "compaction stopped: cannot read <file>", logged
    // once per file.
    void runL0Compaction(const std::vector<TableMeta_>& primary,
                         const std::map<RyString, std::vector<TableMeta_>>& indexes, std::uint64_t generation);

    // storeMutex held: some set (the primary tables, or one index's) holds
    // 8 or more level-1 tables, or the store is idle and some set is due for
    // its idle merge (mergeInputs_).
    bool levelOneMergeDue() const;

    // The level-1 merge, after the level-0 one in the same task: for each
    // set with 8 or more level-1 tables (primary first, then the indexes by
    // ascending name) all of them become one level-1 table (newest sequence
    // wins, the first read on a tie); for each set an idle store holds in
    // overlapping tables, every table of the set does. The inputs hold the
    // oldest versions of their set, so deletions and deleted marks are
    // dropped; an empty result
    // removes the set's tables and adds none. Committed, rolled back, logged
    // and its inputs deleted like the level-0 merge; counted in
    // levelOneMergesCompleted. `holdsFlag`: the task still holds
    // compactionScheduled; otherwise it takes it again first, or leaves the
    // work to the task that holds it. Clears the flag when it ends.
    void runLevelOneMerges(std::uint64_t generation, bool holdsFlag);

private:
    // storeMutex held: no write is held anywhere but in the tables, none is
    // queued, and no close or read-only open forbids the work.
    bool storeIdle_() const;
    // storeMutex held: the store's table files hold at least 1 MiB.
    bool storeLargeEnough_() const;
    // storeMutex held: some two of `tables` (one set's) share part of their
    // key range. A table without a handle makes it true, so that the merge
    // meets it and reports it rather than leaving it unseen.
    bool idleMergePays_(const std::vector<TableMeta_>& tables) const;
    // storeMutex held: the tables of one set (every level, oldest first) the
    // merge takes, in the order it reads them (on a tie of sequences the
    // first read wins), or none. Eight level-1 tables: those, oldest first.
    // Otherwise, on an idle store `storeLargeEnough`, every table of a set
    // of two or more that idleMergePays_ and whose tables beside the largest
    // hold at least a sixteenth of its records, in the order a get reads
    // them, so a tie resolves as reads resolve it.
    std::vector<TableMeta_> mergeInputs_(const std::vector<TableMeta_>& tables, bool storeLargeEnough) const;

    RyEmbeddedDb& db_;
};

}  // namespace ryEmbeddedDbDetail
