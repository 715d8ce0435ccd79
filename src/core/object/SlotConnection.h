// SlotConnection: one entry of a signal's connection list.
//
// `slot` and `owner` designate the same slot; the slot is freed when the last
// table entry, emission copy and pending delivery holding `owner` are gone.
// There is no connection id, no single-shot flag and no uniqueness check: the
// same callable connected twice gives two entries and runs twice.
#pragma once

#include "core/object/ISlotBase.h"

#include <memory>

struct SlotConnection {
    ISlotBase* slot = nullptr;
    std::shared_ptr<ISlotBase> owner;
    int type = 0;  // a RyConnectionType value; unknown values mean Auto
};
