#include "core/runtime/RyCoreApplication.h"

#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/fiber/Fiber.h"
#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/thread/ConsoleControl.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/runtime/RuntimeObserver.h"
#include "core/runtime/RyThreadPool.h"
#include "core/platform/thread/WakeEvent.h"
#include "core/base/AtomicThread.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyLoopMonitor.h"
#include "core/base/RyMutexLocker.h"
#include "core/runtime/RyObjectRuntimeBridge.h"
#include "core/runtime/RyRuntimeProfiler.h"

#include <algorithm>
#include <optional>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace {

constexpr const char* kCoreApplicationCategory = "ry.core.runtime.rycoreapplication";

// A process-private slot: nothing outside the process can name or change it.
thread_local RyCoreApplication* threadApplication = nullptr;

// Never freed: handlers on the console-control thread and late quitAll calls
// may still walk it while static destructors run.
struct Applications {
    RyMutex mutex{0};
    std::map<std::uint32_t, RyCoreApplication*> byThread;
};

Applications& applications()
{
    static Applications* const instance = new Applications;
    return *instance;
}

std::atomic<std::uint64_t> instanceCounter{0};

// Every application instance(true) made, until it is destroyed. Such an
// application is never freed by the framework, and once a newer application
// of its thread took its place nothing else may point to it: kept here it
// stays reachable (its timers' callbacks hold objects) for the life of the
// process, as promised.
struct OnDemandApplications {
    RyMutex mutex{0};
    std::vector<RyCoreApplication*> list;
};

OnDemandApplications& onDemandApplications()
{
    static OnDemandApplications* const instance = new OnDemandApplications;
    return *instance;
}

// An application made on demand for a thread ends with that thread, and so
// does the record adopted for it: nothing of the thread may outlive it (a
// later thread can get the same native id and would find both). The
// process's first thread keeps its own until the process ends: its
// thread-local objects go at exit, while static destructors may still
// reach the application.
struct OnDemandOwner {
    RyCoreApplication* application = nullptr;
    OnDemandOwner() = default;
    OnDemandOwner(const OnDemandOwner&) = delete;
    OnDemandOwner& operator=(const OnDemandOwner&) = delete;
    ~OnDemandOwner()
    {
        RyCoreApplication* const made = application;
        application = nullptr;
        const std::uint32_t self = ry::plat::currentThreadId();
        if (made == nullptr || self == ry::plat::currentProcessId()) {
            return;
        }
        {
            // Someone may have destroyed it already.
            OnDemandApplications& list = onDemandApplications();
            RyMutexLocker hold(&list.mutex);
            if (std::find(list.list.begin(), list.list.end(), made) == list.list.end()) {
                return;
            }
        }
        ry::atomic::Thread* const record = ry::atomic::Thread::currentThread();
        delete made;
        if (record != nullptr && record->isAdopted() && ry::atomic::Thread::inspect(record).nativeId == self) {
            delete record;
        }
    }
};

thread_local OnDemandOwner onDemandOwner;

// Installs the loop side of objects and thread records as soon as this file
// is part of a program, so objects made before the first application already
// reach the runtime.
const bool runtimeInstalledAtStart = (RyObjectRuntimeBridge::install(), true);

// One scope in every loop profiler, ended on every way out (a throwing
// callback included). Work that may run on a pool fiber binds the profilers
// to the running thread first.
class ProfilerScope {
public:
    ProfilerScope(const std::vector<RyRuntimeProfiler*>& profilers, int kind, const char* name, int value,
                  bool bind)
        : profilers_(profilers), kind_(kind), name_(name), value_(value)
    {
        for (RyRuntimeProfiler* profiler : profilers_) {
            if (bind) {
                profiler->bindToCurrentThread();
            }
            profiler->beginScope(kind_, name_, value_);
        }
    }
    ~ProfilerScope()
    {
        for (RyRuntimeProfiler* profiler : profilers_) {
            profiler->endScope(kind_, name_, value_);
        }
    }
    ProfilerScope(const ProfilerScope&) = delete;
    ProfilerScope& operator=(const ProfilerScope&) = delete;

private:
    const std::vector<RyRuntimeProfiler*>& profilers_;
    int kind_;
    const char* name_;
    int value_;
};

}  // namespace

// ---- construction -----------------------------------------------------------

RyCoreApplication::RyCoreApplication()
{
    construct_();
}

RyCoreApplication::RyCoreApplication(int argc, char** argv)
    : RyCoreApplication(argc, const_cast<const char* const*>(argv))
{
}

RyCoreApplication::RyCoreApplication(int argc, const char* const* argv)
{
    parseArguments_(argc, argv);
    construct_();
}

