// Per-thread scheduling controls of loop threads, and the hook every thread
// the framework starts runs first.
//
// Each function acts on the calling thread only (Linux keeps priority and
// timer slack per thread) and is safe to call from any thread for itself.
#pragma once

#include <cstdint>
#include <string>

namespace ry::plat {

// Asks the kernel to wake the calling thread's timed waits within 1 µs of
// their deadline instead of the default 50 µs slack. Answers 0, or the
// framework's number of the error that refused it.
int enableFineTimerSlack() noexcept;

// Gives the calling thread its default timer slack back. Answers as above.
int restoreTimerSlack() noexcept;

// The calling thread's timer slack in nanoseconds (-1 when unreadable).
long currentTimerSlackNs() noexcept;

// Raises the calling thread to the "highest" priority (nice value -10). The
// result is ignored on purpose: without CAP_SYS_NICE the kernel refuses and
// the thread keeps its priority.
void raiseCurrentThreadPriority() noexcept;

// The calling thread's nice value.
int currentThreadNiceValue() noexcept;

// An opaque handle of the calling thread for signalling it later
// (pthread_self), never 0 on a running thread.
std::uint64_t currentThreadHandle() noexcept;

// The CPU-time clock of the thread with this handle (from
// currentThreadHandle, the thread alive), readable from any thread; -1 when
// there is none. Reading it once the thread has ended fails, never more.
std::int64_t threadCpuClock(std::uint64_t handle) noexcept;

// Nanoseconds of CPU time on a clock from threadCpuClock; -1 when it cannot
// be read.
std::int64_t cpuClockNanoseconds(std::int64_t clock) noexcept;

// Names the calling thread for debuggers and /proc (cut to 15 bytes).
void setCurrentThreadName(const std::string& name) noexcept;

// Run first by every thread the framework starts: gives the thread its
// crash alternate signal stack (while a crash handler is armed).
void onFrameworkThreadStart() noexcept;

}  // namespace ry::plat
