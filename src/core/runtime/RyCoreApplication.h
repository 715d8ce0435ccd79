// RyCoreApplication: the run-time object of one thread and its event loop.
//
// Every thread that runs a loop has one application: the program's main
// constructs it from the command line, a framework thread constructs its own,
// and any other thread gets one on demand from instance(true), never freed.
// An application owns its loop: posted callables on four lanes (run on
// pooled fibers of its RyFiberPool), the deliveries it keeps while that pool
// is full (postDeliveryOnLane), posted events (delivered through notify), a
// timer table, a wake event, its RyIoDispatcher, the watchdog fields and the
// observer lists.
//
// Finding applications: instance() is the calling thread's application, kept
// in a process-private thread_local slot. A process-wide map from native
// thread id to application lets quitAll(), the console-control handler and
// resumeWaitingFiber() reach every loop. The newest application constructed
// on a thread is that thread's; destroying an older one leaves it in place.
//
// Threads: the constructor, exec, processEvents and the other pass steps,
// waitForWork, initFibers and the destructor run on the owning thread (the
// constructing one). postEvent*, postCallable, sendPostedEvent, addTimer,
// removeTimer, wakeUp, quit, quitAll, getArgument/hasArgument and the filter
// list may be called from any thread. An application destroyed on another
// thread unregisters the entry of the thread it was built on.
//
// Lock order: the applications lock, then a loop mutex, then a fiber-pool
// lock. No lock is held while a callable, event handler, filter, observer or
// fiber switch runs. All three are framework locks (RyMutex), so code holding
// them is never pre-empted.
//
// Failure texts (category "ry.core.runtime.rycoreapplication"):
// "Failed to enable high precision timers. Code: <n>",
// "RyFiberPool saturated; rejecting posted event on lane=<lane as passed>"
// (at most one line a second per application: the first refusal at once,
// later ones folded into the next line, which then ends with " (<n> refused
// since the last report)", n counting every refusal since the line before),
// "setEventFiberStackSize() called after fiber pool warm-up; existing warm
// fibers keep their original stack size and only future spillover fibers may
// use the new value.", "Failed to convert main thread to fiber. Error: <n>".
#pragma once

#include "core/platform/fiber/PreemptTarget.h"
#include "core/runtime/RyFiberPool.h"
#include "core/runtime/RyFiberPoolObserver.h"
#include "core/runtime/LoadSample.h"
#include "core/runtime/RuntimeDescriptor.h"
#include "core/runtime/RyIoDispatcher.h"
#include "core/runtime/RyLoopStatistics.h"
#include "core/runtime/RyLoopTimers.h"
#include "core/base/RyMutex.h"
#include "core/types/RyString.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class RyEvent;
class RyLoopMonitor;
class RyObject;
class RyRuntimeProfiler;

namespace ry::plat {
class Fiber;
class WakeEvent;
}

class RyCoreApplication {
public:
    // An event queued for delivery: the receiver is kept as address plus
    // serial, so a new object at a dead one's address never gets it.
    struct PostedEventRecord {
        RyObject* receiver = nullptr;
        std::uint64_t receiverSerial = 0;
        std::unique_ptr<RyEvent> event;
        int priority = 0;
    };

    // The calling thread's application without a command line.
    RyCoreApplication();
    // Same, then parses the command line (argument 0 skipped; null entries
    // read as empty): "--k=v"; "--k v" and "-k v" when v is empty or does not
    // begin with "-" (else the value is empty); bare words append " word" to
    // the last key's value; a repeated key keeps its last value.
    RyCoreApplication(int argc, char** argv);
    RyCoreApplication(int argc, const char* const* argv);
    virtual ~RyCoreApplication();

    RyCoreApplication(const RyCoreApplication&) = delete;
    RyCoreApplication& operator=(const RyCoreApplication&) = delete;

    // The calling thread's application, or null.
    static RyCoreApplication* instance();
    // As above; when missing and `createIfMissing`, constructs one on the
    // heap and answers it. It stays reachable until someone destroys it, also
    // once a newer application of its thread took its place; the one made
    // last for a thread other than the process's first is destroyed when
    // that thread ends, with the thread record adopted for it.
    static RyCoreApplication* instance(bool createIfMissing);

