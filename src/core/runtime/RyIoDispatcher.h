// RyIoDispatcher: watches kernel handles for one application and delivers
// their readiness on the owner's thread.
//
// Only the shutdown step exists so far: an application stops its dispatcher
// while it is destroyed, and after stop() no watch can be added. Threads:
// stop() and isStopping() from any thread. Owned by its application.
#pragma once

#include <atomic>

class RyIoDispatcher {
public:
    RyIoDispatcher() = default;
    ~RyIoDispatcher();
    RyIoDispatcher(const RyIoDispatcher&) = delete;
    RyIoDispatcher& operator=(const RyIoDispatcher&) = delete;

    // Unregisters every watch, waiting for callbacks in progress, and refuses
    // new ones. A second call does nothing.
    void stop();
    bool isStopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> stopping_{false};
};
