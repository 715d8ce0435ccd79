#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/runtime/RyThreadPool.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <algorithm>
#include <mutex>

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

RyEmbeddedDb::~RyEmbeddedDb() = default;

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
}
