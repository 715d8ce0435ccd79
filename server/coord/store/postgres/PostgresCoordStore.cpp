// Connecting, the schema, the transactions and their retries of the
// PostgreSQL engine.
#include "server/coord/store/postgres/PostgresCoordStore.h"

#include "server/coord/store/postgres/PgConnectionString.h"

#include <chrono>
#include <random>
#include <thread>

// ---- opening ----

thread_local const PostgresCoordStore* PostgresCoordStore::auditedStore_ = nullptr;
// Borrowed from the unique_ptr in auditedTransaction_ and set only while its body runs, so a write
// on another thread finds null and takes a connection of its own.
thread_local PgConnection* PostgresCoordStore::auditedConnection_ = nullptr;
// Cleared at the start of an attempt and only ever raised by the writes inside it, so one conflict
// is remembered even if later writes succeed.
thread_local bool PostgresCoordStore::auditedRetryable_ = false;

namespace {

// Rows carry an identity column "ord" for their insertion order; writers
// run side by side on snapshots, so an allocation locks its hotspot's row
// and steps past a duplicate key.
SqlDialect postgresDialect()
{
    SqlDialect dialect;
    dialect.insertOrder = "ord";
    dialect.lockRow = " FOR UPDATE";
    dialect.smallerOf = "LEAST";
    dialect.retriesDuplicateKeys = true;
    return dialect;
}

}  // namespace

// The location is the redacted string, which error messages may quote; the full connection string
// goes only into the pool's settings.
PostgresCoordStore::PostgresCoordStore(std::string location, const Options& options)
    : SqlCoordStore(postgresDialect()), location_(std::move(location)),
      pool_(PgConnection::Settings{options.conninfo, options.statementTimeoutMs, options.lockTimeoutMs,
                options.connectTimeoutS},
          options.connections)
{
}

PostgresCoordStore::~PostgresCoordStore() = default;

void PostgresCoordStore::pauseBeforeRetry_()
{
    // Apart at random, so two conflicting writers do not meet again.
    thread_local std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    // The remainder is 0 to 45, so the pause is 5 to 50 ms. The thread id in the seed sets threads
    // apart that start at the same clock reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 46));
}

CoordResult<std::unique_ptr<PostgresCoordStore>> PostgresCoordStore::open(const Options& options)
{
    using Result = CoordResult<std::unique_ptr<PostgresCoordStore>>;
    // An empty answer means the string is accepted. This comes before the store is built, so a
    // refused string opens no connection.
    const std::string refused = PgConnectionString::refusal(options.conninfo);
    if (!refused.empty())
        return Result::failure(CoordCode::Invalid, refused);
    std::unique_ptr<PostgresCoordStore> store(
        new PostgresCoordStore(PgConnectionString::redacted(options.conninfo), options));
    {
        PgOutcome why;
        // An unreachable server is reported here, before any migration starts; the connection then
        // goes back for the first operation to use.
        std::unique_ptr<PgConnection> first = store->pool_.take(why);
        if (!first)
            return Result::failure(CoordCode::Unavailable, "cannot connect to the store: " + why.message);
        store->pool_.giveBack(std::move(first));
    }
    const CoordResult<> migrated =
        store->migrate_(options.migrations.empty() ? PostgresCoordSchema::migrations() : options.migrations);
    if (!migrated.ok())
        return Result::failure(migrated.code, migrated.message);
    return Result::success(std::move(store));
}

