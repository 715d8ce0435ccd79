/*
 * Holds one SQLite connection together with the statements prepared on it. One-off text goes
 * through exec, while repeated queries go through statement(), which prepares a text on first use
 * and hands the same object back later. The connection has no mutex of its own, so its user must
 * keep other threads out.
 */
#include "server/coord/store/sqlite/SqliteDatabase.h"

#include <sqlite3.h>

SqliteDatabase::~SqliteDatabase()
{
    // Finalized first, because sqlite3_close_v2 keeps a connection alive while statements of it
    // remain.
    statements_.clear();
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
}

bool SqliteDatabase::open(const std::string& path, bool readOnly, std::string& error)
{
    // No SQLITE_OPEN_CREATE: the file is made beforehand, private, so the
    // library never creates it with the process's umask.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
        SQLITE_OPEN_PRIVATECACHE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    // Lets errorCode() tell a unique violation from other constraint failures.
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
    return true;
}

bool SqliteDatabase::exec(const char* sql, std::string& error, bool* busy)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY.
    if (busy != nullptr)
        *busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    if (rc == SQLITE_OK)
        return true;
    error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return false;
}

SqliteStatement* SqliteDatabase::statement(const char* sql, std::string& error)
{
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        found->second->reset();
        return found->second.get();
    }
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(prepared);
        return nullptr;
    }
    auto owned = std::make_unique<SqliteStatement>(prepared);
    SqliteStatement* result = owned.get();
    statements_.emplace(sql, std::move(owned));
    return result;
}

std::string SqliteDatabase::errorMessage() const
{
    return db_ != nullptr ? sqlite3_errmsg(db_) : "database is not open";
}

int SqliteDatabase::errorCode() const noexcept
{
    return db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
}

std::int64_t SqliteDatabase::changes() const noexcept
{
    return db_ != nullptr ? sqlite3_changes64(db_) : 0;
}
