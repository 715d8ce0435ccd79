// The mode-0 state of a RyMutex: a plain, non-re-entrant lock that any thread
// may release.
//
// Waiters park on a condition variable (no spinning). A thread must not lock
// a gate it already holds (it would wait for itself forever). Unlocking a free
// gate changes nothing. Not copyable or movable; must be free when destroyed.
// A hold counts in ry::runtime::frameworkLockDepth() of the thread that
// locked, until whichever thread unlocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ry::runtime::detail {
class LockDepthCell;
}

class RyMutexGate {
public:
    RyMutexGate() = default;
    ~RyMutexGate();
    RyMutexGate(const RyMutexGate&) = delete;
    RyMutexGate& operator=(const RyMutexGate&) = delete;

    // Waits until the gate is free, then holds it.
    void lock();
    // Frees the gate and wakes one waiter; callable from any thread.
    void unlock();

    // A snapshot: true while some thread holds the gate.
    bool isLocked() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int32_t state_ = 0;  // 0 free, -1 held; guarded by mutex_
    // Lock-depth cell of the thread that locked; guarded by mutex_.
    ry::runtime::detail::LockDepthCell* holderCell_ = nullptr;
};
