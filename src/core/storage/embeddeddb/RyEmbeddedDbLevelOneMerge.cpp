// The level-1 merge: level-0 merges add one level-1 table per set each
// time, and without this nothing would ever reclaim the overwritten and
// deleted versions they hold when no blob file qualifies for a collection.
// The same merge takes a whole set once the store has gone idle with the
// set's tables overlapping: a store that stopped writing would otherwise
// keep two or three runs of one key range (and the versions they shadow)
// until enough further flushes came to trigger a merge.
#include "core/storage/embeddeddb/RyEmbeddedDbCompactionWorker.h"

#include "core/base/RyLogStream.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace ryEmbeddedDbDetail {

namespace {

constexpr std::size_t kLevelOneTrigger = 8;
// An idle store's set is merged whole once the tables beside its largest
// hold at least this share (1/n) of the largest's records: after a full
// wait the set is one run, or its other runs hold a sixteenth of its
// records at most, while a store flushed after every few writes rewrites
// its data once per sixteenth added, not at every flush.
constexpr std::uint64_t kIdleMergeShareDivisor = 16;
// The least bytes the store's tables need for an idle merge: below it a
// few runs cost a read little, and the level-0 and level-1 triggers bound
// them as before.
constexpr std::uint64_t kMinIdleMergeBytes = 1 << 20;

// Every table of each set in manifest order (oldest first); the primary
// set under the empty name, which no index has.
std::map<RyString, std::vector<TableMeta_>> tableSets(const ManifestState_& state)
{
    std::map<RyString, std::vector<TableMeta_>> sets;
    for (const TableMeta_& meta : state.tables)
        if ((meta.level == 0 || meta.level == 1) && (meta.kind == 1 || meta.kind == 2))
            sets[meta.kind == 1 ? RyString() : meta.indexName].push_back(meta);
    return sets;
}

}  // namespace

bool CompactionManager_::storeIdle_() const
{
    const RyEmbeddedDb& db = db_;
    return !db.closing && !db.options_.readOnly && db.pendingWrites.empty() && db.immutableMemtables.empty() &&
           db.activeMemtable.records.empty() && db.activeMemtable.indexes.empty();
}

bool CompactionManager_::storeLargeEnough_() const
{
    const RyEmbeddedDb& db = db_;
    std::uint64_t storeBytes = 0;
    for (const auto& [name, handle] : db.openTables)
        storeBytes += handle ? handle->mappedFile().size() : 0;
    return storeBytes >= kMinIdleMergeBytes;
}

bool CompactionManager_::idleMergePays_(const std::vector<TableMeta_>& tables) const
{
    const RyEmbeddedDb& db = db_;
    std::vector<std::pair<RyByteArray, RyByteArray>> ranges;
    for (const TableMeta_& meta : tables) {
        const auto handle = db.openTables.find(meta.fileName);
        if (handle == db.openTables.end() || !handle->second)
            return true;
        if (handle->second->firstKey().isEmpty() && handle->second->lastKey().isEmpty())
            continue;
        ranges.emplace_back(handle->second->firstKey(), handle->second->lastKey());
    }
    std::sort(ranges.begin(), ranges.end());
    // By first key: disjoint ranges each end below the next one's start.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (!(ranges[i - 1].second < ranges[i].first))
            return true;
    return false;
}

std::vector<TableMeta_> CompactionManager_::mergeInputs_(const std::vector<TableMeta_>& tables,
                                                         bool storeLargeEnough) const
{
    std::vector<TableMeta_> levelOne;
    for (const TableMeta_& meta : tables)
        if (meta.level == 1)
            levelOne.push_back(meta);
    if (levelOne.size() >= kLevelOneTrigger)
        return levelOne;
    if (tables.size() < 2 || !storeLargeEnough || !storeIdle_())
        return {};
    std::uint64_t largest = 0;
    std::uint64_t total = 0;
    for (const TableMeta_& meta : tables) {
        largest = std::max(largest, meta.recordCount);
        total += meta.recordCount;
    }
    if ((total - largest) * kIdleMergeShareDivisor < largest || !idleMergePays_(tables))
        return {};
    std::vector<TableMeta_> all = tables;
    std::stable_sort(all.begin(), all.end(), [](const TableMeta_& a, const TableMeta_& b) {
        if (a.level != b.level)
            return a.level < b.level;
        return a.fileId > b.fileId;
    });
    return all;
}

bool CompactionManager_::levelOneMergeDue() const
{
    const bool largeEnough = storeLargeEnough_();
    for (const auto& [name, tables] : tableSets(db_.manifestState))
        if (!mergeInputs_(tables, largeEnough).empty())
            return true;
    return false;
}

