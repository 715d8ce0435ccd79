// RyRuntimeProfiler: receives the units of work of an event loop.
//
// An application keeps a list of profilers (RyCoreApplication::
// addRuntimeProfiler). While the list is empty no wrapper is built and no
// profiling scope is opened, so an unobserved loop pays one check per unit.
// Called on the loop thread with no loop lock held; a profiler must outlive
// its registration.
#pragma once

#include <cstdint>

struct LoadSample;

class RyRuntimeProfiler {
public:
    virtual ~RyRuntimeProfiler() = default;
    // Profilers that do not record loop activity are skipped by the loop.
    virtual bool recordsLoopActivity() const = 0;
    virtual bool isEnabled() const = 0;
    // Binds the profiler to the calling (loop) thread before a unit runs.
    virtual void bindToCurrentThread() = 0;
    // A unit of loop work: kind 1 "posted_event", 2 "object_event", 3 "timer".
    virtual void beginScope(int kind, const char* name, std::int64_t value) = 0;
    virtual void endScope(int kind, const char* name, std::int64_t value) = 0;
    virtual void onWorkItemStarted(int lane, bool resumed) = 0;
    virtual void onWorkItemFinished(int lane, bool resumed, std::int64_t durationUs) = 0;
    // The loop's load after an iteration. Ignored here.
    virtual void setLoadSample(const LoadSample&) {}
    // The application it was attached to is being destroyed; no call
    // follows from it. Ignored here.
    virtual void applicationDestroyed() {}
};
