// The manifest writer: the table set and the counters the next open needs,
// as one compact JSON object in "MANIFEST-<id>.dbm", which "CURRENT" names.
#include "core/storage/embeddeddb/RyEmbeddedDb.h"

#include "core/base/RyLogStream.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

namespace ryEmbeddedDbDetail {

RyString manifestFileName(std::uint64_t manifestId)
{
    return RyString("MANIFEST-") + RyString::number(static_cast<unsigned long long>(manifestId)) + ".dbm";
}

}  // namespace ryEmbeddedDbDetail

namespace {

// The same 64 bits as a JSON integer: 2^63 and above print negative, and the
// open side reads them back bit for bit.
RyJsonValue integer(std::uint64_t value)
{
    return RyJsonValue(static_cast<long long>(value));
}

RyByteArray manifestText(const ryEmbeddedDbDetail::ManifestState_& state)
{
    RyJsonArray tables;
    for (const ryEmbeddedDbDetail::TableMeta_& meta : state.tables) {
        RyJsonObject table;
        table.insert("blobFileId", integer(meta.blobFileId));
        table.insert("fileId", integer(meta.fileId));
        table.insert("fileName", RyJsonValue(meta.fileName));
        table.insert("indexName", RyJsonValue(meta.indexName));
        table.insert("kind", RyJsonValue(static_cast<long long>(meta.kind)));
        table.insert("level", RyJsonValue(static_cast<long long>(meta.level)));
        table.insert("maxSequence", integer(meta.maxSequence));
        table.insert("minSequence", integer(meta.minSequence));
        table.insert("recordCount", integer(meta.recordCount));
        tables.append(RyJsonValue(std::move(table)));
    }
    RyJsonObject root;
    root.insert("activeWalId", integer(state.activeWalId));
    root.insert("manifestId", integer(state.manifestId));
    root.insert("maxSequence", integer(state.maxSequence));
    root.insert("nextTableId", integer(state.nextTableId));
    root.insert("nextWalId", integer(state.nextWalId));
    root.insert("replayFromWalId", integer(state.replayFromWalId));
    root.insert("tables", RyJsonValue(std::move(tables)));
    return RyByteArray(RyJsonDocument(root).toJson(0));
}

}  // namespace

using namespace ryEmbeddedDbDetail;

RyEmbeddedDbStatus RyEmbeddedDb::writeManifest_(bool& durable, ChangeNotice_& notice)
{
    durable = false;
    notice = ChangeNotice_{};
    const RyString name = manifestFileName(manifestState.manifestId);
    RyString error;
    bool manifestFolderSynced = false;
    if (!writeFileDurably(joinDbPath(rootDir_, name), manifestText(manifestState), &error, &manifestFolderSynced, "manifest"))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    RyByteArray current(name);
    current.append('\n');
    bool currentFolderSynced = false;
    if (!writeFileDurably(joinDbPath(rootDir_, "CURRENT"), current, &error, &currentFolderSynced, "current"))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    ++manifestState.manifestId;
    durable = manifestFolderSynced && currentFolderSynced;
    notice = ChangeNotice_{options_.changeNotifications, lastSequence, manifestState.manifestId};
    return RyEmbeddedDbStatus::success();
}

void RyEmbeddedDb::publishChangeNotification_(const ChangeNotice_& notice)
{
    if (!notice.pending)
        return;
    // The sink may wait (an IPC signal's shared mutex, held by a stopped
    // reader process); storeMutex is free by now, so only this commit's
    // thread waits for it.
    std::lock_guard<RyMutex> lock(publishMutex);
    if (!installedChangeSink || notice.manifestId <= lastPublishedManifestId)
        return;
    lastPublishedManifestId = notice.manifestId;
    // A lost notification costs a subscriber only a delay: the next commit
    // carries a greater counter.
    installedChangeSink->announce(notice.lastSequence, notice.manifestId);
}

void RyEmbeddedDb::settleCommit_(bool durable)
{
    if (!durable) {
        RY_LOG_WARNING("ry.core.storage.ryembeddeddb") << "embedded database commit is not durable yet; obsolete files kept";
        return;
    }
    // The current manifest is manifestId - 1; the one before it stays too,
    // for an open that finds "CURRENT" unreadable.
    const RyString prefix("MANIFEST-");
    const RyString suffix(".dbm");
    for (const RyString& path : listFilesWithAffixes(rootDir_, prefix, suffix)) {
        const std::int64_t id = parseFileNumber(fileNameOfPath(path), prefix, suffix);
        if (id > 0 && static_cast<std::uint64_t>(id) + 2 < manifestState.manifestId &&
            fileSystem().unlink(path.view()) == 0)
            reachStep("file.deleted", path);
    }
    // Manifest 0 never parses as a store file number; it is old once two
    // more exist.
    const RyString first = joinDbPath(rootDir_, manifestFileName(0));
    if (manifestState.manifestId > 2 && fileSystem().unlink(first.view()) == 0)
        reachStep("file.deleted", first);
}
