/*
 * Lends connections as unique_ptr, so a borrower is the sole owner until giveBack(). The lock
 * covers only the idle list; connecting and closing happen outside it, so a slow server does not
 * hold up other threads.
 */
#include "server/coord/store/postgres/PgConnectionPool.h"

#include "core/base/RyMutexLocker.h"

PgConnectionPool::PgConnectionPool(PgConnection::Settings settings, int size)
    : settings_(std::move(settings)), size_(size > 0 ? size : 1)
{
}

std::unique_ptr<PgConnection> PgConnectionPool::take(PgOutcome& outcome)
{
    for (;;) {
        // Scoped to one pass: a broken connection closes here before the next is tried.
        std::unique_ptr<PgConnection> connection;
        {
            RyMutexLocker locker(&lock_);
            if (idle_.empty())
                break;
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        if (connection->usable())
            return connection;
    }
    return open(outcome);
}

std::unique_ptr<PgConnection> PgConnectionPool::open(PgOutcome& outcome)
{
    auto connection = std::make_unique<PgConnection>();
    if (!connection->open(settings_, outcome))
        return nullptr;
    return connection;
}

void PgConnectionPool::giveBack(std::unique_ptr<PgConnection> connection)
{
    if (!connection || !connection->usable())
        return;
    RyMutexLocker locker(&lock_);
    if (static_cast<int>(idle_.size()) < size_)
        idle_.push_back(std::move(connection));
}

void PgConnectionPool::dropIdle()
{
    // Swapped out under the lock, then closed when this vector ends, after the lock is released.
    std::vector<std::unique_ptr<PgConnection>> closing;
    {
        RyMutexLocker locker(&lock_);
        closing.swap(idle_);
    }
}
