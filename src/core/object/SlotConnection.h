// SlotConnection: one entry of a signal's connection list.
//
// `slot` and `owner` designate the same slot; the slot is freed when the last
// table entry, emission copy and pending delivery holding `owner` are gone.
// There is no connection id, no single-shot flag and no uniqueness check: the
// same callable connected twice gives two entries and runs twice.
#pragma once

#include "core/object/ISlotBase.h"

#include <atomic>
#include <memory>
#include <vector>

struct SlotConnection {
    ISlotBase* slot = nullptr;
    std::shared_ptr<ISlotBase> owner;
    int type = 0;  // a RyConnectionType value; unknown values mean Auto
};

// One signal's connection list. An emission shares the list it found (one
// reference taken under the sender's lock) instead of copying it, so the
// list must not change while anyone else holds it: a change goes to the list
// itself only when the table holds the sole reference, else to a copy that
// replaces it. Every change happens under the sender's write lock, and new
// holders appear only under its read lock.
using SlotConnectionList = std::shared_ptr<std::vector<SlotConnection>>;

// The list behind `list`, made safe to change in place (created when
// missing, copied when an emission still holds it).
inline std::vector<SlotConnection>& editableSlotConnections(SlotConnectionList& list)
{
    if (!list) {
        list = std::make_shared<std::vector<SlotConnection>>();
    } else if (list.use_count() != 1) {
        list = std::make_shared<std::vector<SlotConnection>>(*list);
    } else {
        // The last other holder's release of its reference comes before
        // this change.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *list;
}
