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
    // Plain load and store, not an exchange: the releasing thread either
    // locked the gate itself or learned of the hold from the holder after
    // lock() returned, so it reads the holder's cell; two threads releasing
    // one hold at once is a caller error the exchange could not make sound.
    LockDepthCell* cell = holderCell_.load(std::memory_order_relaxed);
    holderCell_.store(nullptr, std::memory_order_relaxed);
    word_.release();
    ry::runtime::detail::noteLockReleased(cell);
}

bool RyMutexGate::isLocked() const
{
    return word_.isHeld();
}
