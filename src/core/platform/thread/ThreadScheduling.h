// Processor count and per-thread priority levels for worker threads.
//
// Both act on or report for the calling thread/process only and are safe on
// any thread.
#pragma once

namespace ry::plat {

// CPUs the calling thread may run on (its affinity mask), at least 1.
int availableProcessorCount() noexcept;

// The framework's seven thread priority levels.
enum class ThreadPriority {
    Idle,          // SCHED_IDLE
    Lowest,        // nice +10
    BelowNormal,   // nice +5
    Normal,        // nice 0
    AboveNormal,   // nice -5
    Highest,       // nice -10
    TimeCritical,  // nice -20
};

// The nice value a level stands for (Idle: 19, for reporting only).
int niceValueOf(ThreadPriority priority) noexcept;

// Gives the calling thread `priority`. A raise the kernel refuses (no
// CAP_SYS_NICE) is ignored and the thread keeps its priority.
void setCurrentThreadPriority(ThreadPriority priority) noexcept;

}  // namespace ry::plat
