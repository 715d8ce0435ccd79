// An owner-counted recursive lock: the mode-1 form of RyMutex and RyRwLock.
//
// The owner may lock again and must unlock as many times as it locked; other
// threads park on a state word until the depth is back to 0. A re-entry by
// the owner is a check of the owner and one increment; a first hold is one
// compare-and-swap when the lock is free. Any
// thread may call lock and unlock; unlock does not check that the caller owns
// the lock (it is meant to be the owner). Not copyable or movable; must be
// free when destroyed. Every held level counts in
// ry::runtime::frameworkLockDepth() of the owner.
#pragma once

#include "core/base/LockWord.h"

#include <atomic>
#include <cstdint>

namespace ry::runtime::detail {
class LockDepthCell;
}

class RyRecursiveMutex {
public:
    RyRecursiveMutex() = default;
    ~RyRecursiveMutex();
    RyRecursiveMutex(const RyRecursiveMutex&) = delete;
    RyRecursiveMutex& operator=(const RyRecursiveMutex&) = delete;

    // Acquires the lock, or deepens the calling thread's hold by one level.
    // Throws std::system_error with std::errc::resource_unavailable_try_again
    // when the owner already holds 4,294,967,295 levels; depth and owner stay
    // as they were and the lock stays held.
    void lock();

    // Releases one level; at depth 0 the owner becomes 0 and one waiter is
    // woken. A call on a free lock changes nothing.
    void unlock();

    // Current nesting depth (0 = free) and owner (native thread id, 0 when
    // free); a snapshot, for diagnostics and tests.
    std::uint32_t depth() const;
    std::uint32_t owner() const;

    // Overwrites the depth of a held lock so a test can reach the overflow
    // without four billion calls. Tests only.
    void TEST_setDepth(std::uint32_t depth);

private:
    // Held from a first hold to the release of its last level.
    ry::runtime::detail::LockWord word_;
    // Written while word_ is held (owner_ also read unheld: only the owner
    // can find its own id there). Atomic so snapshots and a stray unlock by
    // another thread read whole values.
    std::atomic<std::uint32_t> depth_{0};
    std::atomic<std::uint32_t> owner_{0};
    // The owner's lock-depth cell, one level per held level.
    std::atomic<ry::runtime::detail::LockDepthCell*> ownerCell_{nullptr};
};
