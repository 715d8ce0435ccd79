// Opening, the connections and the transactions of the SQLite engine.
#include "server/coord/store/sqlite/SqliteCoordStore.h"

#include "core/base/RyMutexLocker.h"
#include "core/platform/fs/PrivateFile.h"
#include "server/coord/store/sqlite/SqliteTransaction.h"

#include <sqlite3.h>

#include <filesystem>
#include <string_view>

// ---- opening ----

namespace {

// Rows keep their insertion order in rowid; writers take turns on one
// connection and see every commit, so they need no row lock and meet no
// duplicate key they could not see.
SqlDialect sqliteDialect()
{
    SqlDialect dialect;
    dialect.insertOrder = "rowid";
    dialect.lockRow = "";
    dialect.smallerOf = "min";
    dialect.retriesDuplicateKeys = false;
    return dialect;
}

}  // namespace

// One slot per thread, holding the store rather than a flag: a write to a second store from inside
// the first one's audited body finds another address here and takes that store's own lock.
thread_local const SqliteCoordStore* SqliteCoordStore::auditedWriter_ = nullptr;

// Only records the settings; open() does all the work on the file.
SqliteCoordStore::SqliteCoordStore(std::string path, const Options& options)
    : SqlCoordStore(sqliteDialect()), path_(std::move(path)), busyTimeoutMs_(options.busyTimeoutMs), readerLimit_(options.readerConnections)
{
}

// Members go in reverse order of declaration, so the idle readers close before the writer
// connection.
SqliteCoordStore::~SqliteCoordStore() = default;

// The busy time-out belongs to a connection, not to the file, so the writer and each new reader
// pass through here to wait equally long for a lock.
bool SqliteCoordStore::openConnection_(SqliteDatabase& db, bool readOnly, std::string& error) const
{
    if (!db.open(path_, readOnly, error))
        return false;
    // A plain number: nothing from outside reaches this text.
    const std::string timeout = "PRAGMA busy_timeout = " + std::to_string(busyTimeoutMs_);
    return db.exec(timeout.c_str(), error);
}

