/*
 * Runs one libpq connection: open() connects and sets the time-outs, statement() hands out a kept
 * statement, and execute() prepares it on first use, runs it and leaves the result inside it. The
 * kept statements and the prepared names last as long as the session, so close() drops them with
 * the connection. Failed calls become a PgOutcome through lostOutcome() or failure_(), which
 * settle whether the connection counts as lost.
 */
#include "server/coord/store/postgres/PgConnection.h"

#include <libpq-fe.h>

namespace {

// Gives a lost connection the SQLSTATE 08006 (connection failure), so callers can read it like an
// error the server reported. A null or empty message gets a fixed text, and the newline libpq puts
// at the end of its messages is trimmed.
PgOutcome lostOutcome(const char* message)
{
    PgOutcome outcome;
    outcome.ok = false;
    outcome.connectionLost = true;
    outcome.sqlState = "08006";
    outcome.message = message != nullptr && *message != '\0' ? message : "connection to the database lost";
    while (!outcome.message.empty() && (outcome.message.back() == '\n' || outcome.message.back() == ' '))
        outcome.message.pop_back();
    return outcome;
}

}  // namespace

PgConnection::~PgConnection()
{
    close();
}

bool PgConnection::open(const Settings& settings, PgOutcome& outcome)
{
    // Prepared names belong to one server session, so an earlier one is dropped before a new one
    // starts.
    close();
    const std::string connectTimeout = std::to_string(settings.connectTimeoutS);
    // expand_dbname: the caller's text is read as a whole connection string;
    // the later keywords only fill what it leaves out or must be ours.
    const char* const keywords[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* const values[] = {settings.conninfo.c_str(), connectTimeout.c_str(), "HalvoCoordService", nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        // A failed connect still returns an object, which owns the message and must be finished:
        // the text is copied first, then close() frees it.
        outcome = lostOutcome(conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory");
        close();
        return false;
    }
    // Server notices (a shutdown announced) would go to standard error; the
    // failures that follow them carry the same news.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // Plain numbers only: nothing from outside reaches these texts.
    const std::string timeouts = "SET statement_timeout = " + std::to_string(settings.statementTimeoutMs) +
        "; SET lock_timeout = " + std::to_string(settings.lockTimeoutMs);
    // Both SETs travel in one PQexec, which stops at the first error and returns the last result,
    // so one check covers the two.
    PGresult* result = PQexec(conn_, timeouts.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        // failure_() reads both the result and conn_, so it comes before either is freed.
        outcome = failure_(result);
        PQclear(result);
        close();
        return false;
    }
    PQclear(result);
    outcome = PgOutcome{};
    return true;
}

void PgConnection::close() noexcept
{
    // Pointers handed out by statement() end here.
    statements_.clear();
    prepared_.clear();
    if (conn_ != nullptr)
        PQfinish(conn_);
    conn_ = nullptr;
}

bool PgConnection::usable() const noexcept
{
    return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
}

// Looks up by address, not by content: equal texts at two addresses get two statements, though
// they share one prepared form, whose key is the text. Asking again for the same address resets
// the same object, so its earlier bindings and result are gone.
PgStatement* PgConnection::statement(const char* sql)
{
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        found->second->reset();
        return found->second.get();
    }
    auto owned = std::make_unique<PgStatement>(PgStatement::serverText(sql));
    PgStatement* statement = owned.get();
    statements_.emplace(sql, std::move(owned));
    return statement;
}

PgOutcome PgConnection::failure_(PGresult* result) const
{
    // The connection's state is checked first, because a dropped one may leave no result or
    // SQLSTATE to read.
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK)
        return lostOutcome(conn_ != nullptr ? PQerrorMessage(conn_) : nullptr);
    PgOutcome outcome;
    outcome.ok = false;
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    outcome.sqlState = state != nullptr ? state : "";
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    outcome.message = primary != nullptr ? primary : PQerrorMessage(conn_);
    while (!outcome.message.empty() && (outcome.message.back() == '\n' || outcome.message.back() == ' '))
        outcome.message.pop_back();
    // Class 08 is the connection itself, whatever PQstatus says yet; an
    // error without any SQLSTATE was made by libpq, not the server: the
    // server did not answer ("server closed the connection unexpectedly").
    if (outcome.sqlState.empty() || outcome.sqlState.rfind("08", 0) == 0) {
        // For example, 57014 (a query cancelled by statement_timeout) leaves the connection
        // usable, while 08P01 marks it lost and keeps its own code; only an empty code becomes
        // 08006.
        outcome.connectionLost = true;
        if (outcome.sqlState.empty())
            outcome.sqlState = "08006";
    }
    return outcome;
}

