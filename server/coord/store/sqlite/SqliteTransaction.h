// SqliteTransaction: the statements of one store operation on one SQLite
// connection, keeping the first failure as a CoordResult code and message.
//
// Lives on the stack of one operation, under the lock of its connection.
// After a failure every further call does nothing and answers false, so an
// operation checks once at the end (or early, to skip work).
#pragma once

#include "server/coord/store/SqlTransaction.h"
#include "server/coord/store/sqlite/SqliteDatabase.h"

#include <string>
#include <vector>

class SqliteTransaction final : public SqlTransaction {
public:
    static constexpr const char* kBusyText = "The store is busy";

    explicit SqliteTransaction(SqliteDatabase& db) noexcept : db_(db) {}
    // Resets every statement it handed out: a statement left on a row would
    // keep its read transaction open (stale reads, a blocked checkpoint).
    ~SqliteTransaction() override;
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    SqliteStatement* prepare(const char* sql) override;
    bool run(SqlStatement* statement) override;
    bool next(SqlStatement* statement) override;
    std::int64_t changes() const noexcept override { return db_.changes(); }
    bool command(const char* sql) override;
    bool recoverTo(const char* name) override;
    bool uniqueViolation() const noexcept override { return uniqueViolation_; }

private:
    void failFromEngine_(SqliteStatement::Step step);

    SqliteDatabase& db_;
    std::vector<SqliteStatement*> used_;
    bool uniqueViolation_ = false;
};
