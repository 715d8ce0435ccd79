// Test access to the store's private steps: sets the directory paths a store
// would get when opened and calls the steps the tests drive directly.
// Production code never uses it.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"

#include <vector>

class RyEmbeddedDbTestAccess {
public:
    // rootDir = `root`, tablesDir = root/"tables", tempDir = root/"tmp",
    // walDir = root/"wal", blobDir = root/"blobs".
    static void setDirectories(RyEmbeddedDb& db, const RyString& root)
    {
        db.rootDir_ = root;
        db.tablesDir_ = ryEmbeddedDbDetail::joinDbPath(root, "tables");
        db.tempDir_ = ryEmbeddedDbDetail::joinDbPath(root, "tmp");
        db.walDir_ = ryEmbeddedDbDetail::joinDbPath(root, "wal");
        db.blobDir_ = ryEmbeddedDbDetail::joinDbPath(root, "blobs");
    }
    static void setTempDir(RyEmbeddedDb& db, const RyString& temp) { db.tempDir_ = temp; }
    static const RyString& tablesDir(const RyEmbeddedDb& db) { return db.tablesDir_; }
    static const RyString& tempDir(const RyEmbeddedDb& db) { return db.tempDir_; }

    static RyEmbeddedDbStatus writeTable(const RyEmbeddedDb& db, const ryEmbeddedDbDetail::TableMeta_& meta,
                                         const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        return db.writeTable_(meta, entries);
    }

    static bool decodeBlock(const ryEmbeddedDbDetail::TableHandle_& handle,
                            const ryEmbeddedDbDetail::SparseIndexEntry_& block,
                            std::vector<ryEmbeddedDbDetail::TableEntry_>& entries)
    {
        return handle.decodeBlock_(block, entries);
    }
};
