/*
 * Sets an event's starting fields and copies whole events onto the heap.
 */
#include "core/object/RyEvent.h"

RyEvent::RyEvent(std::int32_t type, bool flag) : type_(type), flag_(flag) {}

RyEvent::~RyEvent() = default;

std::unique_ptr<RyEvent> RyEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new RyEvent(*this));
}
