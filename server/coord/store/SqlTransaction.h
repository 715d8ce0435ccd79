// SqlTransaction: the statements of one store operation on one connection,
// keeping the first failure as a CoordResult code and message.
//
// After a failure every further call does nothing and answers false, so an
// operation checks once at the end (or early, to skip work). SQL texts are
// written once for both engines, with parameters as ?1, ?2 ...; each engine
// reads them in its own way. Texts must have static storage (or live as
// long as the store): statements are kept by the address of their text.
//
// Lives on the stack of one operation, while it holds its connection.
#pragma once

#include "server/coord/store/CoordResult.h"
#include "server/coord/store/SqlStatement.h"

#include <string>

class SqlTransaction {
public:
    virtual ~SqlTransaction() = default;

    // The kept statement of `sql`; null after a failure or when it does not
    // prepare.
    virtual SqlStatement* prepare(const char* sql) = 0;
    // Runs the statement to its end; true when it completed.
    virtual bool run(SqlStatement* statement) = 0;
    // The next row: true for a row, false at the end or on failure.
    virtual bool next(SqlStatement* statement) = 0;
    // Rows changed by the latest statement run.
    virtual std::int64_t changes() const noexcept = 0;
    // A statement without parameters or rows (SAVEPOINT, RELEASE ...).
    virtual bool command(const char* sql) = 0;
    // After a failure inside savepoint `name` (a constant of the store):
    // rolls back to it and, when that worked, clears the failure so the
    // operation goes on.
    virtual bool recoverTo(const char* name) = 0;
    // The failure is a uniqueness rule of the schema (a duplicate key).
    virtual bool uniqueViolation() const noexcept = 0;

    void fail(CoordCode code, std::string message)
    {
        if (failed())
            return;
        code_ = code;
        message_ = std::move(message);
    }
    bool failed() const noexcept { return code_ != CoordCode::Ok; }
    CoordCode code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

    // The failure as a result of any type.
    template <typename T>
    CoordResult<T> failure() const
    {
        return CoordResult<T>::failure(code_, message_);
    }

protected:
    void clearFailure_() noexcept
    {
        code_ = CoordCode::Ok;
        message_.clear();
    }

    CoordCode code_ = CoordCode::Ok;
    std::string message_;
};