CoordResult<> PostgresCoordStore::migrate_(const std::vector<PostgresMigration>& migrations)
{
    // The highest version this program can handle, which holds because the list is ascending. The
    // loop below applies one migration per turn and reads the database's version afresh under the
    // lock each time, so work done by another instance in between is seen.
    const int known = migrations.empty() ? 0 : migrations.back().version;
    PgOutcome why;
    std::unique_ptr<PgConnection> connection = pool_.open(why);
    if (!connection)
        return CoordResult<>::failure(CoordCode::Unavailable, "cannot connect to the store: " + why.message);
    auto undo = [&] { (void)connection->command("ROLLBACK"); };
    for (;;) {
        PgTransaction tx(*connection);
        // One instance migrates at a time; the others then find it done.
        tx.command("BEGIN");
        PgStatement* lock = tx.prepare("SELECT pg_advisory_xact_lock($1)");
        if (lock != nullptr)
            lock->bind(1, PostgresCoordSchema::kMigrationLock);
        // A failed prepare gives null, and run answers false on null, so the steps up to the check
        // of tx.failed() need no checks of their own.
        tx.run(lock);
        std::int64_t tables = 0;
        bool versioned = false;
        PgStatement* count = tx.prepare(
            "SELECT count(*), count(*) FILTER (WHERE table_name = 'schema_version') FROM information_schema.tables"
            " WHERE table_schema = current_schema()");
        if (tx.next(count)) {
            tables = count->int64(0);
            versioned = count->int64(1) > 0;
        }
        if (tx.failed()) {
            undo();
            return CoordResult<>::failure(tx.code(), "cannot open store " + location_ + ": " + tx.message());
        }
        int current = 0;
        // No tables at all means a new database, which starts at version 0. Tables without
        // schema_version belong to something else, and nothing may be created among them.
        if (tables > 0) {
            if (!versioned) {
                undo();
                return CoordResult<>::failure(CoordCode::Failed, "store " + location_ + " is not a coordination store");
            }
            PgStatement* version = tx.prepare("SELECT coalesce(max(version), 0) FROM schema_version");
            if (tx.next(version))
                current = static_cast<int>(version->int64(0));
            if (tx.failed()) {
                undo();
                return CoordResult<>::failure(CoordCode::Failed, "store " + location_ + " is not a coordination store");
            }
        }
        // A newer program has been here. With migrations up to 2 and a database at 3, the store is
        // refused rather than used with tables this program does not know.
        if (current > known) {
            undo();
            return CoordResult<>::failure(CoordCode::Failed, "store " + location_ + " has schema version " +
                std::to_string(current) + ", this program knows " + std::to_string(known));
        }
        const PostgresMigration* next = nullptr;
        for (const PostgresMigration& migration : migrations) {
            if (migration.version > current) {
                next = &migration;
                break;
            }
        }
        // Nothing is left to apply. The rollback discards no work, as this turn only read, and it
        // frees the advisory lock.
        if (next == nullptr) {
            undo();
            schemaVersion_ = current;
            return CoordResult<>::success({});
        }
        std::string failedStep;
        for (const char* step : next->steps) {
            if (!tx.command(step)) {
                failedStep = step;
                break;
            }
        }
        if (failedStep.empty()) {
            PgStatement* insert = tx.prepare("INSERT INTO schema_version (version, applied_at) VALUES ($1, 0)");
            if (insert != nullptr)
                insert->bind(1, next->version);
            if (!tx.run(insert))
                failedStep = "INSERT INTO schema_version";
        }
        if (!failedStep.empty()) {
            // The undo goes straight to the connection and not through tx, so tx.message() still
            // holds the error of the failed step.
            undo();
            return CoordResult<>::failure(CoordCode::Failed, "migration " + std::to_string(next->version) +
                " failed at: " + failedStep + ": " + tx.message());
        }
        // The commit makes the steps and their version row visible together and frees the lock;
        // the next turn takes it again.
        if (!tx.command("COMMIT"))
            return CoordResult<>::failure(tx.code(), "cannot open store " + location_ + ": " + tx.message());
    }
}

// ---- transactions ----

