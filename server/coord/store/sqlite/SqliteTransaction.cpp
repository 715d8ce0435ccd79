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

bool SqliteTransaction::run(SqliteStatement* statement)
{
    if (failed() || statement == nullptr)
        return false;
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

bool SqliteTransaction::next(SqliteStatement* statement)
{
    if (failed() || statement == nullptr)
        return false;
    const SqliteStatement::Step step = statement->step();
    if (step == SqliteStatement::Step::Row)
        return true;
    if (step != SqliteStatement::Step::Done)
        failFromEngine_(step);
    return false;
}

void SqliteTransaction::fail(CoordCode code, std::string message)
{
    if (failed())
        return;
    code_ = code;
    message_ = std::move(message);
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
    else if (code == SQLITE_CONSTRAINT)
        fail(CoordCode::Conflict, db_.errorMessage());
    else
        fail(CoordCode::Failed, db_.errorMessage());
}
