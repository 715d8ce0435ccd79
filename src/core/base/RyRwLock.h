// The framework's reader/writer lock: every RyObject's connection tables and
// the process-wide set of live objects sit behind one.
//
// Mode 0 (what the system uses everywhere) is a writer-preferring
// reader/writer state word (RwLockWord): shared holds of several threads run
// in parallel, a waiting writer blocks new shared holds. It is not re-entrant: a thread must
// not ask for an exclusive hold while it holds any level, and should not take
// a second shared level while a writer may be waiting (it would block).
// Each thread keeps its own hold counts per lock (RyRwLockHoldCounts), and
// unlock() releases whatever the calling thread holds, exclusive first; a
// thread that holds nothing releases nothing.
//
// Mode 1 makes lockForRead, lockForWrite and unlock use the embedded
// RyRecursiveMutex (no shared holds at all; counts untouched). Any other mode
// selects mode 0.
//
// Safe on any thread; not copyable or movable; must be free when destroyed.
// Holds count in ry::runtime::frameworkLockDepth(). A refused hold (EDEADLK
// on an exclusive re-lock, EAGAIN past 1,048,575 readers) throws
// std::system_error with that errno and leaves counts unchanged.
#pragma once

#include "core/base/RwLockWord.h"
#include "core/base/RyRecursiveMutex.h"

#include <cstddef>
#include <cstdint>

// What one thread holds of one lock.
struct RyRwLockHoldCounts {
    std::int32_t shared = 0;
    std::int32_t exclusive = 0;
};

class RyRwLock {
public:
    explicit RyRwLock(std::int32_t mode = 0) : mode_(mode) {}
    RyRwLock(const RyRwLock&) = delete;
    RyRwLock& operator=(const RyRwLock&) = delete;

    // Mode 1: the recursive lock. Otherwise a shared hold, then the calling
    // thread's shared count +1.
    void lockForRead();
    // Mode 1: the recursive lock. Otherwise an exclusive hold, then the
    // calling thread's exclusive count +1.
    void lockForWrite();
    // Mode 1: the recursive lock's unlock. Otherwise releases one level of
    // what the calling thread holds (exclusive examined first); nothing when
    // it holds nothing.
    void unlock();

    // The state word alone, counts untouched (callers pair them with
    // noteSharedHold / noteExclusiveHold / dropHoldLevel themselves).
    void lockSharedRaw();
    void lockExclusiveRaw();
    void unlockSharedRaw();
    void unlockExclusiveRaw();

    // Add one level to the calling thread's counts for this lock.
    void noteSharedHold();
    void noteExclusiveHold();
    // The counting half of unlock(): lowers one level and answers 0 when the
    // thread held nothing, 1 when a shared level was dropped, 2 when an
    // exclusive level was dropped. An entry left with both counts at 0 (or
    // below) is removed.
    int dropHoldLevel();

    // The calling thread's counts for this lock (zeros without an entry).
    RyRwLockHoldCounts holdCounts() const;
    // Number of locks the calling thread has an entry for.
    static std::size_t heldLockCount();

    std::int32_t mode() const noexcept { return mode_; }

    // Scope guards: lockForRead / lockForWrite on construction, unlock on
    // destruction. A guard over a null pointer does nothing.
    class ReadLocker {
    public:
        explicit ReadLocker(RyRwLock* lock);
        ~ReadLocker();
        ReadLocker(const ReadLocker&) = delete;
        ReadLocker& operator=(const ReadLocker&) = delete;

    private:
        RyRwLock* lock_ = nullptr;
        bool held_ = false;
    };

    class WriteLocker {
    public:
        explicit WriteLocker(RyRwLock* lock);
        ~WriteLocker();
        WriteLocker(const WriteLocker&) = delete;
        WriteLocker& operator=(const WriteLocker&) = delete;

    private:
        RyRwLock* lock_ = nullptr;
        bool held_ = false;
    };

private:
    void lockCounted_(bool exclusive);
    void lockRaw_(bool exclusive);

    const std::int32_t mode_;
    RyRecursiveMutex recursive_;
    ry::runtime::detail::RwLockWord word_;
};