CoordResult<std::unique_ptr<SqliteCoordStore>> SqliteCoordStore::open(const Options& options)
{
    using Result = CoordResult<std::unique_ptr<SqliteCoordStore>>;
    const std::string& folder = options.dataDir;
    if (folder.empty() || !ry::plat::preparePrivateFolder(folder))
        return Result::failure(CoordCode::Failed, "data folder " + folder + " is not private");
    // preparePrivateFolder accepts a folder others may read; the store's
    // folder holds hashes and keys, so any access by group or others is
    // refused (and left as it is).
    std::error_code ec;
    // The mask keeps the group and other bits: 0750 leaves 0050 and is refused, 0700 leaves
    // nothing and passes.
    const auto folderPermissions = std::filesystem::status(folder, ec).permissions();
    if (ec || (folderPermissions & std::filesystem::perms(0077)) != std::filesystem::perms::none)
        return Result::failure(CoordCode::Failed, "data folder " + folder + " is not private");

    const std::string path = folder + "/" + kFileName;
    {
        // This scope ends before SQLite opens the file. On POSIX systems, closing any descriptor
        // of a file drops the process's fcntl locks on it, which would include SQLite's.
        ry::plat::UniqueFd fd;
        const ry::plat::PrivateFileOpen created = ry::plat::createPrivateFile(folder, kFileName, fd);
        if (created == ry::plat::PrivateFileOpen::Failed)
            return Result::failure(CoordCode::Failed, "cannot open store " + path + ": cannot create the file");
    }
    // Never through a link: the folder is private, so a link there was not
    // made by this program.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::regular)
        return Result::failure(CoordCode::Failed, "store " + path + " is not a coordination store");
    const auto filePermissions = std::filesystem::status(path, ec).permissions();
    if (ec || (filePermissions & std::filesystem::perms(0077)) != std::filesystem::perms::none)
        return Result::failure(CoordCode::Failed, "store " + path + " is readable by other users");

    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<SqliteCoordStore> store(new SqliteCoordStore(path, options));
    SqliteDatabase& db = store->writer_;
    std::string error;
    // SQLite reads the file's content lazily, so a file that is no database can still pass here;
    // the first query below finds it out.
    if (!store->openConnection_(db, false, error))
        return Result::failure(CoordCode::Failed, "cannot open store " + path + ": " + error);

    const std::vector<SqliteMigration>& migrations =
        options.migrations.empty() ? SqliteCoordSchema::migrations() : options.migrations;
    // Takes the last entry as the highest, which holds only while the list is in ascending order.
    const int known = migrations.empty() ? 0 : migrations.back().version;
    const std::string notOurs = "store " + path + " is not a coordination store";

    // Everything before the pragmas below only reads: a file that is not
    // ours must stay byte for byte as it was.
    std::int64_t objects = 0;
    std::int64_t applicationId = 0;
    {
        // No BEGIN is issued, so the queries only read. The scope resets both statements at its
        // end; one left on its row would keep a read transaction open, in which the journal mode
        // cannot change.
        SqliteTransaction tx(db);
        SqliteStatement* count = tx.prepare("SELECT count(*) FROM sqlite_master");
        if (tx.next(count))
            objects = count->int64(0);
        SqliteStatement* id = tx.prepare("PRAGMA application_id");
        if (tx.next(id))
            applicationId = id->int64(0);
        // A lock held elsewhere says nothing about whose file it is, so it stays Unavailable; any
        // other failure to read counts as a foreign file.
        if (tx.failed()) {
            if (tx.code() == CoordCode::Unavailable)
                return Result::failure(CoordCode::Unavailable, tx.message());
            return Result::failure(CoordCode::Failed, notOurs);
        }
    }
    int current = 0;
    // A newly created file has no objects and id 0, so it skips this block and starts at version
    // 0. A file with tables but id 0 enters it and is refused.
    if (objects > 0 || applicationId != 0) {
        if (applicationId != SqliteCoordSchema::kApplicationId)
            return Result::failure(CoordCode::Failed, notOurs);
        SqliteTransaction tx(db);
        SqliteStatement* version = tx.prepare("SELECT coalesce(max(version), 0) FROM schema_version");
        if (tx.next(version))
            current = static_cast<int>(version->int64(0));
        if (tx.failed())
            return Result::failure(CoordCode::Failed, notOurs);
        // A file at version 5 is refused by a program whose list ends at 4, before anything is
        // written to it.
        if (current > known)
            return Result::failure(CoordCode::Failed, "store " + path + " has schema version " +
                std::to_string(current) + ", this program knows " + std::to_string(known));
    }

    // Full syncs: an issued token or a granted lease must survive a power cut.
    if (!db.exec("PRAGMA journal_mode = WAL", error) || !db.exec("PRAGMA synchronous = FULL", error) ||
        !db.exec("PRAGMA foreign_keys = ON", error))
        return Result::failure(CoordCode::Failed, "cannot open store " + path + ": " + error);

    for (const SqliteMigration& migration : migrations) {
        // With the file at 2 and a list of 1 to 4, versions 3 and 4 run, each in its own
        // transaction; if 4 fails, the file stays at 3.
        if (migration.version <= current)
            continue;
        bool busy = false;
        // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
        // halfway through the steps.
        if (!db.exec("BEGIN IMMEDIATE", error, &busy))
            return Result::failure(busy ? CoordCode::Unavailable : CoordCode::Failed,
                "cannot open store " + path + ": " + error);
        std::string failedStep;
        for (const char* step : migration.steps) {
            if (!db.exec(step, error)) {
                failedStep = step;
                break;
            }
        }
        if (failedStep.empty()) {
            // Recorded after the steps because on a new file they must first create
            // schema_version. A failed prepare gives null, which run() answers with false, so both
            // failures end in the branch below.
            SqliteTransaction tx(db);
            SqliteStatement* insert =
                tx.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, 0)");
            if (insert != nullptr)
                insert->bind(1, migration.version);
            if (!tx.run(insert)) {
                failedStep = "INSERT INTO schema_version";
                error = tx.message();
            }
        }
        if (!failedStep.empty()) {
            // A separate string, so that the rollback cannot overwrite the message of the step
            // that failed.
            std::string ignored;
            (void)db.exec("ROLLBACK", ignored);
            return Result::failure(CoordCode::Failed, "migration " + std::to_string(migration.version) +
                " failed at: " + failedStep + ": " + error);
        }
        if (!db.exec("COMMIT", error))
            return Result::failure(CoordCode::Failed, "cannot open store " + path + ": " + error);
        current = migration.version;
    }
    // Set before the store is handed out and not changed afterwards, which lets schemaVersion()
    // read it without a lock.
    store->schemaVersion_ = current;
    return Result::success(std::move(store));
}

