/*
 * Builds and clones child events; clones share the unowned child pointer.
 */
#include "core/object/RyChildEvent.h"

RyChildEvent::RyChildEvent(std::int32_t type, RyObject* child) : RyEvent(type, false), child_(child) {}

RyChildEvent::~RyChildEvent() = default;

std::unique_ptr<RyEvent> RyChildEvent::clone() const
{
    // Plain new, because std::make_unique cannot reach the protected copy constructor.
    return std::unique_ptr<RyEvent>(new RyChildEvent(*this));
}
