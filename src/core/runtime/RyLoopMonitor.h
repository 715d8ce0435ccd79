// RyLoopMonitor: ticked by an event loop before units of work.
//
// Called on the loop thread with no loop lock held; detach() is the last
// call, made while the application is destroyed. A monitor must outlive its
// registration.
#pragma once

struct LoadSample;

class RyLoopMonitor {
public:
    virtual ~RyLoopMonitor() = default;
    virtual void tick() = 0;
    // The application is going away; no call follows.
    virtual void detach() = 0;
    // The loop's load after an iteration. Ignored here.
    virtual void loadSample(const LoadSample&) {}
};
