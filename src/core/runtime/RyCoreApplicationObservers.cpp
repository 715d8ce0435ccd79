// The observer half of RyCoreApplication: the profiler and loop-monitor
// lists, the relay that tells profilers about pooled work items, the
// descriptor observers see and the load samples published to them.
#include "core/runtime/RyCoreApplication.h"

#include "core/base/RyMutexLocker.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/platform/clock/Clock.h"
#include "core/runtime/RuntimeObserver.h"
#include "core/runtime/RyLoopMonitor.h"
#include "core/runtime/RyRuntimeProfiler.h"

#include <algorithm>
#include <mutex>

// ---- observers ------------------------------------------------------------------

void RyCoreApplication::addRuntimeProfiler(RyRuntimeProfiler* profiler)
{
    // Null is refused, but a pointer already in the list is not: a profiler added twice gets two
    // entries and is called twice per event.
    if (profiler == nullptr) {
        return;
    }
    {
        RyMutexLocker hold(&profilersMutex_);
        profilers_.push_back(profiler);
        // Stored while the mutex is still held, so the count matches the list it was taken from.
        // Readers load it without the lock to skip work when nobody is registered.
        profilerCount_.store(profilers_.size(), std::memory_order_release);
    }
    // Called after the block has released profilersMutex_, because this helper locks the same
    // mutex itself.
    updateFiberPoolObserver_();
}

void RyCoreApplication::removeRuntimeProfiler(RyRuntimeProfiler* profiler)
{
    {
        RyMutexLocker hold(&profilersMutex_);
        // Drops every entry equal to the pointer, so one removal undoes repeated adds. A pointer
        // that was never added leaves the list unchanged.
        profilers_.erase(std::remove(profilers_.begin(), profilers_.end(), profiler), profilers_.end());
        profilerCount_.store(profilers_.size(), std::memory_order_release);
    }
    updateFiberPoolObserver_();
}

void RyCoreApplication::addLoopMonitor(RyLoopMonitor* monitor)
{
    if (monitor == nullptr) {
        return;
    }
    RyMutexLocker hold(&monitorsMutex_);
    monitors_.push_back(monitor);
    monitorCount_.store(monitors_.size(), std::memory_order_release);
}

void RyCoreApplication::removeLoopMonitor(RyLoopMonitor* monitor)
{
    RyMutexLocker hold(&monitorsMutex_);
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), monitor), monitors_.end());
    monitorCount_.store(monitors_.size(), std::memory_order_release);
}

// Builds the descriptor by value under descriptorMutex_, the lock the setters also take, so role,
// label, tag and flags come from one consistent moment.
RuntimeDescriptor RyCoreApplication::runtimeDescriptor() const
{
    const ry::runtime::NoPreemptScope section;  // a std::mutex the watchdog cannot see
    std::lock_guard<std::mutex> hold(descriptorMutex_);
    RuntimeDescriptor descriptor = RuntimeDescriptor::describe(instanceNumber_, threadHash_, role_, label_, tag_);
    descriptor.gui = gui_;
    descriptor.flag = flag_;
    return descriptor;
}

// Role and gui change under one lock, so a descriptor cannot pair the new role with the old gui
// value. Observers are not notified from here.
void RyCoreApplication::setRuntimeRoleAndGui_(const RyString& role, bool gui)
{
    const ry::runtime::NoPreemptScope section;  // a std::mutex the watchdog cannot see
    std::lock_guard<std::mutex> hold(descriptorMutex_);
    role_ = role;
    gui_ = gui;
}

void RyCoreApplication::notifyRuntimeCreated()
{
    RuntimeObserver::notifyCreated(this, runtimeDescriptor());
}

std::vector<RyRuntimeProfiler*> RyCoreApplication::loopProfilers() const
{
    return loopProfilers_();
}

// The timestamp is in nanoseconds while both durations are in microseconds. The pass is recorded
// first and published second.
void RyCoreApplication::recordIteration_(std::int64_t busyUs, std::int64_t wallUs)
{
    addLoadSample(ry::plat::steadyNanoseconds(), busyUs, wallUs);
    publishLoadSample_();
}

void RyCoreApplication::setRuntimeRole(const RyString& role)
{
    const ry::runtime::NoPreemptScope section;  // a std::mutex the watchdog cannot see
    std::lock_guard<std::mutex> hold(descriptorMutex_);
    role_ = role;
}

// Unlike the one-argument overload, this one trims the role, sets the flag and notifies observers,
// so notifyCreated can run more than once for the same application.
void RyCoreApplication::setRuntimeRole(const RyString& role, bool flag)
{
    const std::string text = role.toStdString();
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    // For "  worker \n", first is 2 and last is 7, so substr(2, 6) gives "worker". A role that is
    // empty or all whitespace has no first match and becomes an empty string.
    const RyString trimmed(first == std::string::npos ? std::string() : text.substr(first, last - first + 1));
    {
        const ry::runtime::NoPreemptScope section;  // a std::mutex the watchdog cannot see
        std::lock_guard<std::mutex> hold(descriptorMutex_);
        role_ = trimmed;
        flag_ = flag;
    }
    // Must stay outside the block above: runtimeDescriptor() locks descriptorMutex_ again, and a
    // std::mutex cannot be locked twice by the same thread.
    RuntimeObserver::notifyCreated(this, runtimeDescriptor());
}

void RyCoreApplication::setRuntimeLabel(const RyString& label)
{
    const ry::runtime::NoPreemptScope section;  // a std::mutex the watchdog cannot see
    std::lock_guard<std::mutex> hold(descriptorMutex_);
    label_ = label;
}

