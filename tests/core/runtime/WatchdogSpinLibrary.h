// Work done inside a shared library of its own (outside the program image),
// where the watchdog must never redirect. Each function copies `*watched`
// into `*seenAtEnd` before it returns, so a caller learns what happened
// while the library code ran, independently of what follows the return.
#pragma once

#include <atomic>
#include <cstdint>

#define RY_WATCHDOG_SPIN_API __attribute__((visibility("default")))

// Busy for `nanoseconds` of wall time.
extern "C" RY_WATCHDOG_SPIN_API void rySpinInSharedLibrary(long long nanoseconds, const std::atomic<std::uint64_t>* watched,
                                      std::uint64_t* seenAtEnd);
// Sleeps `nanoseconds` in the C library (a blocking call).
extern "C" RY_WATCHDOG_SPIN_API void rySleepInSharedLibrary(long long nanoseconds, const std::atomic<std::uint64_t>* watched,
                                       std::uint64_t* seenAtEnd);