    // ---- command line -------------------------------------------------------
    RyString getArgument(const RyString& key, const RyString& defaultValue = RyString()) const;
    bool hasArgument(const RyString& key) const;
    // The stored value, or one shared empty text when absent.
    const RyString& argument(const RyString& key) const;
    const std::map<RyString, RyString>& arguments() const noexcept { return arguments_; }

    // ---- running --------------------------------------------------------------
    // Runs the loop until quit; with `limitUs` > 0 also leaves after the
    // first iteration ending `limitUs` µs or more after the start (tested only
    // after an iteration, so an idle loop waits for its wake first). Answers
    // the exit code. Raises the thread's priority (never restored).
    virtual int exec(int limitUs = 0);
    // Stops the loop at the end of its current pass; any thread. A later exec
    // returns at once.
    void quit();
    // quit() on every application of the process; true when one existed.
    static bool quitAll();
    bool isRunning() const noexcept { return running_.load(std::memory_order_acquire) != 0; }
    int exitCode() const noexcept { return exitCode_.load(std::memory_order_acquire); }
    void setExitCode(int code) noexcept { exitCode_.store(code, std::memory_order_release); }

    // The console-control chain's handler: quitAll() for types 0, 1, 2, 5 and
    // 6, answering whether an application existed; false for other types.
    static bool consoleCtrlHandler(int controlType);

    // ---- events ---------------------------------------------------------------
    // Delivers `event` to `receiver`: application filters last installed
    // first (skipping dead ones and those on another thread), then the
    // receiver's filters, then its event(). False for null or dead arguments.
    virtual bool notify(RyObject* receiver, RyEvent* event);
    void installApplicationEventFilter(RyObject* filter);
    void removeApplicationEventFilter(RyObject* filter);

    // ---- posting (any thread) ---------------------------------------------
    // From the owning thread a post the full pool refuses is dropped (as
    // tryPostOnLane drops it); from any other thread it is kept in the
    // posted-event stream (postInOrderOnLane) and runs, in the order posted,
    // once the pool has room.
    void postEvent(std::function<void()> callable);                 // lane 2
    void postCallable(std::function<void()> callable);              // lane 0
    void postEventOnLane(std::function<void()> callable, int lane);
    // True when the fiber pool admitted the callable; a refusal is counted,
    // logged (see the failure texts above) and the callable destroyed.
    bool tryPostOnLane(std::function<void()> callable, int lane, bool profiled);
    // For a delivery that must not be lost (a socket's readiness, a device's
    // coalesced notification, a deferred deletion, a due timer): admitted as
    // tryPostOnLane admits, but when the pool is full it is kept here,
    // behind the deliveries kept before it, and queued by a later pass as
    // soon as the pool has room (lanes 0 and 1 ahead of 2 and 3). Never
    // refused for saturation, never logged, not counted as rejected. The
    // caller keeps at most one such delivery pending per source, which bounds
    // what is kept. False only once the application is being destroyed (the
    // callable is then destroyed unrun). Any thread.
    bool postDeliveryOnLane(std::function<void()> callable, int lane, bool profiled);

    // The ordered kept streams: work from other threads where each item
    // counts and order matters, so it may neither be refused for a full
    // pool nor overtake what came before it.
    enum KeptStream : int {
        kPostedEventStream = 0,    // events posted from another thread
        kSlotCallStream = 1,       // queued signal-slot calls
        kProcessReportStream = 2,  // RyProcess state, output and exit reports
    };
    // Admits `callable` on `lane` as tryPostOnLane does while `stream` holds
    // nothing; otherwise, and whenever the pool is full, appends it to the
    // stream. A stream with records keeps one delivery (as
    // postDeliveryOnLane keeps it) that runs its records one work item each,
    // oldest first, as room comes free. Never refused for saturation, never
    // logged; the stream's deepest backlog shows in
    // loopStatistics().keptHighWater(stream). False only once the
    // application is being destroyed (the callable is destroyed unrun) or for
    // an empty callable or unknown stream. Any thread.
    bool postInOrderOnLane(std::function<void()> callable, int lane, int stream, bool profiled);

    // Queues `event` for `receiver` (ownership taken in every case), or hands
    // it to the receiver's thread when that is another thread.
    void sendPostedEvent(RyObject* receiver, RyEvent* event, int priority = 0);

