// PgConnection: one libpq connection of the PostgreSQL store, with its
// prepared statements.
//
// Every statement with parameters goes through PQprepare and
// PQexecPrepared (parameters never enter the SQL text); every result is
// checked with PQresultStatus, and a failure keeps the server's SQLSTATE and
// message. Each connection sets statement_timeout and lock_timeout, so a
// stuck database answers within them instead of holding the caller.
//
// Owned by one caller at a time (the pool hands it out); not thread-safe.
#pragma once

#include "server/coord/store/postgres/PgStatement.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;

// How a statement ended.
struct PgOutcome {
    bool ok = true;
    std::string sqlState;  // five characters; empty when the server gave none
    std::string message;
    bool connectionLost = false;  // the connection is unusable afterwards
};

class PgConnection {
public:
    struct Settings {
        std::string conninfo;  // a libpq URI or key=value text
        int statementTimeoutMs = 5000;
        int lockTimeoutMs = 5000;
        int connectTimeoutS = 5;
    };

    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects and sets the time-outs; false with the reason in `outcome`.
    bool open(const Settings& settings, PgOutcome& outcome);
    void close() noexcept;
    // Whether libpq still counts the connection as good.
    bool usable() const noexcept;

    // The kept statement of `sql`, reset; the text must have static storage.
    PgStatement* statement(const char* sql);
    // Runs the statement with its parameters: prepared once per parameter
    // types, then executed; its result is kept in it.
    PgOutcome execute(PgStatement& statement);
    // A command without parameters (BEGIN, COMMIT, SAVEPOINT ...).
    PgOutcome command(const char* sql);

    // For the listening connection: the socket, reading what arrived and
    // the notification channels that came with it (empty when none).
    int socket() const noexcept;
    bool consumeInput(PgOutcome& outcome);
    std::vector<std::string> takeNotifications();

private:
    PgOutcome failure_(struct pg_result* result) const;

    pg_conn* conn_ = nullptr;
    std::map<const char*, std::unique_ptr<PgStatement>> statements_;
    // Prepared forms by SQL text and parameter types, to their names.
    std::map<std::string, std::string> prepared_;
};
