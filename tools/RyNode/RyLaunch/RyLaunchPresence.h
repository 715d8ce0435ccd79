// The registry listings behind unit supervision, shared between units.
//
// Each supervised unit asks for its domain's listing once per check; with
// many units that would map, lock, prune and copy the registry table once
// per unit per tick on the main loop, and a wedged registry mutex would cost
// every one of them the listing's wait. One listing per domain is kept for
// 250 ms and handed to every unit that asks within that time, whatever its
// outcome (Listed, NoRegistry or Unavailable): an answer at most 250 ms
// staler than a fresh one, judged by the same presence rule.
//
// Threads: the owner's (the launcher's main loop) only.
#pragma once

#include "core/remote/RegistryListing.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>

class RyLaunchPresence {
public:
    static constexpr std::uint64_t kShareMs = 250;

    // The rows of `domain` and the outcome of the listing they came from:
    // a fresh listing, or the last one when it is under kShareMs old. The
    // reference stays valid until the next call.
    const RyList<RyJsonValue>& listing(const RyString& domain, ry::ipc::RegistryListStatus& status);

    // The presence rule over listed rows: among the objects whose "object"
    // text equals `objectPath` and whose "signal" begins with "__config__|",
    // the largest "lastSeenMs" (a double as an unsigned 64-bit number, an
    // integer as is, true as 1, anything else 0); 0 when none matched.
    static std::uint64_t newestConfigStamp(const RyList<RyJsonValue>& rows, const RyString& objectPath);

    // Listings actually taken for `domain` so far.
    std::uint64_t TEST_listingCount(const RyString& domain) const;

private:
    struct Listing {
        std::uint64_t takenAtMs = 0;
        ry::ipc::RegistryListStatus status = ry::ipc::RegistryListStatus::NoRegistry;
        RyList<RyJsonValue> rows;
        std::uint64_t count = 0;
    };
    std::map<RyString, Listing> listings_;
};
