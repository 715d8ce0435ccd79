// NotifiedChangeFeedWatcher: the change feed of the PostgreSQL store, read
// when the database says a change committed instead of at a short interval.
//
// One connection of its own runs LISTEN halvo_changes; its socket is watched
// through the application's RyIoDispatcher (level readiness, so it is offered
// again as long as input waits), and each readiness reads what arrived
// (PQconsumeInput, PQnotifies). A notification makes the inner
// PollingChangeFeedWatcher read changesSince at once, as it reads the SQLite
// feed, so delivery keeps its order and once-only rule. That watcher also
// polls every 5 s, which covers notifications lost while the listening
// connection was down; a broken connection is replaced at the next tick, and
// every new listening connection is followed by a read after the last row,
// so what was written meanwhile comes too.
//
// Connecting runs as a pool task (the database may be slow or gone); only
// the reading of an arrived notification runs on the owner thread, and it
// never waits.
//
// Threads: start, stop, the ticks and the handler on the owner thread.
#pragma once

#include "server/coord/hub/ChangeFeedWatcher.h"
#include "server/coord/hub/PollingChangeFeedWatcher.h"
#include "server/coord/store/postgres/PgConnection.h"

#include "core/object/RyObject.h"

#include <cstdint>
#include <memory>

class CoordStore;
class RyIoDispatcher;
class RyThreadPool;
class RyTimer;

class NotifiedChangeFeedWatcher : public RyObject, public ChangeFeedWatcher {
public:
    RY_OBJECT_CLASS(NotifiedChangeFeedWatcher, RyObject)

    static constexpr int kPollIntervalMs = 5000;

    // `listen` reaches the same database as `store`.
    NotifiedChangeFeedWatcher(CoordStore& store, PgConnection::Settings listen, RyThreadPool& pool,
        RyIoDispatcher& dispatcher, int pollIntervalMs = kPollIntervalMs, RyObject* parent = nullptr);
    ~NotifiedChangeFeedWatcher() override;

    void start(std::int64_t afterSeq, Handler handler) override;
    void stop() override;
    std::int64_t lastSeq() const override { return poller_->lastSeq(); }

    // Whether the listening connection is up (tests).
    bool listening() const noexcept { return listener_ != nullptr; }
    // Listening connections made so far (tests).
    int connections() const noexcept { return connections_; }
    // Ends the listening connection as a failure would, and makes the next
    // one without waiting for the tick (tests).
    void TEST_dropListener() { dropListener_(); }
    void TEST_reconnect() { connect_(); }

private:
    void connect_();
    void onConnected_(std::uint64_t generation, std::unique_ptr<PgConnection> connection);
    void onReadable_(std::uint64_t generation);
    void dropListener_();

    // Fixed at construction.
    const PgConnection::Settings settings_;
    RyThreadPool& pool_;
    RyIoDispatcher& dispatcher_;

    // The owner thread's.
    PollingChangeFeedWatcher* poller_ = nullptr;
    RyTimer* reconnect_ = nullptr;
    std::unique_ptr<PgConnection> listener_;
    std::uint64_t watchId_ = 0;
    bool connecting_ = false;
    bool running_ = false;
    int connections_ = 0;
    // Raised by start and stop: a connection or readiness of an earlier run
    // is dropped.
    std::uint64_t generation_ = 0;
};
