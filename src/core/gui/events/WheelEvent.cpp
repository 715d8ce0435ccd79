/*
 * Builds wheel events and re-expresses them for another widget through the position conversion
 * shared with mouse events. Delta and modifiers pass through the delegated constructor; the global
 * position and accepted state are copied afterwards.
 */
#include "core/gui/events/WheelEvent.h"

#include "core/gui/events/MouseEvent.h"

WheelEvent::WheelEvent(std::int32_t x, std::int32_t y, std::int32_t delta, bool ctrl, bool shift, bool alt)
    : Event(Event::Wheel), x_(x), y_(y), globalX_(x), globalY_(y), delta_(delta), ctrl_(ctrl), shift_(shift), alt_(alt)
{
}

WheelEvent::WheelEvent(const WheelEvent& source, RyWidget* from, RyWidget* to)
    : WheelEvent(source.x_, source.y_, source.delta_, source.ctrl_, source.shift_, source.alt_)
{
    globalX_ = source.globalX_;
    globalY_ = source.globalY_;
    setAccepted(source.isAccepted());
    // Changes only x_ and y_; the global position keeps the source's values.
    ry::gui::retargetPosition(x_, y_, from, to);
}

WheelEvent::~WheelEvent() = default;

std::unique_ptr<RyEvent> WheelEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new WheelEvent(*this));
}
