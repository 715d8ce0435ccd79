// ResizeEvent: the widget's new size (6).
#pragma once

#include "core/gui/events/Event.h"

// Holds the new size without setters; the old size is not carried, so a handler that needs the
// difference has to remember it itself.
class ResizeEvent : public Event {
public:
    ResizeEvent(std::int32_t width, std::int32_t height);
    ResizeEvent(const ResizeEvent&) = default;
    ~ResizeEvent() override;
    std::unique_ptr<RyEvent> clone() const override;

    std::int32_t width() const noexcept { return width_; }
    std::int32_t height() const noexcept { return height_; }

private:
    std::int32_t width_;
    std::int32_t height_;
};
