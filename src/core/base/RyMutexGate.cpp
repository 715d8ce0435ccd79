#include "core/base/RyMutexGate.h"

#include "core/base/FrameworkLockDepth.h"

using ry::runtime::detail::LockDepthCell;

RyMutexGate::~RyMutexGate()
{
    // Destroyed while held (a caller error): give back the holder's reference.
    ry::runtime::detail::noteLockReleased(holderCell_);
}

// Every operation is a no-preempt section: between taking the inner mutex
// and counting the hold (or the reverse on release) the thread holds a lock
// that no depth shows yet.
void RyMutexGate::lock()
{
    ry::runtime::NoPreemptScope section;
    LockDepthCell* cell = ry::runtime::detail::currentLockDepthCell();
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return state_ == 0; });
    state_ = -1;
    holderCell_ = cell;
    ry::runtime::detail::noteLockHeld(cell);
}

void RyMutexGate::unlock()
{
    ry::runtime::NoPreemptScope section;
    LockDepthCell* cell = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        state_ = 0;
        cell = holderCell_;
        holderCell_ = nullptr;
    }
    ry::runtime::detail::noteLockReleased(cell);
    // After the unlock, so the woken waiter does not block on the inner mutex.
    changed_.notify_one();
}

bool RyMutexGate::isLocked() const
{
    ry::runtime::NoPreemptScope section;
    std::lock_guard<std::mutex> guard(mutex_);
    return state_ != 0;
}
