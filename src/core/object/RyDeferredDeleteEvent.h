// RyDeferredDeleteEvent: always type 2; the receiver deletes itself when
// RyObject::event handles it. Posted by deferred deletion.
#pragma once

#include "core/object/RyEvent.h"

class RyDeferredDeleteEvent : public RyEvent {
public:
    // Type 2, flags false.
    RyDeferredDeleteEvent();
    ~RyDeferredDeleteEvent() override;

    std::unique_ptr<RyEvent> clone() const override;

protected:
    RyDeferredDeleteEvent(const RyDeferredDeleteEvent&) = default;
};
