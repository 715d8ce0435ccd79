// The millisecond tick count that shared tables stamp and compare across
// processes (CLOCK_MONOTONIC, so a suspend makes no live entry look stale).
// Safe on any thread.
#pragma once

#include <cstdint>

namespace ry::plat {

std::uint64_t ipcTickMilliseconds() noexcept;

// Test hook: while enabled, ipcTickMilliseconds() answers `value`.
void TEST_overrideIpcTick(bool enabled, std::uint64_t value = 0) noexcept;

}  // namespace ry::plat