    // ---- timers (any thread) --------------------------------------------------
    // A timer whose callback is posted on `lane` each time `intervalUs` µs
    // have passed since its previous callback started. Answers its id.
    int addTimer(std::function<void()> callback, int intervalUs, bool singleShot, int lane = 2);
    // The timer never fires again; a callback already running completes. An
    // unknown id changes nothing.
    void removeTimer(int id);
    // removeTimer(id) on `application` only while it is still registered
    // with instance number `instanceNumber` (checked and done under the
    // applications lock); true when it was. Ids count per application, so
    // this keeps a late removal from taking another application's timer.
    static bool removeTimerIfRegistered(RyCoreApplication* application, std::uint64_t instanceNumber, int id);

    // ---- the pass (owning thread) -----------------------------------------
    // One pass: one priority event, one posted event, or up to 16 pooled
    // work items back to back, each picked by the pool's lane rules as
    // separate passes would pick them (the batch ends early at a quit or when
    // a priority event is queued meanwhile). Answers 0 when more work is
    // ready, else µs until the next timer, -1 when nothing is due.
    int processEvents(bool waitForWork = false);
    // Hands every due timer to the pool (kept while it is full); answers µs
    // until the next deadline, INT_MAX when no timer waits.
    int processTimers();
    // Runs one pooled work item (see RyFiberPool::runNextWorkItem); false
    // when nothing could be dispatched.
    bool runFiberWork();
    // Sleeps until woken or `us` µs passed (negative: until woken).
    void waitForWork(int us);
    void wakeUp();

    // ---- fibers ---------------------------------------------------------------
    void initFibers();
    void setEventFiberStackSize(int bytes);
    // For the calling thread: setEventFiberStackSize(stackBytes) on its
    // application (created when missing), then the thread priority level
    // (0 idle .. 6 time-critical; 7 by the hint: 1 above normal, 2 below
    // normal, else normal; other levels normal). A refused raise is ignored.
    static void setCurrentThreadFiberConfig(int stackBytes, int level, int hint);
    RyFiberPool& fiberPool() noexcept { return fiberPool_; }
    ry::plat::Fiber* mainFiber() const noexcept { return mainFiber_; }
    // Inline: the park's switch back returns through one call level less
    // (each such return is a mispredicted one).
    static void suspendCurrentFiber(int waitId)
    {
        if (RyCoreApplication* app = instance()) {
            app->fiberPool_.suspendCurrent(waitId);
        }
    }
    // Wakes the fiber parked under `waitId` in whichever application holds
    // it (the caller's first) and sets that application's wake event.
    static bool resumeWaitingFiber(int waitId, int lane = 0);

    // ---- timer resolution -------------------------------------------------
    void enableHighPrecisionTimers();
    void restoreTimerResolution();

    // ---- identity -------------------------------------------------------------
    std::uint32_t threadId() const noexcept { return threadId_; }
    std::uint64_t threadHandle() const noexcept { return threadHandle_; }
    std::uint64_t instanceNumber() const noexcept { return instanceNumber_; }
    std::uint64_t threadHash() const noexcept { return threadHash_; }
    RyIoDispatcher& ioDispatcher() noexcept { return ioDispatcher_; }

    // ---- watchdog fields (read without any lock) ---------------------------
    std::atomic<std::uint8_t>& watchdogRunning() noexcept { return watchdogRunning_; }
    std::atomic<std::uint8_t>& preemptRequested() noexcept { return preemptRequested_; }
    std::atomic<std::int64_t>& workItemStartNs() noexcept { return workItemStartNs_; }
    std::atomic<ry::plat::Fiber*>& currentWorkFiber() noexcept { return currentWorkFiber_; }
    // The watchdog thread; joined by the destructor while watchdogRunning.
    std::thread& watchdogThread() noexcept { return watchdogThread_; }

