// RyFiberPoolObserver: told when a pooled work item starts and finishes.
//
// Called on the pool's own thread, outside the pool lock, right before the
// switch to the work item's fiber and right after control came back (finished
// or parked). An observer must outlive its registration with the pool.
#pragma once

#include <cstdint>

class RyFiberPoolObserver {
public:
    virtual ~RyFiberPoolObserver() = default;
    virtual void onWorkItemStarted(int lane, bool resumed) = 0;
    virtual void onWorkItemFinished(int lane, bool resumed, std::int64_t durationUs) = 0;
};
