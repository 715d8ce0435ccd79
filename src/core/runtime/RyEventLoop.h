// RyEventLoop: lets code running on a pooled fiber wait without blocking its
// thread.
//
// exec() parks the calling fiber under a wait token unique in the process
// (the first loop gets -1, the next -2, ...); the thread's loop goes on
// meanwhile. quit() from any thread, the optional time-out or the object's
// destruction wake the fiber again on lane 0 of its own thread, and exec()
// returns the exit code (0).
//
// Guarantees: a quit that lands at any moment after exec() has marked the
// loop running ends that exec (it is never lost between marking and parking);
// a time-out belongs to one exec and is removed when that exec returns, so it
// can never end a later exec of this object or of another loop at the same
// address. Outside a pooled fiber exec() returns 0 at once and leaves the
// loop idle.
//
// Threads: exec on a pooled fiber (or anywhere, see above); quit and
// isRunning from any thread. Ownership: keep the object alive while a fiber
// waits in its exec (typically a local of the waiting function).
#pragma once

#include "core/object/RyObject.h"

#include <atomic>
#include <cstdint>

class RyEventLoop : public RyObject {
public:
    RyEventLoop();
    // quit() when running, then the object's destruction.
    ~RyEventLoop() override;

    RY_OBJECT_CLASS(RyEventLoop, RyObject)

    // Waits until quit(), destruction or `milliseconds` (0: no time-out;
    // clamped to 1..2,147,483,647 µs). Answers the exit code, 0; -1 at once
    // when this loop is already running.
    int exec(int milliseconds = 0);
    // Ends a running exec; nothing otherwise.
    void quit();

    bool isRunning() const noexcept { return state_.load(std::memory_order_acquire) != 0; }
    // The token of the latest exec (0 before the first).
    std::int32_t waitToken() const noexcept { return token_.load(std::memory_order_acquire); }
    // A fresh wait id from the range the loops use, for other parked waits
    // that must never be woken by a loop's quit or time-out.
    static std::int32_t newWaitToken() noexcept;

private:
    static std::uint64_t runningState_(std::int32_t token) noexcept;

    // 0 when idle; while running, a marker bit plus the exec's token, so a
    // wake-up meant for one exec can never end another (one compare-and-swap
    // checks both).
    std::atomic<std::uint64_t> state_{0};
    std::atomic<std::int32_t> token_{0};
    int exitCode_ = 0;
};
