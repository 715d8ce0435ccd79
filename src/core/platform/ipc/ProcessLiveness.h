// Whether a process, known by its pid (often read from shared memory), is
// still alive. Never throws; safe on any thread.
#pragma once

#include <cstdint>

namespace ry::plat {

enum class ProcessState { Running = 0, Gone = 1, Unknown = 2 };

// Gone: pid 0, a pid above 0x7FFFFFFF (never passed to kill, where it would
// address a process group), no such process, or a zombie (state Z or X).
// Unknown: not permitted to signal it, or its state could not be read.
ProcessState processState(std::uint32_t pid) noexcept;

// Test hook: how many pids this process has probed with kill(pid, 0), so a
// test can tell that the guarded pids never reached it.
std::uint64_t TEST_processProbeCount() noexcept;

}  // namespace ry::plat
