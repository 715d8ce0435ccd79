// PgTransaction: the statements of one store operation on one connection,
// keeping the first failure as a CoordResult code and message.
//
// The same shape as the SQLite backend's: after a failure every further call
// does nothing and answers false, so an operation checks once at the end.
// The failure also tells whether running the whole operation again may
// succeed: a serialisation failure or deadlock (40001, 40P01), or a
// connection lost before the commit was sent.
//
// Lives on the stack of one operation, while it holds its connection.
#pragma once

#include "server/coord/store/CoordResult.h"
#include "server/coord/store/postgres/PgConnection.h"

#include <string>
#include <vector>

class PgTransaction {
public:
    static constexpr const char* kUnavailableText = "The store is unavailable";

    explicit PgTransaction(PgConnection& connection) noexcept : connection_(connection) {}
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    // The kept statement of `sql` (a text with static storage); null after a
    // failure.
    PgStatement* prepare(const char* sql);

    // Runs the statement; true when it completed.
    bool run(PgStatement* statement);
    // Runs the statement at its first call, then steps through its rows:
    // true for a row, false at the end or on failure.
    bool next(PgStatement* statement);
    // Rows changed by the latest statement run.
    std::int64_t changes() const noexcept { return changes_; }
    // A command without parameters.
    bool command(const char* sql);

    // After a failure inside savepoint `name`: rolls back to it and, when
    // that worked, clears the failure so the operation goes on.
    bool recoverTo(const char* name);

    void fail(CoordCode code, std::string message);
    bool failed() const noexcept { return code_ != CoordCode::Ok; }
    CoordCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    // The server's SQLSTATE of the failure, empty for one of ours.
    const std::string& sqlState() const noexcept { return sqlState_; }
    // A serialisation failure or deadlock: the operation may run again.
    bool retryable() const noexcept { return sqlState_ == "40001" || sqlState_ == "40P01"; }
    bool connectionLost() const noexcept { return connectionLost_; }

    template <typename T>
    CoordResult<T> failure() const
    {
        return CoordResult<T>::failure(code_, message_);
    }

    // The code a server failure answers as.
    static CoordCode codeOf(const PgOutcome& outcome);

private:
    bool record_(const PgOutcome& outcome);

    PgConnection& connection_;
    std::vector<PgStatement*> used_;
    std::int64_t changes_ = 0;
    CoordCode code_ = CoordCode::Ok;
    std::string message_;
    std::string sqlState_;
    bool connectionLost_ = false;
};
