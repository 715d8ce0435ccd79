// MouseEvent: a button press (10), double click (11), move (12) or release
// (13) delivered to a widget, its position in the receiver's coordinates.
//
// The retargeting constructor re-expresses the position for another widget
// through screen coordinates: from's window position plus its window's
// screen origin, minus the same for `to` (a null `to` keeps the position, a
// null `from` takes it as a screen position). Global position, movement and
// velocity are copied, never recomputed; accepted follows the source, the
// other flags start false.
#pragma once

#include "core/gui/events/Event.h"
#include "core/gui/events/RyPlatformRecords.h"

class RyWidget;

class MouseEvent : public Event {
public:
    // globalX/globalY start equal to x/y; movement and velocity 0.
    MouseEvent(std::int32_t type, std::int32_t x, std::int32_t y, RyMouseButton button, bool ctrl, bool shift,
               bool alt);
    MouseEvent(const MouseEvent& source, RyWidget* from, RyWidget* to);
    MouseEvent(const MouseEvent&) = default;
    ~MouseEvent() override;
    std::unique_ptr<RyEvent> clone() const override;

    std::int32_t x() const noexcept { return x_; }
    std::int32_t y() const noexcept { return y_; }
    RyMouseButton button() const noexcept { return button_; }
    bool ctrl() const noexcept { return ctrl_; }
    bool shift() const noexcept { return shift_; }
    bool alt() const noexcept { return alt_; }
    std::int32_t globalX() const noexcept { return globalX_; }
    std::int32_t globalY() const noexcept { return globalY_; }
    std::int32_t deltaX() const noexcept { return deltaX_; }
    std::int32_t deltaY() const noexcept { return deltaY_; }
    double velocityX() const noexcept { return velocityX_; }
    double velocityY() const noexcept { return velocityY_; }

    void setGlobalPosition(std::int32_t x, std::int32_t y) noexcept
    {
        globalX_ = x;
        globalY_ = y;
    }
    // Filled only by the main window's move handler.
    void setMovement(std::int32_t dx, std::int32_t dy, double vx, double vy) noexcept
    {
        deltaX_ = dx;
        deltaY_ = dy;
        velocityX_ = vx;
        velocityY_ = vy;
    }

private:
    std::int32_t x_;
    std::int32_t y_;
    RyMouseButton button_;
    bool ctrl_;
    bool shift_;
    bool alt_;
    std::int32_t globalX_;
    std::int32_t globalY_;
    std::int32_t deltaX_ = 0;
    std::int32_t deltaY_ = 0;
    double velocityX_ = 0;
    double velocityY_ = 0;
};

namespace ry::gui {
// The position (x, y) given in `from`'s coordinates, in `to`'s (see above).
void retargetPosition(std::int32_t& x, std::int32_t& y, RyWidget* from, RyWidget* to);
}  // namespace ry::gui
