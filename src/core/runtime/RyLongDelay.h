// RyLongDelay: a single-shot call after any delay, also past the 35.8-minute
// limit of one RyTimer interval.
//
// The call is armed as RyTimer single shots of at most one step each,
// re-armed against a deadline on the steady clock until it is due; it never
// runs before the deadline and runs once. A caller that may be destroyed
// meanwhile guards the callable (makeGuardedCallback): nothing cancels it.
//
// Threads: singleShot() on a thread with a loop (as RyTimer::singleShot);
// the callable runs on that thread.
#pragma once

#include <cstdint>
#include <functional>

class RyLongDelay {
public:
    // The longest one RyTimer interval holds, in milliseconds.
    static constexpr std::int64_t kMaxStepMs = 2147483;

    // Runs `callable` once on the calling thread's loop after `milliseconds`;
    // 0 or less is the next pass, as RyTimer::singleShot(0, ...).
    static void singleShot(std::int64_t milliseconds, std::function<void()> callable);

    // Shortens the step so a test sees the re-arming without long waits; 0
    // or less restores kMaxStepMs. Affects delays armed later.
    static void TEST_setMaxStepMs(std::int64_t milliseconds);

private:
    static void armStep_(std::int64_t deadlineNs, std::function<void()> callable);
};
