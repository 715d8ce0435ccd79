// State shared by the Linux crash handler's files (internal).
//
// The snapshot is immutable once published; the other values are written by
// the first crashing thread only, or set by tests before a crash.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>

namespace ry::plat::crashstate {

struct Snapshot {
    char appName[256] = {};
    char folder[4096] = {};  // '/'-separated, no trailing separator
    int dirFd = -1;          // O_DIRECTORY | O_NOFOLLOW, -1 when the folder could not be opened
    std::int32_t utcOffsetSeconds = 0;
    char exePath[4096] = {};
    const Snapshot* previous = nullptr;  // keeps every published snapshot reachable
};

const Snapshot* snapshot() noexcept;

// A temporary file in the crash folder that the time limit removes when it
// expires while the file is being written. Only the crashing thread sets it.
void setPendingTemp(const char* name) noexcept;
void clearPendingTemp() noexcept;
void removePendingTemp() noexcept;

// The symbolising step's escape: a fault on the crashing thread while
// `inSymbolize` is set jumps back to `symbolizeJump`.
extern sigjmp_buf symbolizeJump;
extern std::atomic<bool> inSymbolize;

extern std::atomic<void (*)()> symbolizeHook;
extern std::atomic<int> failSymbolSetup;

}  // namespace ry::plat::crashstate
