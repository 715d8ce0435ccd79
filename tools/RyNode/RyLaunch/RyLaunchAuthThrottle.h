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
// block's length. At most kMaxRecords records are kept (RyFailureThrottle's
// eviction).
//
// Threads: any.
#pragma once

#include "core/runtime/RyFailureThrottle.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <functional>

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
    RyFailureThrottle throttle_;
};
