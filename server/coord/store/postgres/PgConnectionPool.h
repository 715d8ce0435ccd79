// PgConnectionPool: the open connections of the PostgreSQL store, handed to
// one caller at a time.
//
// take() answers an idle connection that libpq still counts as good, else
// opens a new one; a burst beyond `size` opens more, and those close when
// given back (the idle set never grows past `size`). A connection found
// broken is dropped, never handed out.
//
// Threads: take and giveBack from any thread (under `lock_`).
#pragma once

#include "core/base/RyMutex.h"
#include "server/coord/store/postgres/PgConnection.h"

#include <memory>
#include <vector>

class PgConnectionPool {
public:
    PgConnectionPool(PgConnection::Settings settings, int size);

    // A connection, or null with the reason in `outcome`.
    std::unique_ptr<PgConnection> take(PgOutcome& outcome);
    // A new connection, whatever is idle: the replacement of one that broke.
    std::unique_ptr<PgConnection> open(PgOutcome& outcome);
    void giveBack(std::unique_ptr<PgConnection> connection);
    // Closes every idle connection (after the server went away).
    void dropIdle();

    const PgConnection::Settings& settings() const noexcept { return settings_; }

private:
    // Fixed at construction.
    const PgConnection::Settings settings_;
    const int size_;

    // Idle connections, under lock_.
    RyMutex lock_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
};
