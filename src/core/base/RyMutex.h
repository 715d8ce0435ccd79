// The plain lock of the run-time services.
//
// Mode 0 (what the system uses everywhere) is a RyMutexGate: not re-entrant,
// and any thread may unlock it, not only the one that locked it. Mode 1 makes
// every operation use the embedded RyRecursiveMutex. Any mode other than 1
// selects the ordinary form. Satisfies BasicLockable, so std::unique_lock and
// std::condition_variable_any work with it. Safe on any thread; not copyable
// or movable; a new lock is free and it must be free when destroyed. Holds
// count in ry::runtime::frameworkLockDepth().
#pragma once

#include "core/base/RyMutexGate.h"
#include "core/base/RyRecursiveMutex.h"

#include <cstdint>

class RyMutex {
public:
    explicit RyMutex(std::int32_t mode = 0) : mode_(mode) {}
    RyMutex(const RyMutex&) = delete;
    RyMutex& operator=(const RyMutex&) = delete;

    // Mode 1: RyRecursiveMutex::lock (may throw its overflow error);
    // otherwise RyMutexGate::lock.
    void lock();
    // Mode 1: RyRecursiveMutex::unlock; otherwise RyMutexGate::unlock.
    void unlock();

    std::int32_t mode() const noexcept { return mode_; }

private:
    const std::int32_t mode_;
    RyMutexGate gate_;
    RyRecursiveMutex recursive_;
};
