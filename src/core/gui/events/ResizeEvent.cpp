/*
 * Tags the event as a resize, keeps width and height as given and clones by copy.
 */
#include "core/gui/events/ResizeEvent.h"

ResizeEvent::ResizeEvent(std::int32_t width, std::int32_t height) : Event(Event::Resize), width_(width), height_(height) {}

ResizeEvent::~ResizeEvent() = default;

std::unique_ptr<RyEvent> ResizeEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new ResizeEvent(*this));
}
