// PollingChangeFeedWatcher: a ChangeFeedWatcher that reads
// CoordStore::changesSince at a fixed interval (500 ms by default), and
// whenever poll() is called.
//
// The read runs as a task of the given pool and its rows are posted back to
// the owner thread, so the loop never waits on the store. One read at a
// time; a full page is followed by the next at once. A read the pool
// refuses or the store fails is tried again at the next tick, from the same
// place, so no row is lost or delivered twice.
//
// Threads: start, stop, the ticks and the handler on the owner thread.
#pragma once

#include "server/coord/hub/ChangeFeedWatcher.h"

#include "core/object/RyObject.h"

#include <cstdint>
#include <vector>

class CoordStore;
class RyThreadPool;
class RyTimer;

class PollingChangeFeedWatcher : public RyObject, public ChangeFeedWatcher {
public:
    RY_OBJECT_CLASS(PollingChangeFeedWatcher, RyObject)

    static constexpr int kDefaultIntervalMs = 500;
    static constexpr int kPageRows = 500;

    PollingChangeFeedWatcher(CoordStore& store, RyThreadPool& pool, int intervalMs = kDefaultIntervalMs,
                             int pageRows = kPageRows, RyObject* parent = nullptr);
    ~PollingChangeFeedWatcher() override;

    void start(std::int64_t afterSeq, Handler handler) override;
    void stop() override;
    std::int64_t lastSeq() const override { return lastSeq_; }

    // Reads now; during a read, once more right after it (the timer's slot,
    // and a notifying watcher's wake-up).
    void poll();

private:
    void onRows_(std::uint64_t generation, bool ok, std::vector<ChangeRecord> rows);

    CoordStore& store_;
    RyThreadPool& pool_;
    int pageRows_;
    RyTimer* timer_ = nullptr;
    Handler handler_;
    std::int64_t lastSeq_ = 0;
    bool skipping_ = false;  // catching up to "now": rows are counted, not delivered
    bool reading_ = false;
    bool again_ = false;  // poll() came during a read
    bool running_ = false;
    // Raised by start and stop: a read of an earlier run is dropped.
    std::uint64_t generation_ = 0;
};
