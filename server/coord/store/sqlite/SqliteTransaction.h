// SqliteTransaction: the statements of one store operation on one
// connection, keeping the first failure as a CoordResult code and message.
//
// Lives on the stack of one operation, under the lock of its connection.
// After a failure every further call does nothing and answers false, so an
// operation checks once at the end (or early, to skip work).
#pragma once

#include "server/coord/store/CoordResult.h"
#include "server/coord/store/sqlite/SqliteDatabase.h"

#include <string>
#include <vector>

class SqliteTransaction {
public:
    static constexpr const char* kBusyText = "The store is busy";

    explicit SqliteTransaction(SqliteDatabase& db) noexcept : db_(db) {}
    // Resets every statement it handed out: a statement left on a row would
    // keep its read transaction open (stale reads, a blocked checkpoint).
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // The kept statement of `sql` (a text with static storage); null after a
    // failure or when it does not prepare.
    SqliteStatement* prepare(const char* sql);

    // Steps to the end; true when the statement completed.
    bool run(SqliteStatement* statement);
    // The next row: true for a row, false at the end or on failure.
    bool next(SqliteStatement* statement);
    // Rows changed by the latest statement.
    std::int64_t changes() const noexcept { return db_.changes(); }

    void fail(CoordCode code, std::string message);
    bool failed() const noexcept { return code_ != CoordCode::Ok; }
    CoordCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

    // The failure as a result of any type.
    template <typename T>
    CoordResult<T> failure() const
    {
        return CoordResult<T>::failure(code_, message_);
    }

private:
    void failFromEngine_(SqliteStatement::Step step);

    SqliteDatabase& db_;
    std::vector<SqliteStatement*> used_;
    CoordCode code_ = CoordCode::Ok;
    std::string message_;
};
