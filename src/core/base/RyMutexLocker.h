// Scope guard over a RyMutex: locks on construction, unlocks on destruction.
//
// A guard over a null pointer does nothing. Lives on the stack of the thread
// that built it; not copyable or movable.
#pragma once

class RyMutex;

class RyMutexLocker {
public:
    explicit RyMutexLocker(RyMutex* mutex);
    ~RyMutexLocker();
    RyMutexLocker(const RyMutexLocker&) = delete;
    RyMutexLocker& operator=(const RyMutexLocker&) = delete;

private:
    RyMutex* mutex_ = nullptr;
    bool held_ = false;
};
