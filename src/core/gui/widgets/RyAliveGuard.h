// RyAliveGuard: remembers an object by address and serial so code that
// sends an event or emits a signal (either may delete the object) can ask
// afterwards whether that same object still lives. A new object built at
// the dead one's address has another serial and does not count.
//
// Threads: the object's thread; the check takes the live-object lock.
#pragma once

#include "core/object/RyObject.h"

#include <cstdint>

class RyAliveGuard {
public:
    explicit RyAliveGuard(const RyObject* object) noexcept
        : object_(object), serial_(object != nullptr ? object->serial() : 0)
    {
    }

    bool alive() const { return object_ != nullptr && RyObject::isAlive(object_, serial_); }
    bool gone() const { return !alive(); }

private:
    const RyObject* object_;
    std::uint64_t serial_;
};
