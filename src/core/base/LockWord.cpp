#include "core/base/LockWord.h"

namespace ry::runtime::detail {

namespace {

// A framework lock is held for tens of nanoseconds, while parking costs the
// waiter a wait and a sleep and the holder a wake: a short spin usually sees
// the holder leave first. Bounded, so a descheduled holder costs at most
// about a microsecond before the waiter parks.
constexpr int kSpinsBeforeParking = 32;

inline void relaxCpu() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void LockWord::acquireContended_() noexcept
{
    for (int spin = 0; spin < kSpinsBeforeParking; ++spin) {
        relaxCpu();
        if (state_.load(std::memory_order_relaxed) == kFree) {
            // Taken as plain held: should a parked waiter have been woken
            // meanwhile, it marks the word again before parking, so this
            // thread's release still wakes it.
            std::int32_t expected = kFree;
            if (state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
    }
    // Marking the word before parking makes the holder's release wake a
    // waiter; a thread that takes the word this way keeps the mark, which at
    // worst costs one needless wake.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
        state_.wait(kHeldWithWaiters, std::memory_order_relaxed);
}

void LockWord::wakeOne_() noexcept
{
    state_.notify_one();
}

}  // namespace ry::runtime::detail
