// The wake event of an event loop: a consumable event any thread may set and
// one owner thread waits on with a microsecond time-out.
//
// Several sets before a wait give one wake (auto-reset): the wait reads the
// event empty. When the event could not be created, set() does nothing and
// every wait returns at once, so a loop built on it polls instead of
// sleeping. Threads: set() from any thread (also from a signal handler);
// wait() from one thread at a time. Not copyable or movable.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstdint>

namespace ry::plat {

class WakeEvent {
public:
    // Creates the event; valid() tells whether that worked, creationError()
    // gives the framework's error number when it did not.
    WakeEvent() noexcept;
    ~WakeEvent() = default;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool valid() const noexcept { return fd_.valid(); }
    int creationError() const noexcept { return creationError_; }

    // Marks the event set; a set event stays set until a wait consumes it.
    void set() noexcept;

    // Waits until the event is set or `timeoutUs` microseconds have passed
    // (0 counts as 1 µs; negative: no time-out), consuming a set. Answers true
    // when a set was consumed, false on time-out or without a valid event
    // (then at once). Interruptions by signals are retried with the time left.
    bool wait(std::int64_t timeoutUs) noexcept;

    // Consumes a set without waiting (for a waiter that learnt of it from
    // another wait); true when one was consumed.
    bool consume() noexcept;

    // The descriptor, for a waiter that watches several handles; -1 when
    // invalid.
    int descriptor() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
    int creationError_ = 0;
};

}  // namespace ry::plat