// Hands over an idle connection, or opens one when none is idle. Opening happens after the lock is
// released, so a slow open does not hold up other readers; null means that opening failed.
std::unique_ptr<SqliteDatabase> SqliteCoordStore::takeReader_(std::string& error)
{
    {
        RyMutexLocker locker(&readersLock_);
        if (!readers_.empty()) {
            std::unique_ptr<SqliteDatabase> reader = std::move(readers_.back());
            readers_.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<SqliteDatabase>();
    if (!openConnection_(*reader, true, error))
        return nullptr;
    return reader;
}

// The limit counts idle connections, not those in use: with a limit of 4, six simultaneous reads
// open six connections, and two of them close on return.
void SqliteCoordStore::giveBackReader_(std::unique_ptr<SqliteDatabase> reader)
{
    RyMutexLocker locker(&readersLock_);
    // Beyond the limit the connection closes; a burst does not keep its
    // connections open for ever.
    if (static_cast<int>(readers_.size()) < readerLimit_)
        readers_.push_back(std::move(reader));
}

// ---- transactions ----

namespace {

// `body` on `db`; a failed statement fails an Ok answer of the body.
CoordResult<> runBody(SqliteDatabase& db, const std::function<CoordResult<>(SqlTransaction&)>& body)
{
    // Expects the caller to have begun any transaction it needs. `tx` resets the body's statements
    // on return, before the caller commits or rolls back.
    SqliteTransaction tx(db);
    CoordResult<> answer = body(tx);
    // Catches a body that overlooked a false answer from run() or next(); without this its partial
    // work would be committed.
    if (answer.ok() && tx.failed())
        answer = tx.failure<CoordNone>();
    return answer;
}

// Ends the transaction of `db`: COMMIT when `result` is Ok (a refused
// commit becomes the answer), else ROLLBACK.
CoordResult<> endTransaction(SqliteDatabase& db, CoordResult<> result)
{
    if (result.ok()) {
        SqliteTransaction commit(db);
        if (commit.command("COMMIT"))
            return result;
        result = commit.failure<CoordNone>();
    }
    // Also reached after a refused COMMIT, which can leave the transaction open; the next BEGIN on
    // this connection would then fail. The answer is dropped because SQLite rolls back by itself
    // after some errors, and ROLLBACK then finds no transaction.
    SqliteTransaction rollback(db);
    (void)rollback.command("ROLLBACK");
    return result;
}

}  // namespace

CoordResult<> SqliteCoordStore::writeTransaction_(const TransactionBody& body)
{
    // This thread already holds writerLock_ and has a transaction open, and SQLite refuses a BEGIN
    // inside another. The savepoint lets this write fail alone; its success becomes lasting only
    // with the outer COMMIT.
    if (auditedWriter_ == this) {
        SqliteTransaction begin(writer_);
        if (!begin.command("SAVEPOINT audited_write"))
            return begin.failure<CoordNone>();
        CoordResult<> result = runBody(writer_, body);
        SqliteTransaction end(writer_);
        // ROLLBACK TO undoes the changes but leaves the savepoint in place, so the RELEASE below
        // is needed on both paths.
        if (!result.ok())
            (void)end.command("ROLLBACK TO audited_write");
        if (!end.command("RELEASE audited_write") && result.ok())
            result = end.failure<CoordNone>();
        return result;
    }
    RyMutexLocker locker(&writerLock_);
    {
        SqliteTransaction begin(writer_);
        if (!begin.command("BEGIN IMMEDIATE"))
            return begin.failure<CoordNone>();
    }
    // runBody finishes first, as the argument, so its statements are reset before COMMIT or
    // ROLLBACK runs.
    return endTransaction(writer_, runBody(writer_, body));
}

// Without `snapshot` each statement sees the latest commit at its own start; with it, all of them
// see the state fixed by the first read. Even inside an audited body this uses a separate
// connection, so that body's uncommitted writes are not visible here.
CoordResult<> SqliteCoordStore::readTransaction_(const TransactionBody& body, bool snapshot)
{
    std::string error;
    std::unique_ptr<SqliteDatabase> reader = takeReader_(error);
    if (!reader)
        return CoordResult<>::failure(CoordCode::Failed, error);
    // The lambda brings its early return back to giveBackReader_. If the body throws, `reader` is
    // destroyed instead, so no connection with an open transaction enters the pool.
    CoordResult<> result = [&] {
        SqliteTransaction begin(*reader);
        if (snapshot && !begin.command("BEGIN"))
            return begin.failure<CoordNone>();
        CoordResult<> answer = runBody(*reader, body);
        if (snapshot) {
            SqliteTransaction end(*reader);
            (void)end.command("COMMIT");
        }
        return answer;
    }();
    giveBackReader_(std::move(reader));
    return result;
}

// Makes the writes of `body` and those of `finish` commit or vanish together. The lock is held
// throughout, so `body` must write on the calling thread: a write from another thread waits for
// this call to end.
CoordResult<> SqliteCoordStore::auditedTransaction_(const std::function<CoordResult<>()>& body,
    const TransactionBody& finish)
{
    // The writer lock is not recursive: a nested call would wait for itself.
    if (auditedWriter_ == this)
        return CoordResult<>::failure(CoordCode::Failed, "Audited transactions do not nest");
    RyMutexLocker locker(&writerLock_);
    {
        SqliteTransaction begin(writer_);
        if (!begin.command("BEGIN IMMEDIATE"))
            return begin.failure<CoordNone>();
    }
    // Set only once BEGIN has succeeded; from here writeTransaction_ on this thread uses
    // savepoints.
    auditedWriter_ = this;
    CoordResult<> result = CoordResult<>::failure(CoordCode::Failed, "The operation failed");
    try {
        result = body();
    } catch (...) {
        // Cleared before the exception leaves, or later writes of this thread would skip the lock
        // and open savepoints with no transaction around them.
        auditedWriter_ = nullptr;
        SqliteTransaction rollback(writer_);
        (void)rollback.command("ROLLBACK");
        throw;
    }
    // `finish` works on the transaction it is given and must not start a store write: with the
    // slot cleared, that would wait for the lock this thread holds.
    auditedWriter_ = nullptr;
    if (result.ok())
        result = runBody(writer_, finish);
    return endTransaction(writer_, std::move(result));
}