    // ---- watchdog -------------------------------------------------------------
    // Starts the watchdog thread once per application (any thread; later
    // calls do nothing). Every 5 ms it looks at the work item running on a
    // pooled fiber of this application's loop; one running (on the CPU) for more than
    // 10,999,999 ns is abandoned once: the loop thread is sent back to its
    // main fiber, the pool retires that fiber ("Watchdog preempted a pooled
    // fiber on Windows; retiring the fiber slot.", objects living on its stack
    // stop being alive) and the loop goes on. A parked item is not watched.
    // Safe points: the loop thread is only redirected while it holds no
    // framework lock (RyMutex, RyRecursiveMutex, RyRwLock: the loop, pool,
    // logger and live-object locks among them) and is inside no
    // ry::runtime::NoPreemptScope, and only in the program's own code, never
    // inside a shared library (libc, the C++ runtime, ...); elsewhere the
    // watchdog tries again on a later tick. Code holding any other lock (its
    // own std::mutex) across long work marks that work with a NoPreemptScope.
    // Throws std::system_error (resource unavailable, try again) when the
    // thread cannot be created; watchdogRunning then stays set.
    void startWatchdog();
    // The body of the watchdog thread; ends once watchdogRunning is cleared.
    void watchdogLoop();
    // Watchdog thread: asks the loop thread to leave the overrunning item.
    // Logs "OpenThread failed" when the loop thread is gone and
    // "SuspendThread failed: <n>" when it cannot be signalled (both at error
    // level, "ry.core.runtime.rycoreapplication"); the request is then
    // cleared and the next tick tries again.
    void forceBackToMainFiber();
    // Redirects the loop thread went through so far (tests).
    std::uint64_t TEST_preemptRedirectCount() const noexcept { return preemptTarget_.redirectCount(); }
    const std::atomic<std::uint64_t>& TEST_preemptRedirectCounter() const noexcept
    {
        return preemptTarget_.redirectCounter();
    }
    // Requests the loop thread declined so far (tests).
    std::uint64_t TEST_preemptDeclineCount() const noexcept { return preemptTarget_.declineCount(); }

    // ---- observers --------------------------------------------------------------
    void addRuntimeProfiler(RyRuntimeProfiler* profiler);
    void removeRuntimeProfiler(RyRuntimeProfiler* profiler);
    void addLoopMonitor(RyLoopMonitor* monitor);
    void removeLoopMonitor(RyLoopMonitor* monitor);

    // ---- descriptor and load (any thread) ---------------------------------
    // Role ("core" at first), label (empty: "<role> runtime #<instance>")
    // and tag (0) as observers see them.
    RuntimeDescriptor runtimeDescriptor() const;
    void setRuntimeRole(const RyString& role);
    // Stores the role without blanks, tabs, carriage returns and line feeds
    // at either end, and the flag, under the descriptor lock; then, with the
    // lock released, tells every runtime observer once, as at creation.
    void setRuntimeRole(const RyString& role, bool flag);
    void setRuntimeLabel(const RyString& label);
    void setRuntimeTag(std::int64_t tag);
    // The load now: statistics of exec's iterations, queue lengths and timer
    // count under the loop mutex, the fiber pool's stats.
    LoadSample collectLoadSample() const;
    double busyPercentLastSecond() const;
    RyLoopStatistics& loopStatistics() noexcept { return statistics_; }
    // One iteration's figures into the statistics: its end stamp (steady ns)
    // and its busy and total µs; samples over a second older than it go.
    void addLoadSample(std::int64_t timeNs, std::int64_t busyUs, std::int64_t totalUs)
    {
        statistics_.push(timeNs, busyUs, totalUs);
    }

    // Test hooks.
    std::size_t TEST_timerTableSize() const;
    std::size_t TEST_parkedTimerCount() const;
    // Deliveries kept until the pool has room.
    std::size_t TEST_keptDeliveryCount() const;
    // Records waiting in an ordered kept stream.
    std::size_t TEST_keptInOrderCount(int stream) const;

protected:
    // For a derived loop that runs its own passes (a GUI loop) without
    // copying the core loop's steps.
    // exec's start-up: ticks the loop monitors and binds the loop's
    // profilers to the calling thread. Owning thread.
    void execPrologue_();
    // The profilers that record loop activity, as the core loop scopes them.
    std::vector<RyRuntimeProfiler*> loopProfilers() const;
    // One finished iteration into the statistics (stamped now), then the
    // load sample handed to the monitors and profilers. Owning thread.
    void recordIteration_(std::int64_t busyUs, std::int64_t wallUs);
    // Tells every runtime observer about this loop again, with the
    // descriptor as it is now (a role set after construction).
    void notifyRuntimeCreated();
    // Role and the descriptor's gui flag, set together so an observer never
    // sees one without the other.
    void setRuntimeRoleAndGui_(const RyString& role, bool gui);
    // The sleep inside waitForWork, after the last look for work: waits on
    // the wake event for `us` µs (negative: until woken). A loop that also
    // waits on other input (a window system's socket) overrides it and
    // watches wakeDescriptor_() beside its own; it must consume a set wake
    // event (read it) before returning.
    virtual void sleepUntilWoken_(int us);
    // With the loop's readiness set (the usual case) the loop sleeps there
    // instead: a loop with other input puts its descriptor in the set
    // (watchInputOnLoop_, removed before it is closed), which wakes the wait
    // like a post, and answers true here while input it already read sits
    // in its own buffer, so the loop only looks and does not sleep over it.
    virtual bool inputPendingBeforeSleep_();
    bool watchInputOnLoop_(int fd);
    void unwatchInputOnLoop_(int fd);
    // The wake event's descriptor; -1 once destroyed.
    int wakeDescriptor_() const noexcept;
    // Empties a set wake event without waiting.
    void consumeWake_() noexcept;

private:
    class ProfilerRelay_ : public RyFiberPoolObserver {
    public:
        explicit ProfilerRelay_(RyCoreApplication* application) : application_(application) {}
        void onWorkItemStarted(int lane, bool resumed) override;
        void onWorkItemFinished(int lane, bool resumed, std::int64_t durationUs) override;

