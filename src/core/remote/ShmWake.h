// Waking readers that block on a channel: a wake on the address of the
// sequence word just advanced when address waiting is available (always, on
// Linux), otherwise a release of the channel's "_sem" semaphore by the number
// of waiters the layout records.
//
// Called after a publish or push has released "_mtx". Safe on any thread.
#pragma once

#include <cstdint>

namespace ry::plat {
class NamedSemaphore;
}

namespace ry::ipc::detail {

using WakeByAddressFunction = void (*)(void* address);

// The address wake; null only while TEST_setWakeByAddressUnavailable(true).
WakeByAddressFunction resolveWakeByAddressAll() noexcept;

// Wakes every waiter on the 64-bit sequence word at `address` (its low half,
// 4-byte aligned), in any process.
void wakeAddressWaiters(void* address) noexcept;

// The wake-up rule: with the address wake, wake on `sequenceWord` even when
// nobody waits; without it, when *waiters is above 0, release `semaphore` by
// that count (a null semaphore releases nothing).
void wakeReaders(void* sequenceWord, std::int32_t* waiters, ry::plat::NamedSemaphore* semaphore) noexcept;

// Test switch: makes resolveWakeByAddressAll answer null, so the semaphore
// branch runs.
void TEST_setWakeByAddressUnavailable(bool unavailable) noexcept;

}  // namespace ry::ipc::detail