void RyCoreApplication::construct_()
{
    // A framework child whose exec cleared its parent-death signal (file
    // capabilities, setuid) takes it back before anything else runs.
    ry::plat::proc::rearmParentDeath();
    instanceNumber_ = instanceCounter.fetch_add(1, std::memory_order_relaxed);
    threadHash_ = std::hash<std::thread::id>{}(std::this_thread::get_id());
    threadId_ = ry::plat::currentThreadId();
    threadHandle_ = ry::plat::currentThreadHandle();
    RyObjectRuntimeBridge::install();
    registerCurrentThread_();
    enableHighPrecisionTimers();
    initFibers();
    applyFiberPoolConfig_();
    fiberPool_.setMainFiber(mainFiber_);
    fiberPool_.setPlaces(&currentWorkFiber_, &workItemStartNs_, &preemptRequested_, &watchdogRunning_);
    fiberPool_.setBatchGuard(&RyCoreApplication::batchMayGoOn_, this);
    wakeEvent_ = std::make_unique<ry::plat::WakeEvent>();
    // Readiness of what this thread's objects watch is found by the loop's
    // own wait and queued as the same lane-2 delivery the wait thread would
    // post, without the hop.
    if (wakeEvent_->valid()) {
        (void)ioDispatcher_.openLoopSet(wakeEvent_->descriptor(), [this](std::function<void()> delivery) {
            // Called by this loop's own pass. While nothing is kept (other
            // threads keep theirs under the loop mutex and publish the
            // count) and no profiler wraps deliveries, the pool's admission
            // alone decides; the destructor stops taking work on this
            // thread, so the flag is read without the mutex here.
            if (keepingDeliveries_ && keptQueued_.load(std::memory_order_relaxed) == 0 &&
                profilerCount_.load(std::memory_order_acquire) == 0) {
                fiberPool_.ensureWarm_();
                if (fiberPool_.admit(2, std::move(delivery), false)) {
                    wakeSleeper_();
                    return;
                }
            }
            (void)postDeliveryOnLane(std::move(delivery), 2, true);
        });
    }
    ry::plat::addConsoleControlHandler(&RyCoreApplication::consoleCtrlHandler);
    // Only now can posts be taken. An adopted record of this thread keeps
    // what it holds pending until the first pass: work kept from an earlier
    // application of this thread (deferred deletions made between two loops)
    // would otherwise warm the fiber pool with the default configuration and
    // fill it before the owner configured it.
    ry::atomic::Thread::applicationRegistered_(this, threadId_);
    notifyRuntimeCreated();
}

void RyCoreApplication::parseArguments_(int argc, const char* const* argv)
{
    std::string lastKey;
    auto text = [argv](int i) { return std::string(argv[i] != nullptr ? argv[i] : ""); };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = text(i);
        if (arg.rfind("--", 0) == 0 || arg.rfind("-", 0) == 0) {
            const bool doubleDash = arg.rfind("--", 0) == 0;
            const std::string rest = arg.substr(doubleDash ? 2 : 1);
            const std::size_t equals = rest.find('=');
            std::string key;
            std::string value;
            if (doubleDash && equals != std::string::npos) {
                key = rest.substr(0, equals);
                value = rest.substr(equals + 1);
            } else {
                key = rest;
                if (i + 1 < argc) {
                    const std::string next = text(i + 1);
                    if (next.empty() || next[0] != '-') {
                        value = next;
                        ++i;
                    }
                }
            }
            arguments_[RyString(key)] = RyString(value);
            lastKey = key;
        } else if (!lastKey.empty()) {
            RyString& value = arguments_[RyString(lastKey)];
            value = RyString(value.toStdString() + " " + arg);
        }
    }
}

void RyCoreApplication::registerCurrentThread_()
{
    threadApplication = this;
    Applications& apps = applications();
    RyMutexLocker hold(&apps.mutex);
    apps.byThread[threadId_] = this;
}

void RyCoreApplication::unregister_()
{
    // The entry is the constructing thread's, whichever thread destroys: an
    // application deleted elsewhere must not leave a pointer to freed memory.
    if (ry::plat::currentThreadId() == threadId_ && threadApplication == this) {
        threadApplication = nullptr;
    }
    {
        Applications& apps = applications();
        RyMutexLocker hold(&apps.mutex);
        const auto it = apps.byThread.find(threadId_);
        if (it != apps.byThread.end() && it->second == this) {
            apps.byThread.erase(it);
        }
    }
    ry::atomic::Thread::applicationUnregistered_(this, threadId_);
}

RyCoreApplication::~RyCoreApplication()
{
    std::vector<RyLoopMonitor*> monitors;
    {
        RyMutexLocker hold(&monitorsMutex_);
        monitors.swap(monitors_);
        monitorCount_.store(0, std::memory_order_release);
    }
    for (RyLoopMonitor* monitor : monitors) {
        if (monitor != nullptr) {
            monitor->detach();
        }
    }
    std::vector<RyRuntimeProfiler*> profilers;
    {
        RyMutexLocker hold(&profilersMutex_);
        profilers.swap(profilers_);
        profilerCount_.store(0, std::memory_order_release);
    }
    fiberPool_.setObserver(nullptr);
    for (RyRuntimeProfiler* profiler : profilers) {
        if (profiler != nullptr) {
            profiler->applicationDestroyed();
        }
    }
    stopWatchdog_();
    {
        RyMutexLocker hold(&loopMutex_);
        keepingDeliveries_ = false;
    }
    // Before the pool goes: a watch's retried delivery must find no loop to
    // post to rather than a half-destroyed one.
    ioDispatcher_.stop();
    fiberPool_.shutdown();
    // Before the timers go: a kept timer wrapper gives its record back.
    std::array<std::deque<RyFiberPool::Delivery>, 2> kept;
    std::array<KeptStream_, RyLoopStatistics::kKeptStreams> streams;
    {
        RyMutexLocker hold(&loopMutex_);
        kept.swap(keptDeliveries_);
        streams.swap(keptStreams_);
        publishKeptLocked_();
    }
    for (std::deque<RyFiberPool::Delivery>& queue : kept) {
        queue.clear();
    }
    for (KeptStream_& stream : streams) {
        stream.records.clear();
    }
    timers_.clear();
    restoreTimerResolution();
    unregister_();
    {
        OnDemandApplications& made = onDemandApplications();
        RyMutexLocker hold(&made.mutex);
        made.list.erase(std::remove(made.list.begin(), made.list.end(), this), made.list.end());
    }
    RuntimeObserver::notifyDestroyed(runtimeDescriptor());
    // Closed only once no other thread can find this application: quitAll and
    // resumeWaitingFiber set the event of registered applications.
    wakeEvent_.reset();
    std::deque<PostedEventRecord> normal;
    std::deque<PostedEventRecord> priority;
    {
        RyMutexLocker hold(&loopMutex_);
        normal.swap(normalEvents_);
        priority.swap(priorityEvents_);
        priorityQueued_.store(0, std::memory_order_relaxed);
    }
}