void RyCoreApplication::setRuntimeTag(std::int64_t tag)
{
    const ry::runtime::NoPreemptScope section;  // a std::mutex the watchdog cannot see
    std::lock_guard<std::mutex> hold(descriptorMutex_);
    tag_ = tag;
}

LoadSample RyCoreApplication::collectLoadSample() const
{
    LoadSample sample;
    sample.lastPassBusyUs = statistics_.lastPassBusyUs();
    sample.lastIterationUs = statistics_.lastIterationUs();
    sample.lifetimeBusyPercent = statistics_.lifetimeBusyPercent();
    sample.recentBusyPercent = statistics_.recentBusyPercent(ry::plat::steadyNanoseconds());
    sample.fiberPool = fiberPool_.stats();
    // Taken only for the queue and timer counts, so those three agree with each other. The
    // statistics and pool figures above are read earlier and may be slightly older.
    RyMutexLocker hold(&loopMutex_);
    sample.normalEventQueueLength = static_cast<int>(normalEvents_.size());
    sample.priorityEventQueueLength = static_cast<int>(priorityEvents_.size());
    sample.timerCount = static_cast<int>(timers_.sizeLocked());
    return sample;
}

double RyCoreApplication::busyPercentLastSecond() const
{
    return statistics_.recentBusyPercent(ry::plat::steadyNanoseconds());
}

void RyCoreApplication::publishLoadSample_()
{
    // With both counts at zero, an iteration costs two atomic loads and takes no lock.
    if (monitorCount_.load(std::memory_order_acquire) == 0 && profilerCount_.load(std::memory_order_acquire) == 0) {
        return;
    }
    // The lists are copied so that no list mutex is held during the callbacks. An entry removed by
    // another thread after the copy can still be called in this pass.
    std::vector<RyLoopMonitor*> monitors;
    std::vector<RyRuntimeProfiler*> profilers;
    {
        RyMutexLocker hold(&monitorsMutex_);
        monitors = monitors_;
    }
    {
        RyMutexLocker hold(&profilersMutex_);
        profilers = profilers_;
    }
    // The last observer may have been removed between the count check and the copies, in which
    // case collecting a sample would be wasted.
    if (monitors.empty() && profilers.empty()) {
        return;
    }
    const LoadSample sample = collectLoadSample();
    for (RyLoopMonitor* monitor : monitors) {
        if (monitor != nullptr) {
            monitor->loadSample(sample);
        }
    }
    for (RyRuntimeProfiler* profiler : profilers) {
        if (profiler != nullptr) {
            profiler->setLoadSample(sample);
        }
    }
}

void RyCoreApplication::updateFiberPoolObserver_()
{
    bool any = false;
    {
        RyMutexLocker hold(&profilersMutex_);
        any = !profilers_.empty();
    }
    // The pool reports to the relay only while at least one profiler is registered; an empty list
    // detaches it.
    fiberPool_.setObserver(any ? &profilerRelay_ : nullptr);
}

std::vector<RyRuntimeProfiler*> RyCoreApplication::loopProfilers_() const
{
    std::vector<RyRuntimeProfiler*> result;
    if (profilerCount_.load(std::memory_order_acquire) == 0) {
        return result;
    }
    RyMutexLocker hold(&profilersMutex_);
    for (RyRuntimeProfiler* profiler : profilers_) {
        // Runs with profilersMutex_ held, unlike the callbacks in relay_, which work on a copy.
        if (profiler != nullptr && profiler->recordsLoopActivity()) {
            result.push_back(profiler);
        }
    }
    return result;
}

void RyCoreApplication::tickLoopMonitors_() const
{
    if (monitorCount_.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<RyLoopMonitor*> monitors;
    {
        RyMutexLocker hold(&monitorsMutex_);
        if (monitors_.empty()) {
            return;
        }
        monitors = monitors_;
    }
    for (RyLoopMonitor* monitor : monitors) {
        // No null check is needed, since addLoopMonitor refuses null.
        monitor->tick();
    }
}

template <typename Call>
void RyCoreApplication::ProfilerRelay_::relay_(Call call)
{
    // Loop monitors are ticked here too, so each start or finish of a pooled item counts as a
    // tick, even with no loop iteration in between.
    application_->tickLoopMonitors_();
    std::vector<RyRuntimeProfiler*> profilers;
    {
        RyMutexLocker hold(&application_->profilersMutex_);
        profilers = application_->profilers_;
    }
    // A separate first pass, so every enabled profiler is bound to this thread before any of them
    // receives the event.
    for (RyRuntimeProfiler* profiler : profilers) {
        if (profiler != nullptr && profiler->isEnabled()) {
            profiler->bindToCurrentThread();
        }
    }
    // Disabled profilers get the event as well; isEnabled() decides only the binding.
    for (RyRuntimeProfiler* profiler : profilers) {
        if (profiler != nullptr) {
            call(profiler);
        }
    }
}

void RyCoreApplication::ProfilerRelay_::onWorkItemStarted(int lane, bool resumed)
{
    // Capturing by reference is fine because relay_ finishes all its calls before it returns.
    relay_([&](RyRuntimeProfiler* profiler) { profiler->onWorkItemStarted(lane, resumed); });
}

void RyCoreApplication::ProfilerRelay_::onWorkItemFinished(int lane, bool resumed, std::int64_t durationUs)
{
    relay_([&](RyRuntimeProfiler* profiler) { profiler->onWorkItemFinished(lane, resumed, durationUs); });
}
