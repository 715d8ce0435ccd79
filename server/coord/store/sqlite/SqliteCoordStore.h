// SqliteCoordStore: the coordination store in one SQLite file,
// <data folder>/coord.sqlite3, in WAL mode with full syncs, so tokens and
// leases survive a power cut.
//
// The data folder must be private (made 0700 when missing; an existing one
// is checked, never changed, and refused when group or others have any
// access). The file is created first, 0600 and exclusively, so the -wal and
// -shm files the library adds beside it take the same mode.
//
// Threads: every method may be called from any thread at once. Writes go
// through one writer connection behind `writerLock_`, each inside BEGIN
// IMMEDIATE, which also serialises them against other processes on the file
// (the admin command beside the running service). Reads take a connection
// of the reader pool. A lock held by another process for longer than the
// busy time-out (5 s) answers Unavailable.
#pragma once

#include "core/base/RyMutex.h"
#include "server/coord/store/SqlCoordStore.h"
#include "server/coord/store/sqlite/SqliteCoordSchema.h"
#include "server/coord/store/sqlite/SqliteDatabase.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The SQLite engine of SqlCoordStore: opening the file, its connections and
// how a transaction runs on them; the queries are the shared ones.
class SqliteCoordStore final : public SqlCoordStore {
public:
    static constexpr const char* kFileName = "coord.sqlite3";

    struct Options {
        std::string dataDir;
        int busyTimeoutMs = 5000;
        int readerConnections = 4;
        // Empty: the compiled-in migrations. Tests pass others.
        std::vector<SqliteMigration> migrations;
    };

    // Opens (creating when missing) the store of `options.dataDir` and
    // brings its schema up to date. Failures, with the file left as it was:
    // "data folder <dir> is not private", "store <path> is not a
    // coordination store" (another program's file, or not SQLite at all),
    // "store <path> has schema version <n>, this program knows <m>",
    // "migration <n> failed at: <SQL text>: <engine message>" (the schema
    // stays at the version before), "cannot open store <path>: <message>".
    static CoordResult<std::unique_ptr<SqliteCoordStore>> open(const Options& options);

    ~SqliteCoordStore() override;

    // The file's path.
    std::string location() const override { return path_; }
    // The schema version the file is at.
    int schemaVersion() const noexcept { return schemaVersion_; }

private:
    SqliteCoordStore(std::string path, const Options& options);

    // Inside BEGIN IMMEDIATE on the writer connection, under writerLock_;
    // inside runAudited on the same thread in a savepoint of that
    // transaction instead.
    CoordResult<> writeTransaction_(const TransactionBody& body) override;
    // On a reader connection of the pool.
    CoordResult<> readTransaction_(const TransactionBody& body, bool snapshot) override;
    CoordResult<> auditedTransaction_(const std::function<CoordResult<>()>& body,
        const TransactionBody& finish) override;
    // Writes take turns on the one writer connection, so feed rows are seen
    // in order without more.
    void beforeChangeInsert_(SqlTransaction&) override {}
    void afterChangeInsert_(SqlTransaction&) override {}

    std::unique_ptr<SqliteDatabase> takeReader_(std::string& error);
    void giveBackReader_(std::unique_ptr<SqliteDatabase> reader);
    bool openConnection_(SqliteDatabase& db, bool readOnly, std::string& error) const;

    // Fixed at construction.
    const std::string path_;
    const int busyTimeoutMs_;
    const int readerLimit_;
    int schemaVersion_ = 0;

    // The one writer connection, under writerLock_.
    RyMutex writerLock_;
    SqliteDatabase writer_;
    // The store whose runAudited transaction the calling thread is inside
    // (it then holds writerLock_).
    static thread_local const SqliteCoordStore* auditedWriter_;

    // Idle reader connections, under readersLock_ (each one used by one
    // caller at a time once taken).
    RyMutex readersLock_;
    std::vector<std::unique_ptr<SqliteDatabase>> readers_;
};