RyCoreApplication* RyCoreApplication::instance()
{
    return threadApplication;
}

RyCoreApplication* RyCoreApplication::instance(bool createIfMissing)
{
    RyCoreApplication* app = threadApplication;
    if (app == nullptr && createIfMissing) {
        app = new RyCoreApplication();
        onDemandOwner.application = app;
        OnDemandApplications& made = onDemandApplications();
        RyMutexLocker hold(&made.mutex);
        made.list.push_back(app);
    }
    return app;
}

// ---- command line -------------------------------------------------------------

RyString RyCoreApplication::getArgument(const RyString& key, const RyString& defaultValue) const
{
    const auto it = arguments_.find(key);
    return it != arguments_.end() ? it->second : defaultValue;
}

bool RyCoreApplication::hasArgument(const RyString& key) const
{
    return arguments_.find(key) != arguments_.end();
}

const RyString& RyCoreApplication::argument(const RyString& key) const
{
    static const RyString* const empty = new RyString;
    const auto it = arguments_.find(key);
    return it != arguments_.end() ? it->second : *empty;
}

// ---- running ------------------------------------------------------------------

void RyCoreApplication::execPrologue_()
{
    tickLoopMonitors_();
    for (RyRuntimeProfiler* profiler : loopProfilers_()) {
        profiler->bindToCurrentThread();
    }
}

int RyCoreApplication::exec(int limitUs)
{
    ry::plat::raiseCurrentThreadPriority();
    execPrologue_();
    const std::int64_t startNs = ry::plat::steadyNanoseconds();
    // Each iteration starts where the last one's closing clock read ended.
    std::int64_t iterationStartNs = startNs;
    while (isRunning()) {
        // Ready items run back to back, bounded so statistics, observers and
        // the time limit still get their turn under a steady stream.
        constexpr int kItemsPerIteration = 64;
        // A loop that never runs out of work still looks at its descriptors
        // every few items, so readiness waits behind a handful of items, as
        // it would if it had been posted among them, not behind a whole
        // iteration.
        constexpr int kItemsPerLook = 16;
        const auto lookAtDescriptors = [this] {
            if (ioDispatcher_.hasLoopSet()) {
                if (ioDispatcher_.waitOnLoop(0)) {
                    (void)wakeEvent_->consume();
                }
                ioDispatcher_.deliverLoopReadiness();
            }
        };
        int ran = 0;
        int wait = pass_(false, kItemsPerLook, ran);
        // A pass that ran nothing but found more to do counts as one item.
        int done = std::max(ran, 1);
        int sinceLook = done;
        while (wait == 0 && done < kItemsPerIteration && isRunning()) {
            if (sinceLook >= kItemsPerLook) {
                lookAtDescriptors();
                sinceLook = 0;
            }
            wait = pass_(false, std::min(kItemsPerLook - sinceLook, kItemsPerIteration - done), ran);
            done += std::max(ran, 1);
            sinceLook += std::max(ran, 1);
        }
        if (!isRunning()) {
            wait = 0;
        }
        const std::int64_t busyEndNs = ry::plat::steadyNanoseconds();
        if (wait != 0) {
            waitForWork(wait);
        } else {
            lookAtDescriptors();
        }
        const std::int64_t nowNs = ry::plat::steadyNanoseconds();
        // recordIteration_ stamped at the clock read just made.
        addLoadSample(nowNs, (busyEndNs - iterationStartNs) / 1000, (nowNs - iterationStartNs) / 1000);
        publishLoadSample_();
        if (limitUs != 0 && (nowNs - startNs) / 1000 >= limitUs) {
            break;
        }
        iterationStartNs = nowNs;
    }
    return exitCode();
}

void RyCoreApplication::quit()
{
    running_.store(0, std::memory_order_release);
    {
        // An empty hold orders the flag before a waiter's predicate check.
        RyMutexLocker hold(&loopMutex_);
    }
    loopCondition_.notify_all();
    wakeUp();
}

bool RyCoreApplication::quitAll()
{
    Applications& apps = applications();
    RyMutexLocker hold(&apps.mutex);
    bool any = false;
    for (const auto& entry : apps.byThread) {
        if (entry.second != nullptr) {
            entry.second->quit();
            any = true;
        }
    }
    return any;
}

bool RyCoreApplication::consoleCtrlHandler(int controlType)
{
    switch (controlType) {
    case ry::plat::kConsoleCtrlC:
    case ry::plat::kConsoleCtrlBreak:
    case ry::plat::kConsoleClose:
    case ry::plat::kConsoleLogoff:
    case ry::plat::kConsoleShutdown:
        return quitAll();
    default:
        return false;
    }
}

