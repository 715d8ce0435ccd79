/*
 * Supplies the millisecond tick, which a test can replace with a fixed value.
 */
#include "core/platform/ipc/IpcClock.h"

#include "core/platform/clock/Clock.h"

#include <atomic>

namespace ry::plat {

namespace {

std::atomic<bool> g_overridden{false};
std::atomic<std::uint64_t> g_overrideValue{0};

}  // namespace

std::uint64_t ipcTickMilliseconds() noexcept
{
    if (g_overridden.load(std::memory_order_acquire))
        return g_overrideValue.load(std::memory_order_relaxed);
    return tickMilliseconds();
}

void TEST_overrideIpcTick(bool enabled, std::uint64_t value) noexcept
{
    g_overrideValue.store(value, std::memory_order_relaxed);
    // Stored after the value with release order, so a reader that sees the flag set also sees that
    // value.
    g_overridden.store(enabled, std::memory_order_release);
}

}  // namespace ry::plat
