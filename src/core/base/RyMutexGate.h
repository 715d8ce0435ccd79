// The mode-0 state of a RyMutex: a plain, non-re-entrant lock that any thread
// may release.
//
// Free and uncontended, a lock is one compare-and-swap and an unlock one
// exchange; a waiter spins a few dozen pauses, then parks on the state word,
// and an unlock wakes one only when some thread waits. A thread must not lock
// a gate it already holds (it would wait for itself forever). Unlocking a free
// gate changes nothing. Not copyable or movable; must be free when destroyed.
// A hold counts in ry::runtime::frameworkLockDepth() of the thread that
// locked, until whichever thread unlocks.
#pragma once

#include "core/base/LockWord.h"

#include <atomic>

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
    ry::runtime::detail::LockWord word_;
    // Lock-depth cell of the thread that locked; written by the holder after
    // acquiring, read by the thread that releases.
    std::atomic<ry::runtime::detail::LockDepthCell*> holderCell_{nullptr};
};
