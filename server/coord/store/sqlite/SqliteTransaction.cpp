/*
 * Runs statements on a borrowed connection and turns engine results into the store's codes: locks
 * become Unavailable, broken constraints Conflict, the rest Failed. It issues no BEGIN or COMMIT
 * of its own; callers send those through command().
 */
#include "server/coord/store/sqlite/SqliteTransaction.h"

#include <sqlite3.h>

SqliteTransaction::~SqliteTransaction()
{
    for (SqliteStatement* statement : used_)
        statement->reset();
}

SqliteStatement* SqliteTransaction::prepare(const char* sql)
{
    if (failed())
        return nullptr;
    std::string error;
    SqliteStatement* statement = db_.statement(sql, error);
    if (statement == nullptr)
        fail(CoordCode::Failed, error);
    else
        used_.push_back(statement);
    return statement;
}

// Steps to the end and discards any rows, so a statement that returns some still completes.
bool SqliteTransaction::run(SqlStatement* base)
{
    if (failed() || base == nullptr)
        return false;
    // Only this engine's statements reach its transactions.
    auto* statement = static_cast<SqliteStatement*>(base);
    for (;;) {
        const SqliteStatement::Step step = statement->step();
        if (step == SqliteStatement::Step::Done)
            return true;
        if (step != SqliteStatement::Step::Row) {
            failFromEngine_(step);
            return false;
        }
    }
}

// False means either no more rows or a failure; failed() tells them apart.
bool SqliteTransaction::next(SqlStatement* base)
{
    if (failed() || base == nullptr)
        return false;
    auto* statement = static_cast<SqliteStatement*>(base);
    const SqliteStatement::Step step = statement->step();
    if (step == SqliteStatement::Step::Row)
        return true;
    if (step != SqliteStatement::Step::Done)
        failFromEngine_(step);
    return false;
}

bool SqliteTransaction::command(const char* sql)
{
    return run(prepare(sql));
}

// Uses exec because this text is built on the spot, while kept statements are found by address. It
// also works after a failure, when command() would do nothing.
bool SqliteTransaction::recoverTo(const char* name)
{
    // Names are the store's own constants, never from outside.
    const std::string sql = std::string("ROLLBACK TO SAVEPOINT ") + name;
    std::string error;
    if (!db_.exec(sql.c_str(), error))
        return false;
    clearFailure_();
    uniqueViolation_ = false;
    return true;
}

void SqliteTransaction::failFromEngine_(SqliteStatement::Step step)
{
    if (step == SqliteStatement::Step::Busy) {
        fail(CoordCode::Unavailable, kBusyText);
        return;
    }
    const int code = db_.errorCode() & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        fail(CoordCode::Unavailable, kBusyText);
    else if (code == SQLITE_CONSTRAINT) {
        const int extended = db_.errorCode();
        // Worked out before fail(), which would make failed() true. A foreign key violation is a
        // Conflict too but leaves this false.
        uniqueViolation_ = !failed() && (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY);
        fail(CoordCode::Conflict, db_.errorMessage());
    }
    else
        fail(CoordCode::Failed, db_.errorMessage());
}
