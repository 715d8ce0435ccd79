// OfflineIntakeLimiter: a budget per source address for the offline
// messages whose handling is expensive for what they prove (announces and
// gossips: JSON parsing, bundle checks, member list updates), so one host on
// the local network cannot keep the agent's thread busy. Each address gets a
// token bucket of kOfflineIntakeBurst tokens refilled at kOfflineIntakeRate
// per second; at most kOfflineIntakeSources addresses are tracked and the
// least recently seen one is forgotten first (a forgotten address starts
// again with a full bucket, which costs at most one burst).
//
// Times are milliseconds of the monotonic clock, passed in. Agent thread
// only; no lock.
#pragma once

#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

inline constexpr int kOfflineIntakeRate = 20;
inline constexpr int kOfflineIntakeBurst = 40;
inline constexpr std::size_t kOfflineIntakeSources = 1024;

class OfflineIntakeLimiter {
public:
    explicit OfflineIntakeLimiter(std::size_t maxSources = kOfflineIntakeSources, int ratePerSecond = kOfflineIntakeRate,
                                  int burst = kOfflineIntakeBurst);

    // True when `source` still has a token at `nowMs` (one is spent); false
    // when its budget is used up (counted in dropped()).
    bool allow(const RyString& source, std::int64_t nowMs);

    std::uint64_t dropped() const noexcept { return dropped_; }
    std::size_t trackedSources() const noexcept { return sources_.size(); }
    void clear();

private:
    struct Bucket {
        // Thousandths of a token, so whole-millisecond refills lose nothing.
        std::int64_t milliTokens = 0;
        std::int64_t updatedMs = 0;
        std::list<std::string>::iterator use;
    };

    std::size_t maxSources_;
    std::int64_t rate_;
    std::int64_t burstMilli_;
    // Least recently seen at the front.
    std::list<std::string> order_;
    std::unordered_map<std::string, Bucket> sources_;
    std::uint64_t dropped_ = 0;
};