void RyCoreApplication::wakeUp()
{
    if (wakeEvent_ != nullptr) {
        wakeEvent_->set();
    }
}

void RyCoreApplication::wakeSleeper_()
{
    // The work was published under the pool lock or the loop mutex, and a
    // sleeper raises its flag before it looks for work under the same lock:
    // either it sees the work, or this load sees the flag.
    if (conditionWaiters_.load(std::memory_order_acquire) != 0) {
        notifyConditionWaiter_();
    }
    if (sleeping_.load(std::memory_order_seq_cst) != 0) {
        wakeUp();
    }
}

[[gnu::noinline]] void RyCoreApplication::notifyConditionWaiter_()
{
    {
        // An empty hold: the waiter is inside its wait once this returns.
        RyMutexLocker hold(&loopMutex_);
    }
    loopCondition_.notify_one();
}

bool RyCoreApplication::hasReadyWork_() const
{
    if (fiberPool_.hasDispatchableWork()) {
        return true;
    }
    RyMutexLocker hold(&loopMutex_);
    return !priorityEvents_.empty() || !normalEvents_.empty();
}

// ---- events -------------------------------------------------------------------

bool RyCoreApplication::notify(RyObject* receiver, RyEvent* event)
{
    if (receiver == nullptr || event == nullptr || !RyObject::isAlive(receiver)) {
        return false;
    }
    const std::vector<RyRuntimeProfiler*> profilers = loopProfilers_();
    const ProfilerScope scope(profilers, 2, "object_event", 2, false);
    struct Restore {
        RyEvent* event;
        bool saved;
        ~Restore() { event->setInDispatch(saved); }
    } restore{event, event->inDispatch()};
    event->setInDispatch(true);

    std::vector<RyObject*> filters;
    {
        RyMutexLocker hold(&loopMutex_);
        filters = applicationFilters_;
    }
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
        if (!RyObject::isAlive(receiver)) {
            return false;
        }
        if (RyObject::applyEventFilter(*it, receiver, event)) {
            event->setAccepted(true);
            return true;
        }
    }
    if (RyObject::applyEventFilters(receiver, event)) {
        event->setAccepted(true);
        return true;
    }
    return RyObject::eventIfAlive(receiver, event);
}

void RyCoreApplication::installApplicationEventFilter(RyObject* filter)
{
    RyMutexLocker hold(&loopMutex_);
    applicationFilters_.push_back(filter);
}

void RyCoreApplication::removeApplicationEventFilter(RyObject* filter)
{
    RyMutexLocker hold(&loopMutex_);
    applicationFilters_.erase(std::remove(applicationFilters_.begin(), applicationFilters_.end(), filter),
                              applicationFilters_.end());
}

// ---- posting --------------------------------------------------------------------

void RyCoreApplication::postEvent(std::function<void()> callable)
{
    post_(callable, 2);
}

void RyCoreApplication::postCallable(std::function<void()> callable)
{
    post_(callable, 0);
}

void RyCoreApplication::postEventOnLane(std::function<void()> callable, int lane)
{
    post_(callable, lane);
}

void RyCoreApplication::post_(std::function<void()>& callable, int lane)
{
    // Another thread cannot see a refusal (these answer nothing) and often
    // cannot repeat the work, so its posts wait in the posted-event stream,
    // in the order they were made, while the pool is full.
    if (ry::plat::currentThreadId() != threadId_) {
        (void)postInOrderOnLane(std::move(callable), lane, kPostedEventStream, true);
        return;
    }
    (void)tryPostHere_(callable, lane, true);
}

