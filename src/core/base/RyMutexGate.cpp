#include "core/base/RyMutexGate.h"

#include "core/base/FrameworkLockDepth.h"

using ry::runtime::detail::LockDepthCell;

RyMutexGate::~RyMutexGate()
{
    // Destroyed while held (a caller error): give back the holder's reference.
    ry::runtime::detail::noteLockReleased(holderCell_.load(std::memory_order_relaxed));
}

// Every operation is a no-preempt section: between taking the state word
// and counting the hold (or the reverse on release) the thread holds a lock
// that no depth shows yet.
void RyMutexGate::lock()
{
    ry::runtime::NoPreemptScope section;
    LockDepthCell* cell = ry::runtime::detail::currentLockDepthCell();
    std::int32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        lockContended_();
    }
    holderCell_.store(cell, std::memory_order_relaxed);
    ry::runtime::detail::noteLockHeld(cell);
}

void RyMutexGate::lockContended_()
{
    // Marking the word 2 before parking makes the holder's unlock wake a
    // waiter; a thread that takes the gate this way keeps the mark, which at
    // worst costs one needless wake.
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
        state_.wait(2, std::memory_order_relaxed);
    }
}

void RyMutexGate::unlock()
{
    ry::runtime::NoPreemptScope section;
    if (state_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    LockDepthCell* cell = holderCell_.exchange(nullptr, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_release) == 2) {
        state_.notify_one();
    }
    ry::runtime::detail::noteLockReleased(cell);
}

bool RyMutexGate::isLocked() const
{
    return state_.load(std::memory_order_acquire) != 0;
}