PgOutcome PgConnection::execute(PgStatement& statement)
{
    if (conn_ == nullptr)
        return lostOutcome(nullptr);
    // An integer followed by a text gives a key starting "it:". PQprepare fixes the parameter
    // types, so the same SQL bound with other types needs a prepared form of its own.
    const std::string key = statement.signature_() + ":" + statement.sql_;
    auto found = prepared_.find(key);
    if (found == prepared_.end()) {
        // Names run s1, s2 and so on. Entries leave the map only all together in close(), so the
        // size never gives a name twice in one session; a failed prepare adds nothing, and its
        // number is used again.
        const std::string name = "s" + std::to_string(prepared_.size() + 1);
        const std::vector<unsigned>& types = statement.types_;
        std::vector<Oid> oids(types.begin(), types.end());
        PGresult* made = PQprepare(conn_, name.c_str(), statement.sql_.c_str(), static_cast<int>(oids.size()),
            oids.empty() ? nullptr : oids.data());
        if (PQresultStatus(made) != PGRES_COMMAND_OK) {
            PgOutcome outcome = failure_(made);
            PQclear(made);
            return outcome;
        }
        PQclear(made);
        found = prepared_.emplace(key, name).first;
    }
    // These pointers lead into the statement's own strings, which must stay unchanged until
    // PQexecPrepared returns. The null lengths and formats mean text parameters, and the final 0
    // asks for text results, the form PgStatement reads.
    std::vector<const char*> values;
    values.reserve(statement.values_.size());
    for (const std::string& value : statement.values_)
        values.push_back(value.c_str());
    PGresult* result = PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(values.size()),
        values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        PgOutcome outcome = failure_(result);
        PQclear(result);
        return outcome;
    }
    const char* tuples = PQcmdTuples(result);
    // An UPDATE of three rows gives "3"; a command without a row count gives an empty text,
    // counted as 0.
    const std::int64_t changed = tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
    // The statement owns the result from here and clears it, so there is no PQclear on this path.
    statement.takeResult_(result, changed);
    return PgOutcome{};
}

PgOutcome PgConnection::command(const char* sql)
{
    if (conn_ == nullptr)
        return lostOutcome(nullptr);
    // Rows are accepted as success but discarded; only the outcome is kept.
    PGresult* result = PQexec(conn_, sql);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        PgOutcome outcome = failure_(result);
        PQclear(result);
        return outcome;
    }
    PQclear(result);
    return PgOutcome{};
}

int PgConnection::socket() const noexcept
{
    return conn_ != nullptr ? PQsocket(conn_) : -1;
}

bool PgConnection::consumeInput(PgOutcome& outcome)
{
    // Called on readiness only, and it must never wait for more.
    if (conn_ != nullptr && !PQisnonblocking(conn_))
        (void)PQsetnonblocking(conn_, 1);
    // PQconsumeInput succeeds even when nothing new arrived, so 0 means a real failure.
    if (conn_ == nullptr || PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
        outcome = lostOutcome(conn_ != nullptr ? PQerrorMessage(conn_) : nullptr);
        return false;
    }
    return true;
}

std::vector<std::string> PgConnection::takeNotifications()
{
    std::vector<std::string> channels;
    if (conn_ == nullptr)
        return channels;
    // PQnotifies reads no socket itself: it hands out what consumeInput() has already taken in, so
    // that call comes first. A channel notified twice is listed twice.
    while (PGnotify* notification = PQnotifies(conn_)) {
        channels.emplace_back(notification->relname != nullptr ? notification->relname : "");
        PQfreemem(notification);
    }
    return channels;
}
