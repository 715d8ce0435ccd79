// RyChildEvent: a child was added to (type 3) or removed from (type 4) the
// receiver. Built by RyObject::addChild and RyObject::removeChild on their
// stack; `child` is not owned.
#pragma once

#include "core/object/RyEvent.h"

class RyObject;

class RyChildEvent : public RyEvent {
public:
    // Both flags false.
    RyChildEvent(std::int32_t type, RyObject* child);
    ~RyChildEvent() override;

    std::unique_ptr<RyEvent> clone() const override;

    RyObject* child() const noexcept { return child_; }

protected:
    RyChildEvent(const RyChildEvent&) = default;

private:
    RyObject* child_;
};
