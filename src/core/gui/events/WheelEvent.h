// WheelEvent: a wheel turn (14) delivered to a widget, its position in the
// receiver's coordinates. A horizontal turn arrives with shift set and the
// sign of the native horizontal delta reversed. The retargeting copy follows
// MouseEvent's rules and is always of type 14.
#pragma once

#include "core/gui/events/Event.h"

class RyWidget;

class WheelEvent : public Event {
public:
    // globalX/globalY start equal to x/y.
    WheelEvent(std::int32_t x, std::int32_t y, std::int32_t delta, bool ctrl, bool shift, bool alt);
    WheelEvent(const WheelEvent& source, RyWidget* from, RyWidget* to);
    WheelEvent(const WheelEvent&) = default;
    ~WheelEvent() override;
    std::unique_ptr<RyEvent> clone() const override;

    std::int32_t x() const noexcept { return x_; }
    std::int32_t y() const noexcept { return y_; }
    std::int32_t globalX() const noexcept { return globalX_; }
    std::int32_t globalY() const noexcept { return globalY_; }
    std::int32_t delta() const noexcept { return delta_; }
    bool ctrl() const noexcept { return ctrl_; }
    bool shift() const noexcept { return shift_; }
    bool alt() const noexcept { return alt_; }
    void setGlobalPosition(std::int32_t x, std::int32_t y) noexcept
    {
        globalX_ = x;
        globalY_ = y;
    }

private:
    std::int32_t x_;
    std::int32_t y_;
    std::int32_t globalX_;
    std::int32_t globalY_;
    std::int32_t delta_;
    bool ctrl_;
    bool shift_;
    bool alt_;
};
