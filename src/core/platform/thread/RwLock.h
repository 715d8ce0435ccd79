// A writer-preferring reader/writer lock for the framework's RyRwLock.
//
// A waiting writer blocks new shared holds, so a stream of readers (signal
// emissions, liveness checks) cannot starve a writer (connect, object
// creation). Not re-entrant: a thread that takes a second shared hold while a
// writer waits blocks for good, and one that asks for an exclusive hold while
// it holds any level gets EDEADLK or blocks. Each operation is called by the
// thread that holds (or wants) the lock; the lock is not movable and must be
// free when destroyed.
//
// The operations answer 0 or the errno that the system lock reported (EAGAIN
// when the reader count would overflow, EDEADLK when the caller already holds
// the lock exclusively); callers turn a non-zero value into an exception.
#pragma once

namespace ry::plat {

class RwLock {
public:
    RwLock() noexcept;
    ~RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    int lockShared() noexcept;
    int lockExclusive() noexcept;
    // The system lock releases whichever kind the caller holds; the two names
    // keep call sites readable.
    int unlockShared() noexcept;
    int unlockExclusive() noexcept;

private:
    // Storage for the system lock, kept opaque so no OS header leaks out;
    // the size is checked against the real type where it is used.
    alignas(8) unsigned char storage_[56];
};

}  // namespace ry::plat
