// An owner-counted recursive lock: the mode-1 form of RyMutex and RyRwLock.
//
// The owner may lock again and must unlock as many times as it locked; other
// threads wait on a condition variable until the depth is back to 0. Any
// thread may call lock and unlock; unlock does not check that the caller owns
// the lock (it is meant to be the owner). Not copyable or movable; must be
// free when destroyed. Every held level counts in
// ry::runtime::frameworkLockDepth() of the owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::uint32_t depth_ = 0;  // guarded by mutex_
    std::uint32_t owner_ = 0;  // guarded by mutex_
    // The owner's lock-depth cell, one reference per held level; guarded by mutex_.
    ry::runtime::detail::LockDepthCell* ownerCell_ = nullptr;
};
