// OfflineRelayIds: the relay ids offline mode has already handled, so a
// relay that reaches the agent along two paths, or comes back around a loop,
// is acted on once. Ids are chosen by whoever sends the relay, so the table
// must stay cheap however many a host on the local network invents: at most
// `capacity` ids (kOfflineRelayIdCapacity) are kept in arrival order with a
// hash index; an id is forgotten once more than kOfflineRelayIdWindowSeconds
// have passed since it was entered, or when the table is full and a newer
// one arrives (oldest first). Both lookups and inserts are O(1) amortised.
//
// Times are whole seconds of the monotonic clock (MeshContext::
// steadySeconds), so a stepped wall clock neither keeps ids forever nor
// forgets them at once. Agent thread only; no lock.
#pragma once

#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

inline constexpr std::size_t kOfflineRelayIdCapacity = 8192;
inline constexpr std::int64_t kOfflineRelayIdWindowSeconds = 120;

class OfflineRelayIds {
public:
    explicit OfflineRelayIds(std::size_t capacity = kOfflineRelayIdCapacity);

    // Forgets the ids entered more than the window before `nowSteady`; then
    // true when `relayId` is still known (a duplicate, nothing entered),
    // else enters it at `nowSteady` and answers false.
    bool seenOrInsert(const RyString& relayId, std::int64_t nowSteady);
    // Without pruning or inserting.
    bool contains(const RyString& relayId) const;
    // Forgets the ids entered more than the window before `nowSteady`.
    void prune(std::int64_t nowSteady);

    std::size_t size() const noexcept { return order_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return order_.empty(); }
    void clear();

private:
    void popOldest_();

    std::size_t capacity_;
    // (id, steady second it was entered), oldest at the front.
    std::deque<std::pair<std::string, std::int64_t>> order_;
    std::unordered_set<std::string> index_;
};