    private:
        // Ticks the monitors, binds the enabled profilers to this thread and
        // hands each profiler to `call`.
        template <typename Call>
        void relay_(Call call);

        RyCoreApplication* application_;
    };

    // What the redirected loop thread runs, on the abandoned fiber's stack:
    // clears currentWorkFiber and switches to the main fiber for good.
    [[noreturn]] static void backToMainFiber_();
    // Clears watchdogRunning and, when it was set, joins the watchdog thread.
    // Not from the watchdog thread itself.
    void stopWatchdog_();
    // The hand-over alone: true when the event went to another thread
    // (ownership taken); false, ownership kept, otherwise.
    bool postToReceiverThread_(RyObject* receiver, RyEvent* event, int priority);
    void deliverPostedEvent_(PostedEventRecord& record);
    void applyFiberPoolConfig_();
    void construct_();
    void parseArguments_(int argc, const char* const* argv);
    void registerCurrentThread_();
    void unregister_();
    std::vector<RyRuntimeProfiler*> loopProfilers_() const;
    void tickLoopMonitors_() const;
    void updateFiberPoolObserver_();
    void publishLoadSample_();
    void profileCallable_(std::function<void()>& callable, int lane);
    // postEventOnLane on the caller's parameter, moved only where it is kept.
    void post_(std::function<void()>& callable, int lane);
    // tryPostOnLane on the callable in place (a same-thread post moves it
    // once, into the pool's queue).
    bool tryPostHere_(std::function<void()>& callable, int lane, bool profiled);
    // processEvents with its batch bounded by `maxItems` (at least 1);
    // `ran` answers the units of work it ran. Owning thread.
    int pass_(bool waitForWork, int maxItems, int& ran);
    // pass_ split where a busy loop's usual pass leaves the rare work: the
    // pass that looks at kept deliveries, priority events and lane zero (or
    // reports refusals) first, and what a pass does once the pool had
    // nothing to run. Kept out of line so the usual pass stays short.
    int lookingPass_(bool waitForWork, bool look, int maxItems, int& ran);
    int passTail_(int timersLeft, int maxItems, int& ran);
    // A pass's batch of pooled items (runFiberWork's first, then the rest
    // back to back): up to `maxItems`; answers how many ran, 0 when none
    // could be dispatched.
    int runFiberBatch_(int maxItems);
    // Whether a batch goes on after an item: not after a quit or once a
    // priority event is queued. Asked by the pool on the item's fiber too.
    static bool batchMayGoOn_(void* application);
    // Up to `maxItems` more pooled items after a pass's first; answers how
    // many ran.
    int runMoreFiberWork_(int maxItems);
    void bindProfilers_();
    static bool resumeElsewhere_(RyCoreApplication* own, int waitId, int lane);
    static constexpr int kItemsPerPass_ = 16;
    // Queues kept deliveries while the pool has room; true when one moved.
    // Loop mutex held.
    bool admitKeptDeliveriesLocked_();
    // keptQueued_ from keptDeliveries_; loop mutex held.
    void publishKeptLocked_() noexcept;
    // One record of `stream` run by its delivery; the next delivery is kept
    // first when more records wait.
    void runKeptStreamRecord_(int stream);
    // Sets the wake event only when the loop thread is in, or entering, its
    // wait, and signals a processEvents(true) waiter; a post from the loop
    // thread itself never writes the event. Any thread.
    void wakeSleeper_();
    void notifyConditionWaiter_();
    // Dispatchable pool work or a queued posted event (takes the pool lock
    // and the loop mutex).
    bool hasReadyWork_() const;
    void noteRefusal_(int lane);
    // Writes the refusal line when one is owed and a second has passed
    // since the last (or none was written yet).
    void reportRefusals_();

