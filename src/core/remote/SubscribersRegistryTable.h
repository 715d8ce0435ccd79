// The subscribers table of a domain ("ry_ipc_subs_" + sanitised domain, 512
// entries): which process listens to which channel, so a publisher knows
// whose notify event to set.
//
// addSubscriber / unregisterSubscriber keep one entry per subscriber key with
// a reference count; subscriberPids lists the pids of a channel (tag not
// compared); the heartbeat stamps the own entries every second and puts back
// own entries another process pruned (an owner stalled for over 15 s), with
// the number of subscriptions this process still holds. The heartbeat of a
// domain ends with the process's last subscription there (the next
// addSubscriber starts it again). Every operation
// prunes first, swallows its failures and never throws; all are safe on any
// thread. Counts read from the table are clamped to 512.
#pragma once

#include "core/remote/RegistryLayouts.h"
#include "core/remote/TableMapping.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ry::ipc::detail {

class SubscribersRegistryTable {
public:
    using Mapping = TableMapping<SubscribersTableLayout>;

    static std::shared_ptr<Mapping> open(const RyString& domain);
    static void heartbeat(const RyString& domain);
    // With the mutex held: drops stale entries and entries with refCount 0.
    static void pruneStale(SubscribersTableLayout& table, std::uint64_t nowMs);
    // With the mutex held: an index at or past the count does nothing; the
    // last entry takes the removed one's place.
    static void removeAt(SubscribersTableLayout& table, std::uint32_t index);
};

// nameHash(domain|object|channel|sub|pid[|subObject|tag]).
std::uint64_t subscriberKey(const RyString& domain, const RyString& object, const RyString& channel,
                            std::uint32_t pid, const RyString& tag);

void addSubscriber(const RyString& domain, const RyString& object, const RyString& channel, std::uint32_t pid,
                   const RyString& tag);
void unregisterSubscriber(const RyString& domain, const RyString& object, const RyString& channel,
                          std::uint32_t pid, const RyString& tag);
// The pids of every entry of (domain, object, channel); may repeat a pid.
std::vector<std::uint32_t> subscriberPids(const RyString& domain, const RyString& object, const RyString& channel);

}  // namespace ry::ipc::detail
