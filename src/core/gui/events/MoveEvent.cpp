/*
 * Tags the event as a move, stores the position unchanged and clones by copy.
 */
#include "core/gui/events/MoveEvent.h"

MoveEvent::MoveEvent(std::int32_t x, std::int32_t y) : Event(Event::Move), x_(x), y_(y) {}

MoveEvent::~MoveEvent() = default;

std::unique_ptr<RyEvent> MoveEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new MoveEvent(*this));
}
