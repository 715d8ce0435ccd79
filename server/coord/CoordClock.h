// CoordClock: where the coordination service reads the time, Unix
// milliseconds. The store never reads a clock; everything above it asks
// this one, so tests replace it with a clock they move by hand.
//
// nowMs may be called from any thread; an override must allow that too.
#pragma once

#include <cstdint>

class CoordClock {
public:
    virtual ~CoordClock() = default;
    // The wall clock (wallClock100ns() / 10000).
    virtual std::int64_t nowMs() const;
};
