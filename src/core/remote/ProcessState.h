// Whether the process behind a pid (usually read from a shared table) lives.
// Callers drop an entry only when the answer is 1 (gone); 2 (unknown) keeps it.
// Never throws; safe on any thread.
#pragma once

#include <cstdint>

namespace ry::ipc::detail {

// 0 running, 1 gone (pid 0, above 0x7FFFFFFF, no such process, a zombie),
// 2 unknown (not permitted to look, or its state could not be read).
int processState(std::uint32_t pid) noexcept;

}  // namespace ry::ipc::detail

namespace ry::ipc {

// True only for a process known to run: a gone pid (0 included) and one that
// cannot be looked at (another user's, or its state unreadable) answer false.
bool isProcessRunning(std::uint32_t pid) noexcept;

}  // namespace ry::ipc