void RyCoreApplication::profileCallable_(std::function<void()>& callable, int lane)
{
    // Wrapped in place: with no profiler (the usual case) the callable is
    // not moved at all.
    if (profilerCount_.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<RyRuntimeProfiler*> profilers = loopProfilers_();
    if (profilers.empty()) {
        return;
    }
    callable = [this, inner = std::move(callable), profilers, lane]() mutable {
        tickLoopMonitors_();
        const ProfilerScope scope(profilers, 1, "posted_event", lane, true);
        inner();
    };
}

bool RyCoreApplication::tryPostOnLane(std::function<void()> callable, int lane, bool profiled)
{
    return tryPostHere_(callable, lane, profiled);
}

bool RyCoreApplication::tryPostHere_(std::function<void()>& callable, int lane, bool profiled)
{
    if (profiled) {
        profileCallable_(callable, lane);
    }
    fiberPool_.ensureWarm_();
    if (!fiberPool_.admit(lane, std::move(callable), true)) {
        callable = nullptr;
        noteRefusal_(lane);
        return false;
    }
    wakeSleeper_();
    return true;
}

bool RyCoreApplication::postDeliveryOnLane(std::function<void()> callable, int lane, bool profiled)
{
    if (!callable) {
        return false;
    }
    if (profiled) {
        profileCallable_(callable, lane);
    }
    fiberPool_.ensureWarm_();
    std::deque<RyFiberPool::Delivery>& kept = keptDeliveries_[RyFiberPool::normalizeLane(lane) <= 1 ? 0 : 1];
    bool admitted = false;
    {
        RyMutexLocker hold(&loopMutex_);
        if (keepingDeliveries_) {
            // Behind deliveries kept earlier: they were first.
            admitted = kept.empty() && fiberPool_.admit(lane, std::move(callable), false);
            if (!admitted) {
                // No wake: the pool is full, and the pass after the work
                // that frees room queues it.
                kept.push_back(RyFiberPool::Delivery{std::move(callable), lane});
                publishKeptLocked_();
                return true;
            }
        }
    }
    if (!admitted) {
        callable = nullptr;
        return false;
    }
    wakeSleeper_();
    return true;
}

bool RyCoreApplication::postInOrderOnLane(std::function<void()> callable, int lane, int stream, bool profiled)
{
    if (!callable || stream < 0 || stream >= static_cast<int>(keptStreams_.size())) {
        return false;
    }
    if (profiled) {
        profileCallable_(callable, lane);
    }
    fiberPool_.ensureWarm_();
    std::size_t depth = 0;
    {
        std::unique_lock<RyMutex> hold(loopMutex_);
        if (!keepingDeliveries_) {
            callable = nullptr;
            return false;
        }
        KeptStream_& kept = keptStreams_[static_cast<std::size_t>(stream)];
        if (kept.records.empty() && fiberPool_.admit(lane, std::move(callable), false)) {
            hold.unlock();
            wakeSleeper_();
            return true;
        }
        kept.records.push_back(RyFiberPool::Delivery{std::move(callable), lane});
        depth = kept.records.size();
        if (!kept.deliveryKept) {
            kept.deliveryKept = true;
            // One delivery per stream, behind the deliveries kept before it;
            // the pass that frees room queues it.
            keptDeliveries_[RyFiberPool::normalizeLane(lane) <= 1 ? 0 : 1].push_back(
                RyFiberPool::Delivery{[this, stream] { runKeptStreamRecord_(stream); }, lane});
            publishKeptLocked_();
        }
    }
    statistics_.noteKeptDepth(stream, depth);
    return true;
}

void RyCoreApplication::runKeptStreamRecord_(int stream)
{
    std::function<void()> record;
    {
        RyMutexLocker hold(&loopMutex_);
        KeptStream_& kept = keptStreams_[static_cast<std::size_t>(stream)];
        if (kept.records.empty()) {
            kept.deliveryKept = false;
            return;
        }
        record = std::move(kept.records.front().callable);
        kept.records.pop_front();
        if (kept.records.empty() || !keepingDeliveries_) {
            kept.deliveryKept = false;
        } else {
            // Kept before this record runs: one that parks does not hold
            // back the rest, and they still start in order.
            const int lane = kept.records.front().lane;
            keptDeliveries_[RyFiberPool::normalizeLane(lane) <= 1 ? 0 : 1].push_back(
                RyFiberPool::Delivery{[this, stream] { runKeptStreamRecord_(stream); }, lane});
            publishKeptLocked_();
        }
    }
    record();
}

bool RyCoreApplication::admitKeptDeliveriesLocked_()
{
    bool moved = false;
    for (std::deque<RyFiberPool::Delivery>& kept : keptDeliveries_) {
        moved = fiberPool_.admitFront(kept) > 0 || moved;
    }
    if (moved) {
        publishKeptLocked_();
    }
    return moved;
}

void RyCoreApplication::publishKeptLocked_() noexcept
{
    keptQueued_.store(keptDeliveries_[0].size() + keptDeliveries_[1].size(), std::memory_order_relaxed);
}

void RyCoreApplication::noteRefusal_(int lane)
{
    lastRefusedLane_.store(lane, std::memory_order_relaxed);
    refusalsSinceLine_.fetch_add(1, std::memory_order_acq_rel);
    reportRefusals_();
}

void RyCoreApplication::reportRefusals_()
{
    // A burst refuses thousands of posts a second: one line a second tells
    // the same with the count, without the log becoming the load.
    constexpr std::int64_t kLineIntervalNs = 1000000000;
    const std::int64_t nowNs = ry::plat::steadyNanoseconds();
    std::int64_t last = lastRefusalLineNs_.load(std::memory_order_acquire);
    if (last != 0 && nowNs - last < kLineIntervalNs) {
        return;
    }
    if (refusalsSinceLine_.load(std::memory_order_acquire) == 0 ||
        !lastRefusalLineNs_.compare_exchange_strong(last, nowNs, std::memory_order_acq_rel)) {
        return;
    }
    const std::uint64_t count = refusalsSinceLine_.exchange(0, std::memory_order_acq_rel);
    if (count == 0) {
        return;
    }
    std::string line = "RyFiberPool saturated; rejecting posted event on lane=" +
                       std::to_string(lastRefusedLane_.load(std::memory_order_relaxed));
    if (count > 1) {
        line += " (" + std::to_string(count) + " refused since the last report)";
    }
    RY_LOG_WARNING(kCoreApplicationCategory) << line;
}

bool RyCoreApplication::postToReceiverThread_(RyObject* receiver, RyEvent* event, int priority)
{
    if (event == nullptr || receiver == nullptr) {
        return false;
    }
    const std::uint64_t serial = RyObject::serialOf(receiver);
    if (serial == 0) {
        return false;
    }
    ry::atomic::Thread* record = receiver->thread();
    const ry::atomic::Thread::Snapshot seen = ry::atomic::Thread::inspect(record);
    if (!seen.alive) {
        return false;
    }
    if (seen.nativeId != 0 && seen.nativeId == ry::plat::currentThreadId()) {
        return false;
    }
    auto owned = std::make_shared<std::unique_ptr<RyEvent>>(event);
    // Kept pending or refused alike, the event goes with the callable. The
    // hop is kept in order while the receiver's pool is full: an event
    // carries data its receiver relies on.
    (void)record->postInOrderOnLane([receiver, serial, owned, priority] {
        if (!RyObject::isAlive(receiver, serial)) {
            return;
        }
        RyCoreApplication* app = RyCoreApplication::instance();
        if (app == nullptr) {
            return;
        }
        app->sendPostedEvent(receiver, owned->release(), priority);
    }, 2, kPostedEventStream);
    return true;
}

void RyCoreApplication::sendPostedEvent(RyObject* receiver, RyEvent* event, int priority)
{
    if (event == nullptr) {
        return;
    }
    if (receiver == nullptr) {
        delete event;
        return;
    }
    if (postToReceiverThread_(receiver, event, priority)) {
        return;
    }
    PostedEventRecord record;
    record.receiver = receiver;
    record.receiverSerial = RyObject::serialOf(receiver);
    record.event.reset(event);
    record.priority = priority;
    {
        RyMutexLocker hold(&loopMutex_);
        (priority > 0 ? priorityEvents_ : normalEvents_).push_back(std::move(record));
        priorityQueued_.store(priorityEvents_.size(), std::memory_order_relaxed);
    }
    wakeSleeper_();
}

// ---- timers ---------------------------------------------------------------------

int RyCoreApplication::addTimer(std::function<void()> callback, int intervalUs, bool singleShot, int lane)
{
    const int id = timers_.add(std::move(callback), intervalUs, singleShot, lane);
    wakeUp();
    return id;
}

void RyCoreApplication::removeTimer(int id)
{
    timers_.remove(id);
    wakeUp();
}

bool RyCoreApplication::removeTimerIfRegistered(RyCoreApplication* application, std::uint64_t instanceNumber, int id)
{
    if (application == nullptr) {
        return false;
    }
    Applications& apps = applications();
    RyMutexLocker hold(&apps.mutex);
    for (const auto& entry : apps.byThread) {
        if (entry.second == application && application->instanceNumber_ == instanceNumber) {
            application->removeTimer(id);
            return true;
        }
    }
    return false;
}

int RyCoreApplication::processTimers()
{
    // Most passes of a busy loop find no timer: spare them the deliverer.
    if (!timers_.mayHaveTimers()) {
        return INT_MAX;
    }
    return timers_.process([this](std::function<void()> fire, int lane) {
        // A full pool keeps the fire for a later pass, the timer staying
        // queued meanwhile, so it is neither posted again nor logged on every
        // pass. Destroyed unrun (the application ends), it puts the timer back.
        (void)postDeliveryOnLane(
            [this, fire = std::move(fire), lane] {
                const std::vector<RyRuntimeProfiler*> profilers = loopProfilers_();
                if (!profilers.empty()) {
                    tickLoopMonitors_();
                }
                const ProfilerScope scope(profilers, 3, "timer", lane, true);
                fire();
            },
            lane, false);
    });
}

std::size_t RyCoreApplication::TEST_timerTableSize() const
{
    return timers_.size();
}

std::size_t RyCoreApplication::TEST_parkedTimerCount() const
{
    return timers_.parkedCount();
}

std::size_t RyCoreApplication::TEST_keptDeliveryCount() const
{
    RyMutexLocker hold(&loopMutex_);
    return keptDeliveries_[0].size() + keptDeliveries_[1].size();
}

std::size_t RyCoreApplication::TEST_keptInOrderCount(int stream) const
{
    RyMutexLocker hold(&loopMutex_);
    if (stream < 0 || stream >= static_cast<int>(keptStreams_.size())) {
        return 0;
    }
    return keptStreams_[static_cast<std::size_t>(stream)].records.size();
}

// ---- the pass -------------------------------------------------------------------

int RyCoreApplication::processEvents(bool waitForWork)
{
    int ran = 0;
    return pass_(waitForWork, kItemsPerPass_, ran);
}

int RyCoreApplication::pass_(bool waitForWork, int maxItems, int& ran)
{
    ran = 0;
    if (!pendingHandedOver_) [[unlikely]] {
        pendingHandedOver_ = true;
        ry::atomic::Thread::applicationLoopStarts_(this, threadId_);
    }
    // A busy loop's usual pass finds nothing kept, no priority event and
    // nothing on lane zero: the counts beside those queues let it skip the
    // hold that would look (something queued meanwhile is seen next pass).
    const bool look = waitForWork || keptQueued_.load(std::memory_order_relaxed) != 0 ||
                      priorityQueued_.load(std::memory_order_relaxed) != 0 || fiberPool_.laneMayHaveQueuedWork(0);
    if (look || refusalsSinceLine_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        return lookingPass_(waitForWork, look, maxItems, ran);
    }
    const int timersLeft = timers_.mayHaveTimers() ? processTimers() : INT_MAX;
    if ((ran = runFiberBatch_(maxItems)) != 0) {
        return 0;
    }
    return passTail_(timersLeft, maxItems, ran);
}

int RyCoreApplication::runFiberBatch_(int maxItems)
{
    if (monitorCount_.load(std::memory_order_acquire) != 0) {
        tickLoopMonitors_();
    }
    if (profilerCount_.load(std::memory_order_acquire) != 0) {
        bindProfilers_();
    }
    const int ran = fiberPool_.runNextWorkItems(maxItems);
    // Most batches end with the pool's own run: the call is made only when
    // the pool may hold more.
    if (ran == 0 || ran >= maxItems || !fiberPool_.mayHaveQueuedWork()) {
        return ran;
    }
    return ran + runMoreFiberWork_(maxItems - ran);
}

bool RyCoreApplication::batchMayGoOn_(void* application)
{
    const auto* self = static_cast<const RyCoreApplication*>(application);
    return self->isRunning() && self->priorityQueued_.load(std::memory_order_relaxed) == 0;
}

[[gnu::noinline]] int RyCoreApplication::lookingPass_(bool waitForWork, bool look, int maxItems, int& ran)
{
    bool laneZero = false;
    // Taken in the same hold as the lane-zero check when lane zero has
    // nothing, so a pass costs one lock of the loop mutex less.
    std::optional<PostedEventRecord> priority;
    if (look) {
        std::unique_lock<RyMutex> hold(loopMutex_);
        if (waitForWork) {
            conditionWaiters_.fetch_add(1, std::memory_order_acq_rel);
            loopCondition_.wait(hold, [this] {
                return !isRunning() || !priorityEvents_.empty() || !normalEvents_.empty() || !timers_.emptyLocked() ||
                       fiberPool_.hasDispatchableWork();
            });
            conditionWaiters_.fetch_sub(1, std::memory_order_acq_rel);
        }
        (void)admitKeptDeliveriesLocked_();
        laneZero = fiberPool_.laneHasDispatchableWork(0);
        if (!laneZero && !priorityEvents_.empty()) {
            priority.emplace(std::move(priorityEvents_.front()));
            priorityEvents_.pop_front();
            priorityQueued_.store(priorityEvents_.size(), std::memory_order_relaxed);
        }
    }
    if (refusalsSinceLine_.load(std::memory_order_relaxed) != 0) {
        reportRefusals_();
    }
    if (priority) {
        ran = 1;
        deliverPostedEvent_(*priority);
        return 0;
    }
    if (laneZero && (ran = runFiberBatch_(maxItems)) != 0) {
        return 0;
    }
    if (laneZero) {
        // Lane zero had work that could not run: the priority events were
        // not looked at yet.
        std::unique_lock<RyMutex> hold(loopMutex_);
        if (!priorityEvents_.empty()) {
            PostedEventRecord record = std::move(priorityEvents_.front());
            priorityEvents_.pop_front();
            priorityQueued_.store(priorityEvents_.size(), std::memory_order_relaxed);
            hold.unlock();
            ran = 1;
            deliverPostedEvent_(record);
            return 0;
        }
    }
    const int timersLeft = processTimers();
    if ((ran = runFiberBatch_(maxItems)) != 0) {
        return 0;
    }
    return passTail_(timersLeft, maxItems, ran);
}

[[gnu::noinline]] int RyCoreApplication::passTail_(int timersLeft, int maxItems, int& ran)
{
    // The other lanes, then a normal event, then kept deliveries, each only
    // when the one before had nothing: an idle pass looks at all three in
    // one hold.
    std::optional<PostedEventRecord> normal;
    bool more = false;
    const auto lookAtEventsLocked = [&] {
        if (!normalEvents_.empty()) {
            normal.emplace(std::move(normalEvents_.front()));
            normalEvents_.pop_front();
            return;
        }
        more = !priorityEvents_.empty() || admitKeptDeliveriesLocked_();
    };
    bool otherLanes = false;
    {
        RyMutexLocker hold(&loopMutex_);
        for (int lane = 1; lane <= 3 && !otherLanes; ++lane) {
            otherLanes = fiberPool_.laneHasDispatchableWork(lane);
        }
        if (!otherLanes) {
            lookAtEventsLocked();
        }
    }
    if (otherLanes) {
        if ((ran = runFiberBatch_(maxItems)) != 0) {
            return 0;
        }
        RyMutexLocker hold(&loopMutex_);
        lookAtEventsLocked();
    }
    if (normal) {
        ran = 1;
        deliverPostedEvent_(*normal);
        return 0;
    }
    if (more) {
        return 0;
    }
    if (fiberPool_.hasDispatchableWork()) {
        return 0;
    }
    return timersLeft == INT_MAX ? -1 : timersLeft;
}

int RyCoreApplication::runMoreFiberWork_(int maxItems)
{
    // The rest of the batch, each item picked by the pool's own lane rules.
    // It ends where a pass of its own would have run something else first:
    // a priority event queued meanwhile, or a quit.
    int ran = 0;
    while (ran < maxItems && isRunning() && priorityQueued_.load(std::memory_order_relaxed) == 0 &&
           fiberPool_.mayHaveQueuedWork()) {
        const int run = fiberPool_.runNextWorkItems(maxItems - ran);
        if (run == 0) {
            break;
        }
        ran += run;
    }
    return ran;
}

bool RyCoreApplication::runFiberWork()
{
    if (monitorCount_.load(std::memory_order_acquire) != 0) {
        tickLoopMonitors_();
    }
    if (profilerCount_.load(std::memory_order_acquire) != 0) {
        bindProfilers_();
    }
    return fiberPool_.runNextWorkItem();
}

[[gnu::noinline]] void RyCoreApplication::bindProfilers_()
{
    for (RyRuntimeProfiler* profiler : loopProfilers_()) {
        profiler->bindToCurrentThread();
    }
}

void RyCoreApplication::deliverPostedEvent_(PostedEventRecord& record)
{
    if (record.event != nullptr && record.receiver != nullptr &&
        RyObject::isAlive(record.receiver, record.receiverSerial)) {
        (void)notify(record.receiver, record.event.get());
    }
    record.event.reset();
}

void RyCoreApplication::waitForWork(int us)
{
    if (!isRunning()) {
        return;
    }
    if (wakeEvent_ == nullptr) {
        return;
    }
    // Posts set the wake event only while this flag is up, so the flag goes
    // up before the last look for work: a post racing the decision to sleep
    // is either seen here or sets the event the wait then consumes.
    sleeping_.store(1, std::memory_order_seq_cst);
    if (!ioDispatcher_.hasLoopSet()) {
        if (!hasReadyWork_()) {
            sleepUntilWoken_(us);
        }
        sleeping_.store(0, std::memory_order_release);
        return;
    }
    // Ready work, or input a subclass already holds in its own buffer, still
    // means a look at the descriptors, without waiting.
    const bool mayWait = !hasReadyWork_() && !inputPendingBeforeSleep_();
    const std::int64_t timeoutUs = mayWait ? (us == 0 ? 1 : us) : 0;
    const bool woken = ioDispatcher_.waitOnLoop(timeoutUs);
    sleeping_.store(0, std::memory_order_release);
    if (woken) {
        (void)wakeEvent_->consume();
    }
    // After the flag is down: these posts come from the loop thread itself
    // and need no wake.
    ioDispatcher_.deliverLoopReadiness();
}

void RyCoreApplication::sleepUntilWoken_(int us)
{
    (void)wakeEvent_->wait(us);
}

void RyCoreApplication::consumeWake_() noexcept
{
    if (wakeEvent_ != nullptr) {
        (void)wakeEvent_->wait(0);
    }
}

bool RyCoreApplication::inputPendingBeforeSleep_()
{
    return false;
}

bool RyCoreApplication::watchInputOnLoop_(int fd)
{
    return ioDispatcher_.addLoopInput(fd);
}

void RyCoreApplication::unwatchInputOnLoop_(int fd)
{
    ioDispatcher_.removeLoopInput(fd);
}

int RyCoreApplication::wakeDescriptor_() const noexcept
{
    return wakeEvent_ != nullptr ? wakeEvent_->descriptor() : -1;
}

// ---- fibers ---------------------------------------------------------------------

void RyCoreApplication::initFibers()
{
    // Making the main fiber record cannot fail short of memory; a thread that
    // already has one (a second application here) reuses it.
    mainFiber_ = ry::plat::threadMainFiber();
}

void RyCoreApplication::applyFiberPoolConfig_()
{
    RyFiberPool::Config config;
    config.warmFiberCount = 500;
    config.maxFiberCount = 500;
    config.spilloverFiberLimit = 16;
    config.fiberStackSize = eventFiberStackSize_ != 0 ? eventFiberStackSize_ : 0x20000;
    fiberPool_.setConfig(config);
}

void RyCoreApplication::setEventFiberStackSize(int bytes)
{
    eventFiberStackSize_ = bytes;
    if (fiberPool_.isWarmed()) {
        RY_LOG_WARNING(kCoreApplicationCategory) << "setEventFiberStackSize() called after fiber pool warm-up; "
                                  << "existing warm fibers keep their original stack size and only future "
                                     "spillover fibers may use the new value.";
    }
    applyFiberPoolConfig_();
}

void RyCoreApplication::setCurrentThreadFiberConfig(int stackBytes, int level, int hint)
{
    instance(true)->setEventFiberStackSize(stackBytes);
    RyThreadPool::applyPriorityLevel(level, hint);
}

void RyCoreApplication::suspendCurrentFiber(int waitId)
{
    RyCoreApplication* app = instance();
    if (app != nullptr) {
        app->fiberPool_.suspendCurrent(waitId);
    }
}

bool RyCoreApplication::resumeWaitingFiber(int waitId, int lane)
{
    RyCoreApplication* own = instance();
    if (own != nullptr && own->fiberPool_.resumeWaiting(waitId, lane)) {
        own->wakeSleeper_();
        return true;
    }
    return resumeElsewhere_(own, waitId, lane);
}

[[gnu::noinline]] bool RyCoreApplication::resumeElsewhere_(RyCoreApplication* own, int waitId, int lane)
{
    Applications& apps = applications();
    RyMutexLocker hold(&apps.mutex);
    for (const auto& entry : apps.byThread) {
        RyCoreApplication* app = entry.second;
        if (app == nullptr || app == own) {
            continue;
        }
        if (app->fiberPool_.resumeWaiting(waitId, lane)) {
            app->wakeSleeper_();
            return true;
        }
    }
    return false;
}

// ---- timer resolution ---------------------------------------------------------

void RyCoreApplication::enableHighPrecisionTimers()
{
    if (timerSlackEnabled_) {
        return;
    }
    const int code = ry::plat::enableFineTimerSlack();
    if (code != 0) {
        RY_LOG_ERROR(kCoreApplicationCategory) << "Failed to enable high precision timers. Code: " << code;
        return;
    }
    timerSlackEnabled_ = true;
}

void RyCoreApplication::restoreTimerResolution()
{
    // Slack is per thread: only the thread that set it may give it back.
    if (!timerSlackEnabled_ || ry::plat::currentThreadId() != threadId_) {
        return;
    }
    (void)ry::plat::restoreTimerSlack();
    timerSlackEnabled_ = false;
}
