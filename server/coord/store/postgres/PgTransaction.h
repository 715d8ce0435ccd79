// PgTransaction: the statements of one store operation on one connection,
// keeping the first failure as a CoordResult code and message.
//
// After a failure every further call does nothing and answers false, so an
// operation checks once at the end.
// The failure also tells whether running the whole operation again may
// succeed: a serialisation failure or deadlock (40001, 40P01), or a
// connection lost before the commit was sent.
//
// Lives on the stack of one operation, while it holds its connection.
#pragma once

#include "server/coord/store/SqlTransaction.h"
#include "server/coord/store/postgres/PgConnection.h"

#include <string>
#include <vector>

class PgTransaction final : public SqlTransaction {
public:
    static constexpr const char* kUnavailableText = "The store is unavailable";

    explicit PgTransaction(PgConnection& connection) noexcept : connection_(connection) {}
    ~PgTransaction() override;
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    // The kept statement of `sql`; null after a failure.
    PgStatement* prepare(const char* sql) override;
    // Runs the statement; true when it completed.
    bool run(SqlStatement* statement) override;
    // Runs the statement at its first call, then steps through its rows.
    bool next(SqlStatement* statement) override;
    std::int64_t changes() const noexcept override { return changes_; }
    bool command(const char* sql) override;
    bool recoverTo(const char* name) override;
    bool uniqueViolation() const noexcept override { return sqlState_ == kUniqueViolation; }

    // The server's SQLSTATE of the failure, empty for one of ours.
    const std::string& sqlState() const noexcept { return sqlState_; }
    // A serialisation failure or deadlock: the operation may run again.
    bool retryable() const noexcept { return sqlState_ == "40001" || sqlState_ == "40P01"; }
    bool connectionLost() const noexcept { return connectionLost_; }

    // The code a server failure answers as.
    static CoordCode codeOf(const PgOutcome& outcome);

private:
    bool record_(const PgOutcome& outcome);

    static constexpr const char* kUniqueViolation = "23505";

    PgConnection& connection_;
    std::vector<PgStatement*> used_;
    std::int64_t changes_ = 0;
    std::string sqlState_;
    bool connectionLost_ = false;
};
