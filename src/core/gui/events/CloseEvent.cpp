/*
 * Constructs and clones close events, replacing the base's unaccepted start with accepted.
 */
#include "core/gui/events/CloseEvent.h"

CloseEvent::CloseEvent() : Event(Event::Close)
{
    setAccepted(true);
}

CloseEvent::~CloseEvent() = default;

std::unique_ptr<RyEvent> CloseEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new CloseEvent(*this));
}