    // Fixed at construction.
    std::uint64_t instanceNumber_ = 0;
    std::uint64_t threadHash_ = 0;
    std::uint64_t threadHandle_ = 0;
    std::uint32_t threadId_ = 0;
    std::map<RyString, RyString> arguments_;
    ry::plat::Fiber* mainFiber_ = nullptr;
    std::unique_ptr<ry::plat::WakeEvent> wakeEvent_;  // null once destroyed
    bool timerSlackEnabled_ = false;                  // owning thread

    // Atomics: any thread.
    std::atomic<std::uint8_t> running_{1};
    std::atomic<std::uint8_t> sleeping_{0};      // loop thread in or entering waitForWork
    std::atomic<int> conditionWaiters_{0};       // threads in processEvents(true)
    std::atomic<int> exitCode_{0};
    std::atomic<std::uint8_t> watchdogRunning_{0};
    std::atomic<std::uint8_t> preemptRequested_{0};
    std::atomic<std::int64_t> workItemStartNs_{0};
    std::atomic<ry::plat::Fiber*> currentWorkFiber_{nullptr};
    std::thread watchdogThread_;
    ry::plat::PreemptTarget preemptTarget_;  // bound by startWatchdog

    // Locks itself.
    RyFiberPool fiberPool_;
    ProfilerRelay_ profilerRelay_{this};

    // Everything below up to the observers: loopMutex_.
    mutable RyMutex loopMutex_{0};
    std::condition_variable_any loopCondition_;
    std::deque<PostedEventRecord> normalEvents_;
    std::deque<PostedEventRecord> priorityEvents_;
    // priorityEvents_.size(), written under loopMutex_, read by a batch
    // between its items without it.
    std::atomic<std::size_t> priorityQueued_{0};
    std::vector<RyObject*> applicationFilters_;
    int eventFiberStackSize_ = 0x20000;
    RyLoopTimers timers_{loopMutex_};
    // Lanes 0 and 1, then lanes 2 and 3; each in arrival order.
    std::array<std::deque<RyFiberPool::Delivery>, 2> keptDeliveries_;
    // Both queues' sizes, written under loopMutex_, read by a pass without it.
    std::atomic<std::size_t> keptQueued_{0};
    bool keepingDeliveries_ = true;  // cleared by the destructor
    bool pendingHandedOver_ = false;  // owning thread: the first pass took the thread record's pending work
    struct KeptStream_ {
        std::deque<RyFiberPool::Delivery> records;
        bool deliveryKept = false;  // its one delivery is queued or kept
    };
    std::array<KeptStream_, RyLoopStatistics::kKeptStreams> keptStreams_;

    // The refusal line's rate limit (any thread).
    std::atomic<std::uint64_t> refusalsSinceLine_{0};
    std::atomic<int> lastRefusedLane_{2};
    std::atomic<std::int64_t> lastRefusalLineNs_{0};  // 0: no line yet

    // Observers, each list under its own mutex. The sizes are kept beside
    // the lists (written under their mutex, read without it), so the post
    // path and every item skip both locks while no observer is attached.
    mutable RyMutex profilersMutex_{0};
    std::vector<RyRuntimeProfiler*> profilers_;
    std::atomic<std::size_t> profilerCount_{0};
    mutable RyMutex monitorsMutex_{0};
    std::vector<RyLoopMonitor*> monitors_;
    std::atomic<std::size_t> monitorCount_{0};

    RyIoDispatcher ioDispatcher_;

    // Descriptor settings: descriptorMutex_.
    mutable std::mutex descriptorMutex_;
    RyString role_{"core"};
    RyString label_;
    std::int64_t tag_ = 0;
    bool gui_ = false;
    bool flag_ = false;
    // Locks itself.
    RyLoopStatistics statistics_;
};
