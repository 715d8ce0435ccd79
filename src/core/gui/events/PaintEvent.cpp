/*
 * Keeps the painter by pointer, so a clone shares it and must not paint once that painter is gone.
 */
#include "core/gui/events/PaintEvent.h"

PaintEvent::PaintEvent(RyPainter* painter, const RyRect& rect) : Event(Event::Paint), painter_(painter), rect_(rect) {}

PaintEvent::~PaintEvent() = default;

std::unique_ptr<RyEvent> PaintEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new PaintEvent(*this));
}
