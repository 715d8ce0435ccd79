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
