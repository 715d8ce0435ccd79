// Waking threads of any process that wait on a 32-bit word in shared memory.
//
// The word is the low half of a little-endian 64-bit sequence counter; waiters
// sleep on it with waitOnAddress and are woken by wakeAddressAll (the
// non-private futex, so waiters in other processes that map the same memory
// are reached). `address` must be 4-byte aligned. Safe on any thread.
#pragma once

#include <cstdint>

namespace ry::plat {

// Wakes every waiter on the word at `address`; answers how many were woken
// (-1 on failure).
int wakeAddressAll(const void* address) noexcept;

// Sleeps while the word at `address` equals `expected`, at most `timeoutMs`.
// True when woken or when the word already differed; false on time-out.
bool waitOnAddress(const void* address, std::uint32_t expected, std::uint32_t timeoutMs) noexcept;

}  // namespace ry::plat
