/*
 * Runs the statements of one operation on a borrowed connection and turns the first server failure
 * into a code and message that stick. Statements come from prepare and are executed by run or
 * next, while command sends bare SQL; their outcomes pass through record_. Once that has kept a
 * failure, later calls do nothing until recoverTo rolls back to a savepoint and clears it.
 */
#include "server/coord/store/postgres/PgTransaction.h"

PgTransaction::~PgTransaction()
{
    // The connection keeps these statements for reuse by text. One left executed would make a
    // later next() step through the old rows instead of running it.
    for (PgStatement* statement : used_)
        statement->reset();
}

PgStatement* PgTransaction::prepare(const char* sql)
{
    if (failed())
        return nullptr;
    PgStatement* statement = connection_.statement(sql);
    used_.push_back(statement);
    return statement;
}

CoordCode PgTransaction::codeOf(const PgOutcome& outcome)
{
    const std::string& state = outcome.sqlState;
    // rfind(x, 0) == 0 tests a prefix: 57014, a cancelled query, starts with 57 and so answers
    // Unavailable.
    if (outcome.connectionLost || state.rfind("08", 0) == 0 || state.rfind("53", 0) == 0 ||
        state.rfind("57", 0) == 0 || state == "55P03" || state == "40001" || state == "40P01")
        return CoordCode::Unavailable;
    // Integrity constraints: a uniqueness or reference rule.
    if (state.rfind("23", 0) == 0)
        return CoordCode::Conflict;
    return CoordCode::Failed;
}

bool PgTransaction::record_(const PgOutcome& outcome)
{
    if (outcome.ok)
        return true;
    if (failed())
        return false;
    code_ = codeOf(outcome);
    // Unavailable answers one fixed text (the API shows it); the server's
    // own words stay in the log of the caller that wants them.
    message_ = code_ == CoordCode::Unavailable ? std::string(kUnavailableText) + ": " + outcome.message
                                               : outcome.message;
    sqlState_ = outcome.sqlState;
    connectionLost_ = outcome.connectionLost;
    return false;
}

bool PgTransaction::run(SqlStatement* base)
{
    if (failed() || base == nullptr)
        return false;
    // Only this engine's statements reach its transactions.
    auto* statement = static_cast<PgStatement*>(base);
    if (!record_(connection_.execute(*statement)))
        return false;
    changes_ = statement->changed_;
    return true;
}

bool PgTransaction::next(SqlStatement* base)
{
    if (failed() || base == nullptr)
        return false;
    auto* statement = static_cast<PgStatement*>(base);
    if (!statement->executed_) {
        if (!record_(connection_.execute(*statement)))
            return false;
        changes_ = statement->changed_;
    }
    // row_ starts at -1, so with two rows the calls reach 0 and 1 (true), then 2 (false).
    ++statement->row_;
    return statement->row_ < statement->rowCount_();
}

bool PgTransaction::command(const char* sql)
{
    if (failed())
        return false;
    return record_(connection_.command(sql));
}

bool PgTransaction::recoverTo(const char* name)
{
    // Names are the store's own constants, never from outside.
    const std::string sql = std::string("ROLLBACK TO SAVEPOINT ") + name;
    // Goes past record_ and failed(), since it has to work after a failure. If it is refused, the
    // earlier failure stays.
    if (!connection_.command(sql.c_str()).ok)
        return false;
    clearFailure_();
    sqlState_.clear();
    connectionLost_ = false;
    return true;
}
