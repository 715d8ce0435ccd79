// LoadSample: one look at an event loop's load, handed to loop monitors and
// runtime profilers after each loop iteration. A plain value.
#pragma once

#include "core/runtime/RyFiberPool.h"

#include <cstdint>

struct LoadSample {
    std::int64_t lastPassBusyUs = 0;       // busy part of the latest pass
    std::int64_t lastIterationUs = 0;      // total time of the newest iteration entry
    double lifetimeBusyPercent = 0.0;      // over the loop's life; 0 with no time
    double recentBusyPercent = 0.0;        // over the last second; 0 with no time
    int normalEventQueueLength = 0;
    int priorityEventQueueLength = 0;
    int timerCount = 0;
    RyFiberPool::Stats fiberPool;
};
