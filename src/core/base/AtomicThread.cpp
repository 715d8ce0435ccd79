/*
 * Keeps records of framework threads and hands callables from other threads to the event loop
 * running there. start() launches threadMain_, which creates an application through the installed
 * LoopServices table, reports back, runs the loop and tears it down; a thread that already has an
 * application is adopted instead. Ordinary posts go straight to the loop while there is one and
 * wait in pendingTasks_ otherwise. The live set tells whether a record pointer is still valid, and
 * the id map finds the record of a native thread. installLoopServices has to come before start()
 * or adoption can succeed.
 */
#include "core/base/AtomicThread.h"

#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"

#include <exception>
#include <map>
#include <system_error>
#include <unordered_map>

namespace ry::atomic {

namespace {

constexpr const char* kThreadCategory = "ry.core.base.thread";

// A hold of a record's std::mutex is a no-preempt section: the watchdog must
// never abandon one on a pooled fiber (every later post to the thread would
// hang). The section opens before the lock is taken and closes after it is
// given back.
class SectionLock {
public:
    explicit SectionLock(std::mutex& mutex) : lock_(mutex) {}

private:
    // Members are built in declaration order and destroyed in reverse, so this one has to stay
    // above lock_.
    ry::runtime::NoPreemptScope section_;
    std::lock_guard<std::mutex> lock_;
};

// Both registries are allocated once and never freed: threads the framework
// never stops (the fallback core thread among them) still test liveness while
// static destructors run at process exit.
// Framework locks rather than std::mutex: the watchdog never pre-empts a
// fiber that holds one.
struct LiveThreads {
    RyMutex mutex;
    std::unordered_map<const Thread*, std::uint64_t> records;  // record -> serial
};

struct ThreadMap {
    RyMutex mutex;
    std::map<std::uint32_t, Thread*> records;  // native id -> record
};

LiveThreads& liveThreads()
{
    static LiveThreads* const registry = new LiveThreads;
    return *registry;
}

ThreadMap& threadMap()
{
    static ThreadMap* const registry = new ThreadMap;
    return *registry;
}

// A per-thread shortcut past the map and its mutex; registerCurrentThread_ fills it and
// unregisterCurrentThread_ clears it.
thread_local Thread* cachedRecord = nullptr;

std::uint64_t nextSerial()
{
    // Counting from 1 leaves 0 to mean no record: attachObjectIfAlive returns it and inspect()
    // rejects it. Relaxed order is enough because only uniqueness matters.
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

// Written once by the runtime library before any thread can use it; every
// later read sees the complete table.
std::atomic<const Thread::LoopServices*> loopServices{nullptr};

const Thread::LoopServices* services()
{
    return loopServices.load(std::memory_order_acquire);
}

}  // namespace

void Thread::installLoopServices(const LoopServices& table)
{
    static std::mutex installMutex;
    SectionLock hold(installMutex);
    // The first table wins and later calls change nothing. The copy is never freed, so pointers
    // from services() stay usable, and the release store pairs with the acquire load there to show
    // its contents complete.
    if (loopServices.load(std::memory_order_acquire) == nullptr) {
        loopServices.store(new LoopServices(table), std::memory_order_release);
    }
}

bool Thread::hasLoopServices()
{
    return services() != nullptr;
}

Thread::Thread(std::string name)
    : name_(std::move(name)), serial_(nextSerial())
{
    enterLiveSet_();
}

Thread::Thread(RyCoreApplication* application, std::string name, bool adopted)
    : name_(std::move(name)),
      nativeId_(ry::plat::currentThreadId()),
      running_(adopted ? 1 : 0),
      adopted_(adopted ? 1 : 0),
      application_(application),
      serial_(nextSerial())
{
    enterLiveSet_();
}

void Thread::enterLiveSet_()
{
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    live.records[this] = serial_;
}

Thread::~Thread()
{
    {
        LiveThreads& live = liveThreads();
        RyMutexLocker hold(&live.mutex);
        // Leaves the live set before anything else: from here inspect() reports the record dead
        // and attachObjectIfAlive refuses it, while the thread may still be winding down its loop.
        live.records.erase(this);
    }
    stopAndJoinForDestruction_();
    // A destroyed record must not be found again by currentThread: other
    // threads would get a dangling pointer from the map.
    {
        ThreadMap& map = threadMap();
        RyMutexLocker hold(&map.mutex);
        for (auto it = map.records.begin(); it != map.records.end();) {
            if (it->second == this) {
                it = map.records.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (cachedRecord == this) {
        cachedRecord = nullptr;
    }
    clearObjects_();
    // Swapped into locals, so the destructors of captured objects run with none of these mutexes
    // held.
    std::function<void()> started;
    std::function<void()> finished;
    std::function<void()> stored;
    {
        SectionLock hold(callbackMutex_);
        started.swap(startedCallback_);
        finished.swap(finishedCallback_);
        stored.swap(storedCallable_);
    }
    std::vector<PendingTask> pending;
    {
        SectionLock hold(pendingMutex_);
        pending.swap(pendingTasks_);
    }
    if (ownedApplication_ != nullptr) {
        if (const LoopServices* loop = services(); loop != nullptr) {
            loop->destroyApplication(ownedApplication_);
        }
        ownedApplication_ = nullptr;
    }
}

Thread* Thread::currentThread()
{
    if (cachedRecord != nullptr) {
        return cachedRecord;
    }
    Thread* found = findByThreadId_(ry::plat::currentThreadId());
    if (found != nullptr) {
        cachedRecord = found;
        return cachedRecord;
    }
    return adoptCurrentThread("MainThread");
}

Thread* Thread::adoptCurrentThread(const std::string& name)
{
    if (cachedRecord != nullptr) {
        return cachedRecord;
    }
    const LoopServices* loop = services();
    RyCoreApplication* application = loop != nullptr ? loop->currentApplication() : nullptr;
    // Without an application there is nothing to post to, so no record is made and currentThread()
    // returns null too.
    if (application == nullptr) {
        return nullptr;
    }
    auto* record = new Thread(application, name, true);
    {
        // Marks the state a successful start() would leave, since no threadMain_ runs for an
        // adopted thread.
        SectionLock hold(record->startMutex_);
        record->startedFlag_ = true;
        record->cameUp_ = true;
    }
    record->registerCurrentThread_();
    record->flushPendingTasks();
    return record;
}

Thread* Thread::fallbackCoreThread()
{
    static Thread* fallback = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // On the heap and never destroyed: a static whose destructor joined
        // the thread would hang the process exit.
        auto* record = new Thread("RyFallbackCoreThread");
        // A normal return completes the once flag, even after start() gave false, so later calls
        // then keep returning null.
        if (record->start()) {
            fallback = record;
        } else {
            delete record;
        }
    });
    return fallback;
}

void Thread::stopAndJoinForDestruction_()
{
    if (adopted_ != 0) {
        return;
    }
    if (isRunning()) {
        stopRequested_.store(1, std::memory_order_release);
        quitApplication_();
    }
    // Joined even when no longer running: destroying a joinable std::thread ends the process.
    if (native_.joinable()) {
        native_.join();
    }
}

void Thread::quitApplication_()
{
    // Held through the post, so threadMain_ cannot take the application away and destroy it
    // meanwhile.
    SectionLock hold(stateMutex_);
    RyCoreApplication* application = application_;
    const LoopServices* loop = services();
    if (application == nullptr || loop == nullptr) {
        return;
    }
    // Lane 0 so the quit overtakes queued work; a full loop is quit directly.
    if (!loop->postOnLane(application, [loop, application] { loop->quitLoop(application); }, 0)) {
        loop->quitLoop(application);
    }
}

bool Thread::start()
{
    if (adopted_ != 0 || isRunning()) {
        return true;
    }
    if (services() == nullptr) {
        return false;
    }
    // A thread that ended without being joined still owns the std::thread;
    // assigning over it would end the process.
    if (native_.joinable()) {
        join();
    }
    stopRequested_.store(0, std::memory_order_release);
    const ry::runtime::NoPreemptScope section;
    // Locked before the thread exists: reportStart_ needs this mutex, so its answer cannot arrive
    // before the flags are cleared and the wait has begun. It is a unique_lock because the wait
    // has to release it.
    std::unique_lock<std::mutex> hold(startMutex_);
    // Only a start clears these: a thread that comes up and ends before this
    // waiter wakes must still leave its answer behind.
    startedFlag_ = false;
    cameUp_ = false;
    try {
        native_ = std::thread([this] { threadMain_(); });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The predicate absorbs spurious wakeups. True means the application was created; the started
    // callback may not have run yet.
    startedCondition_.wait(hold, [this] { return startedFlag_; });
    return cameUp_;
}

void Thread::reportStart_(bool cameUp)
{
    {
        SectionLock hold(startMutex_);
        if (cameUp) {
            // Raised before startedFlag_, so start() cannot return true ahead of the thread being
            // marked as running.
            running_.store(1, std::memory_order_release);
        }
        cameUp_ = cameUp;
        startedFlag_ = true;
    }
    startedCondition_.notify_all();
}

void Thread::threadMain_()
{
    ry::plat::onFrameworkThreadStart();
    ry::plat::setCurrentThreadName(name_);
    const LoopServices* loop = services();
    // Registered before the application is created, so code that createApplication runs on this
    // thread finds the record through currentThread().
    registerCurrentThread_();
    RyCoreApplication* application = nullptr;
    std::string failure = "no application";
    try {
        application = loop->createApplication();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (application == nullptr) {
        RY_LOG_WARNING(kThreadCategory) << "thread '" << name_ << "' could not come up: " << failure;
        // running_ was never raised here, and start() returns false. The std::thread stays
        // joinable until a later start(), join() or the destructor collects it.
        reportStart_(false);
        unregisterCurrentThread_();
        return;
    }
    RyCoreApplication* previous = nullptr;
    {
        SectionLock hold(stateMutex_);
        previous = ownedApplication_;
        ownedApplication_ = application;
        // Published before flushPendingTasks runs, because the flush drops its tasks when
        // application_ is null.
        application_ = application;
    }
    if (previous != nullptr) {
        loop->destroyApplication(previous);
    }
    reportStart_(true);
    flushPendingTasks();
    std::function<void()> started;
    {
        SectionLock hold(callbackMutex_);
        // Copied so that the callback runs unlocked and may itself call setStartedCallback.
        started = startedCallback_;
    }
    if (started) {
        started();
    }
    // A quit() during the started callback has already raised the stop flag; the loop is then not
    // entered at all.
    if (!isStopRequested()) {
        loop->runLoop(application);
    }
    RyCoreApplication* owned = nullptr;
    {
        // Waits for posts in flight: they hold this mutex while they hand
        // their callable to the application.
        SectionLock hold(stateMutex_);
        application_ = nullptr;
        owned = ownedApplication_;
        ownedApplication_ = nullptr;
    }
    if (owned != nullptr) {
        // Outside the mutex: a post made while the application is being destroyed finds
        // application_ null and is kept pending rather than blocking.
        loop->destroyApplication(owned);
    }
    running_.store(0, std::memory_order_release);
    clearObjects_();
    std::function<void()> finished;
    {
        SectionLock hold(callbackMutex_);
        finished = finishedCallback_;
    }
    if (finished) {
        // The thread is still registered while the finished callback runs, so currentThread()
        // gives this record there.
        finished();
    }
    unregisterCurrentThread_();
}

PostResult Thread::post(std::function<void()> callable)
{
    return postOnLane(std::move(callable), 2);
}

PostResult Thread::postOnLane(std::function<void()> callable, int lane)
{
    return handOver_(std::move(callable), lane, false);
}

PostResult Thread::postDeliveryOnLane(std::function<void()> callable, int lane)
{
    return handOver_(std::move(callable), lane, true);
}

namespace {

PostResult loopPost(const Thread::LoopServices* loop, RyCoreApplication* application,
                    std::function<void()>&& callable, int lane, bool delivery, int stream = -1)
{
    // A stream of 0 or more asks for ordered posting and takes precedence over delivery. Both
    // special entries may be null in the table: with postInOrderOnLane null, stream 3 and delivery
    // false, the call ends in plain postOnLane.
    const bool admitted = stream >= 0 && loop->postInOrderOnLane != nullptr
                              ? loop->postInOrderOnLane(application, std::move(callable), lane, stream)
                          : delivery && loop->postDeliveryOnLane != nullptr
                              ? loop->postDeliveryOnLane(application, std::move(callable), lane)
                              : loop->postOnLane(application, std::move(callable), lane);
    return admitted ? PostResult::Admitted : PostResult::Refused;
}

}  // namespace

PostResult Thread::postInOrderOnLane(std::function<void()> callable, int lane, int stream)
{
    return handOver_(std::move(callable), lane, false, stream);
}

PostResult Thread::handOver_(std::function<void()>&& callable, int lane, bool delivery, int stream)
{
    if (!callable) {
        return PostResult::Refused;
    }
    const LoopServices* loop = services();
    // The pending mutex is held from reading the application to appending, so
    // a post cannot slip in after the thread's hand-over of pending tasks.
    const ry::runtime::NoPreemptScope section;
    // Where both are held, pendingMutex_ comes before stateMutex_; taking them the other way round
    // elsewhere could deadlock.
    std::unique_lock<std::mutex> pendingHold(pendingMutex_);
    {
        SectionLock hold(stateMutex_);
        // Behind tasks still pending: they were first.
        if (application_ != nullptr && loop != nullptr && pendingTasks_.empty()) {
            pendingHold.unlock();
            return loopPost(loop, application_, std::move(callable), lane, delivery, stream);
        }
    }
    // Suppose A is pending and the application has just come up: B lands here behind A, and the
    // coming flush posts both in that order. After the thread has ended, tasks wait here for
    // another start() or are destroyed with the record.
    pendingTasks_.push_back(PendingTask{std::move(callable), lane, delivery, stream});
    return PostResult::KeptPending;
}

PostResult Thread::postDeliveryIfLoop(std::function<void()>& callable, int lane)
{
    return handOverIfLoop_(callable, lane, true);
}

PostResult Thread::postOnLaneIfLoop(std::function<void()>& callable, int lane)
{
    return handOverIfLoop_(callable, lane, false);
}

PostResult Thread::handOverIfLoop_(std::function<void()>& callable, int lane, bool delivery)
{
    const LoopServices* loop = services();
    SectionLock hold(stateMutex_);
    // An empty callable also gives NoLoop. In this branch nothing is moved, so the caller still
    // owns the callable and may run it itself; nothing is kept pending either.
    if (application_ == nullptr || loop == nullptr || !callable) {
        return PostResult::NoLoop;
    }
    return loopPost(loop, application_, std::move(callable), lane, delivery);
}

void Thread::flushPendingTasks()
{
    std::vector<PendingTask> tasks;
    {
        SectionLock hold(pendingMutex_);
        // Swapped out first, so neither posting nor destroying a task happens under pendingMutex_.
        tasks.swap(pendingTasks_);
    }
    const LoopServices* loop = services();
    for (PendingTask& task : tasks) {
        // Taken per task and checked anew each time, since the application may go away halfway
        // through. The result is dropped: a refused task is not kept for another try.
        SectionLock hold(stateMutex_);
        if (application_ != nullptr && loop != nullptr) {
            (void)loopPost(loop, application_, std::move(task.callable), task.lane, task.delivery, task.stream);
        }
    }
    // Entries found without an application are destroyed here, unrun.
}

void flushThreadPendingTasks(Thread* record)
{
    if (record != nullptr) {
        record->flushPendingTasks();
    }
}

void Thread::quit()
{
    if (adopted_ != 0 || !isRunning()) {
        return;
    }
    stopRequested_.store(1, std::memory_order_release);
    quitApplication_();
}

void Thread::join()
{
    if (!native_.joinable()) {
        return;
    }
    // A callable on the thread itself cannot wait for its own end; the check turns that into an
    // exception.
    if (native_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    native_.join();
}

void Thread::setStartedCallback(std::function<void()> callback)
{
    SectionLock hold(callbackMutex_);
    startedCallback_ = std::move(callback);
}

void Thread::setFinishedCallback(std::function<void()> callback)
{
    SectionLock hold(callbackMutex_);
    finishedCallback_ = std::move(callback);
}

void Thread::setCallable(std::function<void()> callable)
{
    SectionLock hold(callbackMutex_);
    // Only stored here and handed back by callable(); threadMain_ does not run it.
    storedCallable_ = std::move(callable);
}

std::function<void()> Thread::callable() const
{
    SectionLock hold(callbackMutex_);
    return storedCallable_;
}

Thread* Thread::findByThreadId_(std::uint32_t threadId)
{
    ThreadMap& map = threadMap();
    RyMutexLocker hold(&map.mutex);
    const auto it = map.records.find(threadId);
    return it != map.records.end() ? it->second : nullptr;
}

void Thread::applicationRegistered_(RyCoreApplication* application, std::uint32_t threadId)
{
    Thread* record = threadId == ry::plat::currentThreadId() && cachedRecord != nullptr ? cachedRecord
                                                                                        : findByThreadId_(threadId);
    // Threads launched by start() set application_ themselves in threadMain_, so only adopted
    // records follow these notifications.
    if (record == nullptr || record->adopted_ == 0 || !isAlive(record)) {
        return;
    }
    SectionLock hold(record->stateMutex_);
    record->application_ = application;
}

void Thread::applicationLoopStarts_(RyCoreApplication* application, std::uint32_t threadId)
{
    Thread* record = threadId == ry::plat::currentThreadId() && cachedRecord != nullptr ? cachedRecord
                                                                                        : findByThreadId_(threadId);
    if (record == nullptr || record->adopted_ == 0 || !isAlive(record)) {
        return;
    }
    {
        // Released before the flush, which locks stateMutex_ itself; std::mutex is not recursive.
        SectionLock hold(record->stateMutex_);
        if (record->application_ != application) {
            return;
        }
    }
    record->flushPendingTasks();
}

void Thread::applicationUnregistered_(RyCoreApplication* application, std::uint32_t threadId)
{
    Thread* record = findByThreadId_(threadId);
    if (record == nullptr || record->adopted_ == 0 || !isAlive(record)) {
        return;
    }
    SectionLock hold(record->stateMutex_);
    // An application registered since then is kept: only the one that is going is cleared.
    if (record->application_ == application) {
        record->application_ = nullptr;
    }
}

bool Thread::isAlive(const Thread* record)
{
    return inspect(record).alive;
}

bool Thread::isAlive(const Thread* record, std::uint64_t serial)
{
    return inspect(record, serial).alive;
}

Thread::Snapshot Thread::inspect(const Thread* record)
{
    Snapshot seen;
    if (record == nullptr) {
        return seen;
    }
    LiveThreads& live = liveThreads();
    // The destructor needs this mutex to leave the set, so a record found here cannot be freed
    // until the fields are read.
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    if (it == live.records.end()) {
        return seen;
    }
    seen.alive = true;
    seen.serial = it->second;
    seen.running = record->isRunning();
    seen.nativeId = record->nativeThreadId();
    return seen;
}

Thread::Snapshot Thread::inspect(const Thread* record, std::uint64_t serial)
{
    if (serial == 0) {
        return Snapshot{};
    }
    Snapshot seen;
    if (record == nullptr) {
        return seen;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    // Guards against a reused address: if the record with serial 7 is gone and a new one with
    // serial 8 sits at the same place, asking for 7 gives not alive.
    if (it == live.records.end() || it->second != serial) {
        return seen;
    }
    seen.alive = true;
    seen.serial = serial;
    seen.running = record->isRunning();
    seen.nativeId = record->nativeThreadId();
    return seen;
}

std::uint64_t Thread::attachObjectIfAlive(Thread* record, RyObject* object)
{
    if (record == nullptr) {
        return 0;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    if (it == live.records.end()) {
        return 0;
    }
    // Added under the live set's mutex, so the record cannot be destroyed between lookup and
    // insert. The lock order is that mutex, then objectsMutex_. The returned serial is what
    // detachObjectIfAlive wants back.
    record->addObject(object);
    return it->second;
}

bool Thread::detachObjectIfAlive(Thread* record, std::uint64_t serial, RyObject* object)
{
    if (record == nullptr || serial == 0) {
        return false;
    }
    LiveThreads& live = liveThreads();
    RyMutexLocker hold(&live.mutex);
    const auto it = live.records.find(record);
    if (it == live.records.end() || it->second != serial) {
        return false;
    }
    record->removeObject(object);
    return true;
}

void Thread::addObject(RyObject* object)
{
    RyMutexLocker hold(&objectsMutex_);
    objects_.insert(object);
}

void Thread::removeObject(RyObject* object)
{
    RyMutexLocker hold(&objectsMutex_);
    objects_.erase(object);
}

void Thread::clearObjects_()
{
    RyMutexLocker hold(&objectsMutex_);
    objects_.clear();
}

std::set<RyObject*> Thread::objects() const
{
    RyMutexLocker hold(&objectsMutex_);
    // A copy: the objects it points to are not kept alive once the lock is gone.
    return objects_;
}

// Takes stateMutex_ itself, so calling it with that mutex held would deadlock.
RyCoreApplication* Thread::applicationLocked_() const
{
    SectionLock hold(stateMutex_);
    return application_;
}

void Thread::registerCurrentThread_()
{
    const std::uint32_t id = ry::plat::currentThreadId();
    nativeId_.store(id, std::memory_order_release);
    {
        ThreadMap& map = threadMap();
        RyMutexLocker hold(&map.mutex);
        // Overwrites an entry left under the same id, since the system may reuse the ids of ended
        // threads.
        map.records[id] = this;
    }
    cachedRecord = this;
}

void Thread::unregisterCurrentThread_()
{
    if (cachedRecord == this) {
        cachedRecord = nullptr;
    }
    const std::uint32_t id = nativeThreadId();
    ThreadMap& map = threadMap();
    RyMutexLocker hold(&map.mutex);
    map.records.erase(id);
}

Thread* Thread::setCurrentThreadCache_(Thread* record)
{
    Thread* previous = cachedRecord;
    cachedRecord = record;
    return previous;
}

}  // namespace ry::atomic
