// RyFailureThrottle: failed attempts (a wrong token, say) counted per client,
// so a secret cannot be guessed at network speed.
//
// A client (any non-empty key; an empty one is never throttled) may fail
// Schedule::freeFailures times; each failure after those blocks it, for
// firstBlock after the first such failure and, after each later one, twice
// the previous block (or longestBlock at once when the schedule does not
// double), never more than longestBlock. A success clears the client's
// record. At most maxRecords records are kept: when a new client would
// pass that, records whose block ran out go first, then the one with the
// earliest end, so a flood of fresh keys cannot free a blocked client.
//
// Times are in whatever unit the clock counts (steady); the schedule is in
// the same unit. Threads: any; one mutex around each operation.
#pragma once

#include "core/base/RyMutex.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

class RyFailureThrottle {
public:
    struct Schedule {
        std::int32_t freeFailures = 0;
        std::int64_t firstBlock = 0;
        std::int64_t longestBlock = 0;
        // False: every block after the first is longestBlock.
        bool doubling = true;
    };
    using Clock = std::function<std::int64_t()>;

    RyFailureThrottle(Schedule schedule, std::size_t maxRecords, Clock clock);

    // What the client must still wait, 0 when it may try.
    std::int64_t blockedFor(const RyString& client) const;
    void recordFailure(const RyString& client);
    void recordSuccess(const RyString& client);
    std::size_t recordCount() const;

    void setClock(Clock clock);

private:
    struct Record {
        std::int32_t failures = 0;
        std::int64_t blockedUntil = 0;
    };
    // The block after `failures` counted failures (more than the free ones).
    std::int64_t blockAfter_(std::int32_t failures) const;
    void makeRoom_(std::int64_t now);

    const Schedule schedule_;
    const std::size_t maxRecords_;
    mutable RyMutex mutex_;
    Clock clock_;                         // behind mutex_
    std::map<RyString, Record> records_;  // behind mutex_
};
