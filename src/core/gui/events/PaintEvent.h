// PaintEvent: the area of a widget to repaint (5), with the painter of the
// paint in progress (not owned).
#pragma once

#include "core/gui/events/Event.h"
#include "core/gui/events/RyPlatformRecords.h"

class RyPainter;

class PaintEvent : public Event {
public:
    PaintEvent(RyPainter* painter, const RyRect& rect);
    PaintEvent(const PaintEvent&) = default;
    ~PaintEvent() override;
    std::unique_ptr<RyEvent> clone() const override;

    RyPainter* painter() const noexcept { return painter_; }
    const RyRect& rect() const noexcept { return rect_; }

private:
    RyPainter* painter_;  // not owned: the paint in progress
    RyRect rect_;
};
