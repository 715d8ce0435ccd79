/*
 * Lets threads or processes sleep on a 32-bit word in memory and be woken through the Linux futex
 * call. A waiter sleeps only while the word still holds the value it expects, so a waker must
 * change the word before it wakes.
 */
#include "core/platform/ipc/AddressWake.h"

#include "core/platform/clock/Clock.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace ry::plat {

namespace {

bool aligned(const void* address) noexcept
{
    return (reinterpret_cast<std::uintptr_t>(address) & 3u) == 0;
}

}  // namespace

int wakeAddressAll(const void* address) noexcept
{
    assert(aligned(address));
    if (!address || !aligned(address))
        return -1;
    // FUTEX_WAKE, not FUTEX_WAKE_PRIVATE: waiters may sit in other processes.
    const long woken = ::syscall(SYS_futex, address, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return woken < 0 ? -1 : static_cast<int>(woken);
}

// True means woken or already changed, not that the word has a particular value, so callers must
// read it again.
bool waitOnAddress(const void* address, std::uint32_t expected, std::uint32_t timeoutMs) noexcept
{
    assert(aligned(address));
    if (!address || !aligned(address))
        return false;
    const std::int64_t deadline = steadyNanoseconds() + static_cast<std::int64_t>(timeoutMs) * 1000000LL;
    for (;;) {
        // Recomputed each round, so signals cannot stretch the wait; 1500 ms left becomes 1 s and
        // 500000000 ns.
        const std::int64_t left = deadline - steadyNanoseconds();
        if (left <= 0)
            return false;
        timespec rel{};
        rel.tv_sec = static_cast<time_t>(left / 1000000000LL);
        rel.tv_nsec = static_cast<long>(left % 1000000000LL);
        const long rc = ::syscall(SYS_futex, address, FUTEX_WAIT, expected, &rel, nullptr, 0);
        if (rc == 0 || errno == EAGAIN)
            return true;
        if (errno == EINTR)
            continue;
        return false;  // ETIMEDOUT or a failure
    }
}

}  // namespace ry::plat
