// MoveEvent: the widget's new position relative to its parent (7).
#pragma once

#include "core/gui/events/Event.h"

class MoveEvent : public Event {
public:
    MoveEvent(std::int32_t x, std::int32_t y);
    MoveEvent(const MoveEvent&) = default;
    ~MoveEvent() override;
    std::unique_ptr<RyEvent> clone() const override;

    std::int32_t x() const noexcept { return x_; }
    std::int32_t y() const noexcept { return y_; }

private:
    std::int32_t x_;
    std::int32_t y_;
};