CoordResult<> PostgresCoordStore::transact_(const TransactionBody& body, const char* begin, bool commit)
{
    bool replaced = false;
    int attempts = 0;
    for (;;) {
        ++attempts;
        PgOutcome why;
        // After a loss the pool is bypassed with open, since another idle connection could be as
        // dead as the first.
        std::unique_ptr<PgConnection> connection = replaced ? pool_.open(why) : pool_.take(why);
        if (!connection)
            return CoordResult<>::failure(CoordCode::Unavailable,
                std::string(PgTransaction::kUnavailableText) + ": " + why.message);
        bool lost = false;
        bool retryable = false;
        bool committing = false;
        // The inner function ends the PgTransaction objects before the connection is given back.
        // Their destructors reset statements owned by that connection, which another thread may be
        // using, or which may be gone, once the pool has it.
        CoordResult<> result = [&] {
            PgTransaction tx(*connection);
            if (begin != nullptr && !tx.command(begin)) {
                lost = tx.connectionLost();
                return tx.failure<CoordNone>();
            }
            CoordResult<> answer = body(tx);
            // A body's own answer after a failed statement (NotFound for a
            // row it could not read) is only a consequence of that failure.
            if (tx.failed())
                answer = tx.failure<CoordNone>();
            if (tx.failed()) {
                lost = tx.connectionLost();
                retryable = tx.retryable();
            }
            // Without a BEGIN the statements ran on their own, so there is nothing to commit or
            // roll back.
            if (begin == nullptr)
                return answer;
            if (answer.ok() && commit) {
                committing = true;
                PgTransaction end(*connection);
                if (end.command("COMMIT"))
                    return answer;
                // A commit refused for a conflict changed nothing; a
                // connection lost during it may have committed, so that one
                // is not run again.
                retryable = end.retryable();
                return end.failure<CoordNone>();
            }
            // Also reached when the body refused without any SQL error. A fresh PgTransaction is
            // used because a failed tx would no longer send the command. The outcome is ignored,
            // as the answer is already settled.
            PgTransaction end(*connection);
            (void)end.command("ROLLBACK");
            return answer;
        }();
        pool_.giveBack(std::move(connection));
        if (result.ok())
            return result;
        // Attempts count from 1, so with kMaxAttempts at 5 the fifth conflict is returned to the
        // caller. The body runs anew each time and must not rely on what an earlier run left
        // behind.
        if (retryable && attempts < kMaxAttempts) {
            pauseBeforeRetry_();
            continue;
        }
        if (lost && !replaced && !committing) {
            // Idle connections may all have died with the server: drop them
            // and try once on a new one.
            replaced = true;
            pool_.dropIdle();
            continue;
        }
        return result;
    }
}

CoordResult<> PostgresCoordStore::writeTransaction_(const TransactionBody& body)
{
    // A write inside an audited body joins that transaction, so it commits or vanishes together
    // with the audit. The savepoint lets a failed write be undone without ending the outer
    // transaction.
    if (auditedStore_ == this && auditedConnection_ != nullptr) {
        PgConnection& connection = *auditedConnection_;
        PgTransaction begin(connection);
        if (!begin.command("SAVEPOINT audited_write"))
            return begin.failure<CoordNone>();
        bool retryable = false;
        CoordResult<> result = [&] {
            PgTransaction tx(connection);
            CoordResult<> answer = body(tx);
            if (answer.ok() && tx.failed())
                answer = tx.failure<CoordNone>();
            retryable = tx.retryable();
            return answer;
        }();
        // A conflict cannot be cured by repeating just this write, because the snapshot belongs to
        // the outer transaction. The flag tells auditedTransaction_ to run the whole body again.
        if (retryable)
            auditedRetryable_ = true;
        PgTransaction end(connection);
        // Rolling back to a savepoint keeps the savepoint itself, so the release below follows in
        // both cases. A failed release replaces only a good answer, so the first error is kept.
        if (!result.ok())
            (void)end.command("ROLLBACK TO SAVEPOINT audited_write");
        if (!end.command("RELEASE SAVEPOINT audited_write") && result.ok())
            result = end.failure<CoordNone>();
        return result;
    }
    return transact_(body, "BEGIN ISOLATION LEVEL REPEATABLE READ", true);
}

CoordResult<> PostgresCoordStore::readTransaction_(const TransactionBody& body, bool snapshot)
{
    return transact_(body, snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : nullptr, true);
}

