/*
 * Builds and copies the event that asks the object receiving it to delete itself.
 */
#include "core/object/RyDeferredDeleteEvent.h"

RyDeferredDeleteEvent::RyDeferredDeleteEvent() : RyEvent(DeferredDelete, false) {}

RyDeferredDeleteEvent::~RyDeferredDeleteEvent() = default;

std::unique_ptr<RyEvent> RyDeferredDeleteEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new RyDeferredDeleteEvent(*this));
}
