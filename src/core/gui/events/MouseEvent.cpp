/*
 * Converts pointer positions between widgets and builds the mouse events that carry them. The
 * retargeting constructor delegates to the plain one with the source's position, and converts x_
 * and y_ in place as its last step.
 */
#include "core/gui/events/MouseEvent.h"

#include "core/gui/base/RyWidget.h"

namespace ry::gui {

void retargetPosition(std::int32_t& x, std::int32_t& y, RyWidget* from, RyWidget* to)
{
    if (to == nullptr) {
        return;
    }
    std::int32_t screenX = x;
    std::int32_t screenY = y;
    if (from != nullptr) {
        const RyWidget::Point origin = from->windowScreenOrigin();
        screenX += from->windowX() + origin.x;
        screenY += from->windowY() + origin.y;
    }
    const RyWidget::Point origin = to->windowScreenOrigin();
    // For example, x 5 in a `from` at window x 10 with screen origin 100 is screen x 115; a `to`
    // at window x 4 in the same window gets 115 - 4 - 100 = 11.
    x = screenX - to->windowX() - origin.x;
    y = screenY - to->windowY() - origin.y;
}

}  // namespace ry::gui

MouseEvent::MouseEvent(std::int32_t type, std::int32_t x, std::int32_t y, RyMouseButton button, bool ctrl,
                       bool shift, bool alt)
    : Event(type), x_(x), y_(y), button_(button), ctrl_(ctrl), shift_(shift), alt_(alt), globalX_(x), globalY_(y)
{
}

// Built afresh rather than copied, so the flags other than accepted start
// false.
MouseEvent::MouseEvent(const MouseEvent& source, RyWidget* from, RyWidget* to)
    : MouseEvent(source.type(), source.x_, source.y_, source.button_, source.ctrl_, source.shift_, source.alt_)
{
    // The delegated constructor set the global position to x and y, so the source's own values are
    // put back here.
    globalX_ = source.globalX_;
    globalY_ = source.globalY_;
    setMovement(source.deltaX_, source.deltaY_, source.velocityX_, source.velocityY_);
    setAccepted(source.isAccepted());
    ry::gui::retargetPosition(x_, y_, from, to);
}

MouseEvent::~MouseEvent() = default;

std::unique_ptr<RyEvent> MouseEvent::clone() const
{
    return std::unique_ptr<RyEvent>(new MouseEvent(*this));
}
