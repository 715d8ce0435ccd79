// ChangeFeedWatcher: hands the hub the store's change-feed rows (a device
// switched, verified, revoked, moved, given new keys or routes; a control
// request queued) in feed order, each row once.
//
// An interface: the SQLite backend is polled (PollingChangeFeedWatcher); a
// backend that can notify drives its own watcher from the notification.
//
// Threads: start, stop and the handler on the thread that owns the watcher.
#pragma once

#include "server/coord/store/CoordRecords.h"

#include <cstdint>
#include <functional>
#include <vector>

class ChangeFeedWatcher {
public:
    using Handler = std::function<void(const std::vector<ChangeRecord>& changes)>;

    virtual ~ChangeFeedWatcher() = default;

    // Delivers the rows after `afterSeq`; a negative value starts after the
    // rows that exist now (they are skipped, never delivered).
    virtual void start(std::int64_t afterSeq, Handler handler) = 0;
    // No delivery after it returns.
    virtual void stop() = 0;
    // The sequence number of the last row delivered or skipped.
    virtual std::int64_t lastSeq() const = 0;
};