void CompactionManager_::runLevelOneMerges(std::uint64_t generation, bool holdsFlag)
{
    RyEmbeddedDb& db = db_;
    {
        std::lock_guard<RyMutex> lock(db.storeMutex);
        // Taken only when there is work: a flag held for nothing would make
        // a commit meanwhile skip its scheduling.
        if (!holdsFlag) {
            if (db.compactionScheduled || !db.backgroundWorkMayCommit_(generation) || !levelOneMergeDue())
                return;
            db.compactionScheduled = true;
        }
    }
    auto release = [&](const RyString& error) {
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            db.compactionScheduled = false;
            if (!error.isEmpty())
                ++db.statistics_.backgroundErrors;
        }
        if (!error.isEmpty()) {
            RY_LOG_ERROR(kLogCategory) << error;
        }
    };
    // One set at a time, each from the table set of its own moment: the
    // empty name (the primary set) sorts first.
    RyString after;
    bool first = true;
    // Judged once, before the first merge shrinks the store: every set of
    // an idle store is merged or none.
    bool largeEnough = false;
    bool committedAny = false;
    for (;;) {
        RyString name;
        std::vector<TableMeta_> inputs;
        std::vector<std::shared_ptr<TableHandle_>> handles;
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            if (!db.backgroundWorkMayCommit_(generation)) {
                db.compactionScheduled = false;
                return;
            }
            bool found = false;
            if (first)
                largeEnough = storeLargeEnough_();
            for (const auto& [setName, tables] : tableSets(db.manifestState)) {
                if (!first && !(after < setName))
                    continue;
                inputs = mergeInputs_(tables, largeEnough);
                if (inputs.empty())
                    continue;
                name = setName;
                found = true;
                break;
            }
            if (!found) {
                db.compactionScheduled = false;
                // Commits while the flag was held scheduled nothing. Not
                // after a failure, which would only be retried at once.
                if (committedAny) {
                    maybeScheduleL0Compaction();
                    db.maybeScheduleBlobGc_();
                }
                return;
            }
            for (const TableMeta_& meta : inputs) {
                const auto handle = db.openTables.find(meta.fileName);
                if (handle == db.openTables.end() || !handle->second) {
                    db.compactionScheduled = false;
                    const bool log = db.compactionFailureLogged != meta.fileName;
                    db.compactionFailureLogged = meta.fileName;
                    if (log) {
                        ++db.statistics_.backgroundErrors;
                        RY_LOG_ERROR(kLogCategory) << "compaction stopped: cannot read " << meta.fileName;
                    }
                    return;
                }
                handles.push_back(handle->second);
            }
        }
        first = false;
        after = name;
        const bool primary = inputs.front().kind == 1;

        std::map<RyByteArray, TableEntry_> merged;
        std::uint64_t minSequence = 0;
        std::uint64_t maxSequence = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::vector<TableEntry_> entries;
            if (!handles[i]->readAllEntries(entries)) {
                std::lock_guard<RyMutex> lock(db.storeMutex);
                db.compactionScheduled = false;
                const bool log = db.compactionFailureLogged != inputs[i].fileName;
                db.compactionFailureLogged = inputs[i].fileName;
                if (log) {
                    ++db.statistics_.backgroundErrors;
                    RY_LOG_ERROR(kLogCategory) << "compaction stopped: cannot read " << inputs[i].fileName;
                }
                return;
            }
            for (TableEntry_& entry : entries) {
                auto found = merged.find(entry.key);
                if (found == merged.end())
                    merged.emplace(entry.key, std::move(entry));
                else if (found->second.sequence < entry.sequence)
                    found->second = std::move(entry);
            }
        }
        std::vector<TableEntry_> kept;
        kept.reserve(merged.size());
        for (auto& [key, entry] : merged) {
            if (entry.type == 1)
                continue;
            if (minSequence == 0 || entry.sequence < minSequence)
                minSequence = entry.sequence;
            maxSequence = std::max(maxSequence, entry.sequence);
            kept.push_back(std::move(entry));
        }
        merged.clear();

        TableMeta_ meta;
        std::shared_ptr<TableHandle_> handle;
        if (!kept.empty()) {
            meta.kind = primary ? 1 : 2;
            meta.level = 1;
            meta.fileId = db.allocateFileId_();
            meta.fileName = TableMeta_::tableFileName(1, meta.fileId);
            meta.indexName = primary ? RyString() : name;
            meta.minSequence = minSequence;
            meta.maxSequence = maxSequence;
            meta.recordCount = kept.size();
            RyEmbeddedDbStatus status = db.writeTable_(meta, kept);
            if (!status.ok())
                return release(status.message);
            handle = std::make_shared<TableHandle_>();
            if (!handle->open(db.rootDir_, meta, db.options_, db.readContext, status))
                return release(status.message);
        }

        ChangeNotice_ notice;
        bool durable = false;
        {
            std::lock_guard<RyMutex> lock(db.storeMutex);
            if (!db.backgroundWorkMayCommit_(generation)) {
                db.compactionScheduled = false;
                return;
            }
            const ManifestState_ backup = db.manifestState;
            const auto tablesBackup = db.openTables;
            db.removeTables_(inputs);
            if (handle) {
                db.manifestState.tables.push_back(meta);
                db.openTables[meta.fileName] = handle;
            }
            db.rebuildReadOrder_();
            const RyEmbeddedDbStatus status = db.writeManifest_(durable, notice);
            if (!status.ok()) {
                db.manifestState = backup;
                db.openTables = tablesBackup;
                db.rebuildReadOrder_();
                db.compactionScheduled = false;
                ++db.statistics_.backgroundErrors;
                RY_LOG_ERROR(kLogCategory) << status.message;
                return;
            }
            ++db.statistics_.levelOneMergesCompleted;
            committedAny = true;
            reachStep("commit.done", joinDbPath(db.rootDir_, "CURRENT"));
            db.settleCommit_(durable);
            if (durable && !db.closing)
                db.deleteObsoleteWalFiles_();
        }
        db.stateChanged.notify_all();
        db.publishChangeNotification_(notice);
        // As for the level-0 merge: only once the manifest without them is
        // safe from a power cut.
        if (durable) {
            for (const TableMeta_& input : inputs) {
                const RyString path = joinDbPath(db.tablesDir_, input.fileName);
                if (fileSystem().unlink(path.view()) == 0)
                    reachStep("file.deleted", path);
            }
        }
    }
}

}  // namespace ryEmbeddedDbDetail
