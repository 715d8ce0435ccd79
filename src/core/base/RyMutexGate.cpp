#include "core/base/RyMutexGate.h"

#include "core/base/FrameworkLockDepth.h"

using ry::runtime::detail::LockDepthCell;

RyMutexGate::~RyMutexGate()
{
    // Destroyed while held (a caller error): give back the holder's level.
    ry::runtime::detail::noteLockReleased(holderCell_.load(std::memory_order_relaxed));
}

// Every operation is a no-preempt section: between taking the state word
// and counting the hold (or the reverse on release) the thread holds a lock
// that no depth shows yet.
void RyMutexGate::lock()
{
    ry::runtime::NoPreemptScope section;
    LockDepthCell* cell = ry::runtime::detail::currentLockDepthCell();
    word_.acquire();
    holderCell_.store(cell, std::memory_order_relaxed);
    ry::runtime::detail::noteLockHeld(cell);
}

void RyMutexGate::unlock()
{
    ry::runtime::NoPreemptScope section;
    if (!word_.isHeld())
        return;
    LockDepthCell* cell = holderCell_.exchange(nullptr, std::memory_order_relaxed);
    word_.release();
    ry::runtime::detail::noteLockReleased(cell);
}

bool RyMutexGate::isLocked() const
{
    return word_.isHeld();
}
