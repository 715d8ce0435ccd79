/*
 * Holds for each (reason, peer) pair the last second in which a line passed, and refuses a repeat
 * while the clock still shows that second.
 */
#include "client/agent/mesh/MeshLogLimiter.h"

bool MeshLogLimiter::allow(const RyString& reason, const RyString& peer, std::int64_t nowSteady)
{
    auto key = std::make_pair(reason, peer);
    auto it = lastSecond_.find(key);
    if (it != lastSecond_.end()) {
        if (it->second == nowSteady) {
            ++suppressed_;
            return false;
        }
        it->second = nowSteady;
        return true;
    }
    // Only a new pair gets here. With 1024 pairs from second 7, it is refused in second 7; in
    // second 8 all are erased.
    if (lastSecond_.size() >= kMeshLogLimiterKeys) {
        // Pairs from earlier seconds would pass again anyway; forgetting them
        // changes nothing but the memory held.
        for (auto old = lastSecond_.begin(); old != lastSecond_.end();)
            old = old->second != nowSteady ? lastSecond_.erase(old) : std::next(old);
        if (lastSecond_.size() >= kMeshLogLimiterKeys) {
            ++suppressed_;
            return false;
        }
    }
    lastSecond_.emplace(std::move(key), nowSteady);
    return true;
}
