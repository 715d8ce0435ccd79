// The exclusive state word under RyMutexGate and RyRecursiveMutex.
//
// Free and uncontended, acquire is one compare-and-swap and release one
// exchange; a waiter spins briefly, then parks on the word (no condition
// variable), and release wakes one only when some thread may be waiting. Not re-entrant and not
// counted anywhere: the lock classes add owners and depth. Any thread may
// release. Not copyable or movable.
#pragma once

#include <atomic>
#include <cstdint>

namespace ry::runtime::detail {

class LockWord {
public:
    LockWord() = default;
    LockWord(const LockWord&) = delete;
    LockWord& operator=(const LockWord&) = delete;

    void acquire() noexcept
    {
        std::int32_t expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            acquireContended_();
    }

    void release() noexcept
    {
        if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters)
            wakeOne_();
    }

    bool isHeld() const noexcept { return state_.load(std::memory_order_acquire) != kFree; }

private:
    static constexpr std::int32_t kFree = 0;
    static constexpr std::int32_t kHeld = 1;
    static constexpr std::int32_t kHeldWithWaiters = 2;

    void acquireContended_() noexcept;
    void wakeOne_() noexcept;

    std::atomic<std::int32_t> state_{kFree};
};

}  // namespace ry::runtime::detail
