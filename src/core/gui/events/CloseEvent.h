// CloseEvent: a widget is asked to close (17). Accepted from construction,
// so the widget closes unless its close handler ignores the event.
#pragma once

#include "core/gui/events/Event.h"

class CloseEvent : public Event {
public:
    CloseEvent();
    CloseEvent(const CloseEvent&) = default;
    ~CloseEvent() override;
    std::unique_ptr<RyEvent> clone() const override;
};
