/*
 * Passes the type code to RyEvent and clones by copy construction.
 */
#include "core/gui/events/Event.h"

Event::Event(std::int32_t type) : RyEvent(type) {}

Event::~Event() = default;

std::unique_ptr<RyEvent> Event::clone() const
{
    return std::unique_ptr<RyEvent>(new Event(*this));
}
