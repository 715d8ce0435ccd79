// Small run-time functions other layers call without an application object.
//
// All are safe on any thread and never throw.
#pragma once

#include <cstdint>
#include <functional>

namespace ry::plat {
class Fiber;
}

// The slot through which a thread finds its application. Slots here are a
// process-private thread_local, so the index is always 0 (never -1).
int coreApplicationTlsIndex() noexcept;

// FNV-1a 64 with the published offset basis 0xcbf29ce484222325 over the four
// bytes of the calling thread's id, lowest byte first.
std::uint64_t threadIdHash() noexcept;
std::uint64_t threadIdHashOf(std::uint32_t threadId) noexcept;

// Raises the calling thread to the highest normal priority (ignored when the
// system refuses).
void raiseThreadPriority() noexcept;

// The fiber running on the calling thread (null before the thread's first
// application or fiber use).
ry::plat::Fiber* currentFiber() noexcept;

// Sleeps `milliseconds` (negative: 0) without holding up the thread's loop:
// on a pooled fiber the fiber parks and a single-shot timer wakes it, so the
// loop runs other work meanwhile; on the main fiber, or on a thread without
// an application, a plain sleep.
void cooperativeSleep(int milliseconds);

// A callable that quits the loop of the thread that runs it, creating that
// thread's application when it has none (which then stays).
std::function<void()> leaveLoopCallable();

// A point in time a wait gives up at; `infinite` never does.
struct RyDeadline {
    bool infinite = true;
    std::int64_t steadyNs = 0;

    static RyDeadline never() noexcept { return RyDeadline{}; }
    // `ms` from now; negative counts as 0.
    static RyDeadline inMilliseconds(std::int64_t ms) noexcept;
};

// 0xFFFFFFFF for an infinite deadline, else the milliseconds left (rounded
// down), 0 when past, at most 0x7FFFFFFF.
std::uint32_t deadlineRemainingMs(const RyDeadline& deadline) noexcept;
std::int64_t msToUs(std::int64_t ms) noexcept;
// Toward zero.
std::int64_t usToMs(std::int64_t us) noexcept;
