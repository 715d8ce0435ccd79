/*
 * Every wake asks resolveWakeByAddressAll first, and wakeReaders turns to the semaphore only when
 * that answers null, so one call never uses both ways.
 */
#include "core/remote/ShmWake.h"

#include "core/platform/ipc/AddressWake.h"
#include "core/platform/ipc/NamedSemaphore.h"
#include "core/remote/ShmLayouts.h"

#include <atomic>

namespace ry::ipc::detail {

namespace {

std::atomic<bool> g_wakeUnavailable{false};

void futexWakeAll(void* address)
{
    ry::plat::wakeAddressAll(address);
}

}  // namespace

WakeByAddressFunction resolveWakeByAddressAll() noexcept
{
    if (g_wakeUnavailable.load(std::memory_order_relaxed))
        return nullptr;
    return &futexWakeAll;
}

void wakeAddressWaiters(void* address) noexcept
{
    if (WakeByAddressFunction wake = resolveWakeByAddressAll())
        wake(address);
}

void wakeReaders(void* sequenceWord, std::int32_t* waiters, ry::plat::NamedSemaphore* semaphore) noexcept
{
    if (WakeByAddressFunction wake = resolveWakeByAddressAll()) {
        wake(sequenceWord);
        return;
    }
    if (!waiters)
        return;
    // The count is a snapshot: 3 recorded waiters release the semaphore by 3, while zero or a
    // negative value releases nothing, which also keeps -1 from becoming a huge unsigned count.
    const std::int32_t count = sharedI32(*waiters).load();
    if (count > 0 && semaphore)
        semaphore->release(static_cast<std::uint32_t>(count));
}

void TEST_setWakeByAddressUnavailable(bool unavailable) noexcept
{
    g_wakeUnavailable.store(unavailable);
}

}  // namespace ry::ipc::detail