CoordResult<> PostgresCoordStore::auditedTransaction_(const std::function<CoordResult<>()>& body,
    const TransactionBody& finish)
{
    // An inner call would overwrite the thread's pointers and clear them on its way out, leaving
    // the rest of the outer body outside its transaction.
    if (auditedStore_ == this)
        return CoordResult<>::failure(CoordCode::Failed, "Audited transactions do not nest");
    bool replaced = false;
    for (int attempt = 1;; ++attempt) {
        PgOutcome why;
        std::unique_ptr<PgConnection> connection = replaced ? pool_.open(why) : pool_.take(why);
        if (!connection)
            return CoordResult<>::failure(CoordCode::Unavailable,
                std::string(PgTransaction::kUnavailableText) + ": " + why.message);
        bool lost = false;
        bool retryable = false;
        bool committing = false;
        CoordResult<> result = [&] {
            {
                PgTransaction begin(*connection);
                if (!begin.command("BEGIN ISOLATION LEVEL REPEATABLE READ")) {
                    lost = begin.connectionLost();
                    return begin.failure<CoordNone>();
                }
            }
            auditedStore_ = this;
            auditedConnection_ = connection.get();
            auditedRetryable_ = false;
            CoordResult<> answer = CoordResult<>::failure(CoordCode::Failed, "The operation failed");
            try {
                answer = body();
            } catch (...) {
                // Cleared before the exception leaves, or later writes on this thread would use a
                // connection that is no longer held.
                auditedStore_ = nullptr;
                auditedConnection_ = nullptr;
                (void)connection->command("ROLLBACK");
                throw;
            }
            auditedStore_ = nullptr;
            auditedConnection_ = nullptr;
            retryable = auditedRetryable_;
            if (answer.ok()) {
                // Runs after the pointers are cleared but on the same connection, so what finish
                // writes is committed with the body's writes or not at all. It is skipped when the
                // body failed.
                PgTransaction tx(*connection);
                answer = finish(tx);
                if (tx.failed()) {
                    retryable = tx.retryable();
                    lost = tx.connectionLost();
                    answer = tx.failure<CoordNone>();
                }
            }
            if (answer.ok()) {
                committing = true;
                PgTransaction commit(*connection);
                if (commit.command("COMMIT"))
                    return answer;
                retryable = commit.retryable();
                return commit.failure<CoordNone>();
            }
            (void)connection->command("ROLLBACK");
            return answer;
        }();
        // The body's writes keep their own PgTransaction and pass up only the conflict flag, so a
        // connection lost there is learned by asking the connection itself.
        lost = lost || !connection->usable();
        pool_.giveBack(std::move(connection));
        if (result.ok())
            return result;
        if (retryable && attempt < kMaxAttempts) {
            pauseBeforeRetry_();
            continue;
        }
        // Replacement is tried only after the first attempt; a connection lost on a rerun after a
        // conflict is answered as it is. A loss during COMMIT is not repeated, because the commit
        // may have taken effect.
        if (lost && !replaced && !committing && attempt == 1) {
            replaced = true;
            pool_.dropIdle();
            continue;
        }
        return result;
    }
}

void PostgresCoordStore::beforeChangeInsert_(SqlTransaction& tx)
{
    // Numbers are handed out at the insert but seen at the commit: without
    // taking turns here, row 41 could commit after row 42, and a reader that
    // had seen 42 would never read 41. Held until this transaction ends.
    SqlStatement* lock = tx.prepare("SELECT pg_advisory_xact_lock($1)");
    // A null here means tx has already failed; run then does nothing and the operation reports
    // that first failure.
    if (lock != nullptr)
        lock->bind(1, PostgresCoordSchema::kChangeFeedLock);
    tx.run(lock);
}

void PostgresCoordStore::afterChangeInsert_(SqlTransaction& tx)
{
    // Delivered at the commit, and only with it.
    SqlStatement* notify = tx.prepare("SELECT pg_notify($1, '')");
    // pg_notify is a function and so can take the channel as a bound parameter, which the NOTIFY
    // command cannot.
    if (notify != nullptr)
        notify->bind(1, PostgresCoordSchema::kChannel);
    tx.run(notify);
}
