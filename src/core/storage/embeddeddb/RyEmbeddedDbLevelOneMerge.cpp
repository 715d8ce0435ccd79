// The level-1 merge: level-0 merges add one level-1 table per set each
// time, and without this nothing would ever reclaim the overwritten and
// deleted versions they hold when no blob file qualifies for a collection.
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

// The level-1 tables of each set in manifest order (oldest first); the
// primary set under the empty name, which no index has.
std::map<RyString, std::vector<TableMeta_>> levelOneSets(const ManifestState_& state)
{
    std::map<RyString, std::vector<TableMeta_>> sets;
    for (const TableMeta_& meta : state.tables)
        if (meta.level == 1 && (meta.kind == 1 || meta.kind == 2))
            sets[meta.kind == 1 ? RyString() : meta.indexName].push_back(meta);
    return sets;
}

}  // namespace

bool CompactionManager_::levelOneMergeDue() const
{
    for (const auto& [name, tables] : levelOneSets(db_.manifestState))
        if (tables.size() >= kLevelOneTrigger)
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
            for (auto& [setName, tables] : levelOneSets(db.manifestState)) {
                if ((!first && !(after < setName)) || tables.size() < kLevelOneTrigger)
                    continue;
                name = setName;
                inputs = std::move(tables);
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
