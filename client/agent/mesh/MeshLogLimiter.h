// MeshLogLimiter: lets one log line through per reason and peer per second of
// the monotonic clock, so lines that a remote peer or a dead transport can
// repeat at packet rate cannot flood the agent's log. Suppressed lines are
// only counted; the texts that pass are unchanged.
//
// At most kMeshLogLimiterKeys (reason, peer) pairs are remembered; when the
// table is full and none of them is from an earlier second, a new pair is
// suppressed too. Agent thread only.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <utility>

inline constexpr std::size_t kMeshLogLimiterKeys = 1024;

class MeshLogLimiter {
public:
    // True when no line for (reason, peer) passed in the whole second
    // `nowSteady`; the line should then be written.
    bool allow(const RyString& reason, const RyString& peer, std::int64_t nowSteady);
    std::uint64_t suppressedCount() const noexcept { return suppressed_; }

private:
    std::map<std::pair<RyString, RyString>, std::int64_t> lastSecond_;
    std::uint64_t suppressed_ = 0;
};
