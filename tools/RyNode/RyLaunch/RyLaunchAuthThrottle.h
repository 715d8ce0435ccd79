// RyLaunchAuthThrottle: failed bearer tokens counted per client of the
// control API, so a token cannot be guessed at network speed.
//
// A client (the connection's peer address; a request without one is never
// throttled) may fail kFreeFailures times; each failure after those blocks
// it, for kFirstBlockMs after the first such failure and twice as long
// after each later one, up to kLongestBlockMs. While blocked every guarded
// request of that client is refused before its token is even compared, the
// right one too: otherwise a guesser would only have to wait for the hit.
// A request that passes clears the client's record. All local clients share
// the loopback key, so one local process guessing blocks the others for the
// block's length. At most kMaxRecords records are kept: when full, records
// whose block ran out go first, then the one with the earliest end.
//
// Threads: any; one mutex around each operation.
#pragma once

#include "core/base/RyMutex.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

class RyLaunchAuthThrottle {
public:
    static constexpr std::int32_t kFreeFailures = 3;
    static constexpr std::int64_t kFirstBlockMs = 1000;
    static constexpr std::int64_t kLongestBlockMs = 60000;
    static constexpr std::size_t kMaxRecords = 4096;

    RyLaunchAuthThrottle();

    // Milliseconds the client must still wait, 0 when it may try.
    std::int64_t blockedForMs(const RyString& client) const;
    void recordFailure(const RyString& client);
    void recordSuccess(const RyString& client);
    std::size_t recordCount() const;

    // Tests: the clock in steady milliseconds; empty restores the real one.
    void TEST_setClock(std::function<std::int64_t()> clock);

private:
    struct Record {
        std::int32_t failures = 0;
        std::int64_t blockedUntilMs = 0;
    };
    std::int64_t now_() const;
    void makeRoom_(std::int64_t now);

    std::function<std::int64_t()> clock_;
    mutable RyMutex mutex_;
    std::map<RyString, Record> records_;  // behind mutex_
};
