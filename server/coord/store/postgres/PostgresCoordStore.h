// PostgresCoordStore: the coordination store in a PostgreSQL database,
// for a service that runs as several instances over one database.
//
// Reached through a libpq connection string given as it is ("store" option
// postgresql://... or postgres://...); a string holding a password or naming
// a remote TCP host without sslmode=verify-full is refused before any
// connection (PgConnectionString). open() brings the schema up to date.
//
// Every operation is one transaction at REPEATABLE READ on a connection of
// the pool, retried up to 5 times after a random 5-50 ms pause on a
// serialisation failure or deadlock; a connection found broken is replaced
// once, then the operation answers Unavailable. Each connection has a 5 s
// statement and lock time-out, so a stuck database answers Unavailable well
// inside an agent's request time-out. Times are the callers' milliseconds
// (never the server's clock), as with SQLite.
//
// A write that appends to the change feed first takes one advisory lock,
// which it holds until it commits: feed rows become visible in sequence
// order, so a reader that has seen row n never misses a row below n. The
// same transaction notifies PostgresCoordSchema::kChannel.
//
// Threads: every method may be called from any thread at once.
#pragma once

#include "server/coord/store/SqlCoordStore.h"
#include "server/coord/store/postgres/PgConnectionPool.h"
#include "server/coord/store/postgres/PgTransaction.h"
#include "server/coord/store/postgres/PostgresCoordSchema.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The PostgreSQL engine of SqlCoordStore: connecting, the schema, the pool
// and how a transaction runs (with its retries); the queries are the shared
// ones.
class PostgresCoordStore final : public SqlCoordStore {
public:
    static constexpr int kMaxAttempts = 5;

    struct Options {
        std::string conninfo;
        // Idle connections kept: the service gives its pool's threads + 2.
        int connections = 6;
        int statementTimeoutMs = 5000;
        int lockTimeoutMs = 5000;
        int connectTimeoutS = 5;
        // Empty: the compiled-in migrations. Tests pass others.
        std::vector<PostgresMigration> migrations;
    };

    // Connects and brings the schema up to date. Failures: the connection
    // string's refusal, "cannot connect to the store: <message>"
    // (Unavailable), "database <name> is not a coordination store" (tables
    // of another program), "store has schema version <n>, this program knows
    // <m>", "migration <n> failed at: <SQL text>: <server message>".
    static CoordResult<std::unique_ptr<PostgresCoordStore>> open(const Options& options);

    ~PostgresCoordStore() override;

    // The connection string with any credential removed.
    std::string location() const override { return location_; }
    int schemaVersion() const noexcept { return schemaVersion_; }
    const PgConnection::Settings& connectionSettings() const noexcept { return pool_.settings(); }

private:
    PostgresCoordStore(std::string location, const Options& options);

    // In a REPEATABLE READ transaction, committing when it answers Ok, with
    // the retries above. Inside runAudited on the same thread it runs in a
    // savepoint of that transaction instead.
    CoordResult<> writeTransaction_(const TransactionBody& body) override;
    // Outside a transaction (one statement sees one state) or, with
    // `snapshot`, in a read-only REPEATABLE READ one.
    CoordResult<> readTransaction_(const TransactionBody& body, bool snapshot) override;
    CoordResult<> auditedTransaction_(const std::function<CoordResult<>()>& body,
        const TransactionBody& finish) override;
    // Takes the feed's advisory lock before the insert, notifies after it.
    void beforeChangeInsert_(SqlTransaction& tx) override;
    void afterChangeInsert_(SqlTransaction& tx) override;

    // The common loop of reads and writes.
    CoordResult<> transact_(const TransactionBody& body, const char* begin, bool commit);

    static void pauseBeforeRetry_();
    CoordResult<> migrate_(const std::vector<PostgresMigration>& migrations);

    // Fixed at construction.
    const std::string location_;
    int schemaVersion_ = 0;

    // Locks itself.
    PgConnectionPool pool_;

    // The runAudited transaction the calling thread is inside: its store,
    // its connection, and whether a write in it met a conflict that a new
    // run of the whole body may not meet.
    static thread_local const PostgresCoordStore* auditedStore_;
    static thread_local PgConnection* auditedConnection_;
    static thread_local bool auditedRetryable_;
};
