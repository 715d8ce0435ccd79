// RyThreadPool: runs blocking work away from the loop threads.
//
// Each task (a RyRunnable) goes to exactly one worker, a RyThread named
// "RyThreadPoolWorker_<id>" (ids from 1, never reused) with its own loop, and
// waits in that worker's queue, highest priority first, equal priorities in
// start order; it runs as a posted call on the worker's loop, hence on one
// of its fibers. Workers are made on demand up to maxThreadCount (the CPUs of
// the affinity mask by default), retire after expiryTimeout ms of idleness
// (30000 by default; negative: never) and are joined lazily, by the next
// start, wait or setter. The pool refuses tasks once queuedTaskCount reaches
// maxQueuedTaskCount (32 per allowed thread by default), except that an idle
// worker always takes one.
//
// Threads: start, waitForDone, the setters, the counters and the destructor
// from any thread; waitForDone and the destructor refuse to block on one of
// the pool's own workers. Lock order: the wake mutex before the pool lock
// (a framework lock); no lock is held while a task runs, a worker's thread
// starts or a worker is joined. A worker whose thread ended without the pool
// asking (a quit of every loop) hands its queued tasks to another worker as
// soon as it ends. Callables posted to workers hold only a weak reference to
// the pool's alive flag and do nothing once the pool is gone.
//
// Ownership: a runnable with autoDelete set belongs to the pool from start on
// (also when refused, and when still queued as the pool is destroyed).
//
// Texts (category "ry.core.runtime.rythreadpool"):
// Warning "RyThreadPool saturated; rejecting task because queuedTaskCount=<n>
//   reached maxQueuedTaskCount=<m>" for a task refused at the limit;
// Warning "RyThreadPool could not start a worker; rejecting task" for a task
//   no worker could take (counted in rejectedTaskCount too);
// Warning "RyThreadPool dropped <n> task(s): their worker ended and no worker
//   could take them" (counted in rejectedTaskCount too);
// Error "RyRunnable::run() threw exception on worker <id>: <what> — continuing
//   execution", "RyRunnable::run() threw unknown exception on worker <id> —
//   continuing execution" (the dash is U+2014);
// Warning "waitForDone() called from a RyThreadPool worker; refusing to
//   self-block";
// Error "RyThreadPool shutdown requested from one of its own workers; aborting
//   shutdown to avoid self-deadlock".
#pragma once

#include "core/object/RyObject.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/base/RyMutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

class RyThread;

class RyThreadPool : public RyObject {
public:
    explicit RyThreadPool(RyObject* parent = nullptr);
    // Waits until every task (queued ones included) has run, stops the
    // workers and marks the pool gone. On one of its own workers it logs the error
    // above and leaves the workers running (their posted calls do nothing).
    ~RyThreadPool() override;

    RY_OBJECT_CLASS(RyThreadPool, RyObject)

    // Queues `runnable` (null is ignored). Refusals: see the header comment;
    // a refused runnable with autoDelete is deleted before this returns.
    // Tasks started while another thread waits in waitForDone are accepted
    // and waited for; only a pool being destroyed drops them.
    void start(RyRunnable* runnable, int priority = 0);
    template <typename Callable>
        requires(!std::is_convertible_v<Callable, RyRunnable*>)
    void start(Callable callable, int priority = 0)
    {
        start(new RyCallableRunnable<Callable>(std::move(callable)), priority);
    }

    // Like start, but refuses instead of logging: true when the pool took
    // `runnable` (it then belongs to the pool). False for null, a pool
    // shutting down, a full queue or no worker; a refused runnable stays the
    // caller's, autoDelete or not, and may be started again later.
    // `queueFull`, when given, is cleared first and set only when the
    // queued-task limit refused it, which alone raises rejectedTaskCount.
    // Nothing is logged. Any thread.
    bool tryStart(RyRunnable* runnable, int priority = 0, bool* queueFull = nullptr);

    // Waits until no task is queued or running; true then. With a deadline
    // (steady-clock ms, as nowMs()) false once it has passed; the
    // milliseconds form takes a time-out, negative meaning none. False at
    // once on a worker of this pool (warning) or while another thread waits.
    bool waitForDone(bool noLimit, std::int64_t deadlineMs);
    bool waitForDone(int timeoutMs = -1);

    // Values of 0 or less give 1. Extra workers take queued tasks over.
    void setMaxThreadCount(int count);
    int maxThreadCount() const;
    // Milliseconds; negative: workers never expire. Applies to idle workers
    // at once.
    void setExpiryTimeout(int milliseconds);
    int expiryTimeout() const;
    // 0 (default): 32 x max(maxThreadCount, 1); negative: no limit.
    void setMaxQueuedTaskCount(int count);
    // -1 when unlimited; the largest int when 32 x threads would not fit.
    int maxQueuedTaskCount() const;
    // Fiber stack bytes (0: the fiber pool's default) and priority level
    // (0..6, or 7 = by the hint: 1 above normal, 2 below normal, else normal)
    // of workers made from now on.
    void setWorkerStackSize(int bytes);
    void setWorkerPriority(int level, int hint = 0);

    int queuedTaskCount() const;
    int activeTaskCount() const;
    int rejectedTaskCount() const;
    int workerCount() const;

    // CPUs of the calling thread's affinity mask, at least 1.
    static int idealThreadCount();
    // Steady-clock milliseconds (CLOCK_MONOTONIC), the pool's time base.
    static std::int64_t nowMs();
    // Applies a worker priority level (see setWorkerPriority) to the
    // calling thread.
    static void applyPriorityLevel(int level, int hint);

private:
    struct Task {
        RyRunnable* runnable = nullptr;
        int priority = 0;
        std::int64_t sequence = 0;
    };
    struct Worker {
        int id = 0;
        RyThread* thread = nullptr;  // owned
        std::vector<Task> queue;     // priority high to low, then sequence
        bool busy = false;
        bool drainScheduled = false;
        bool retiring = false;
        int generation = 0;
        int expiry = 0;
        std::int64_t lastActive = 0;
    };
    enum class Dispatch { Queued, RefusedForLimit, NoWorker };
    using PoolLock = std::unique_lock<RyMutex>;

    // The three below may release `held` while a new worker's thread starts.
    Dispatch dispatchToWorker_(PoolLock& held, RyRunnable* runnable, int priority);
    // The least loaded live worker, or a new one when that one is loaded (or
    // there is none) and the limit allows; null when there is none.
    Worker* workerForTask_(PoolLock& held);
    // A started, published worker; null when its thread did not come up.
    Worker* createWorker_(PoolLock& held);
    Worker* selectWorker_();
    Worker* mostLoadedWorker_() const;
    static void enqueueTaskLocked_(Worker* worker, const Task& task);
    void scheduleDrain_(Worker* worker);
    void drainOneTaskOnWorker_(int workerId);
    void finishTask_(int workerId);
    void scheduleIdleExpiry_(Worker* worker);
    void expireIdleWorker_(int workerId, int generation);
    // Answers the tasks of ended workers that no worker could take (counted
    // as rejected); may release `held`.
    std::vector<Task> recoverLostWorkers_(PoolLock& held);
    void reportLostTasks_(const std::vector<Task>& lost);
    void workerEnded_();
    void reapFinishedWorkers_(PoolLock& held);
    void shutdown_();
    void stopAllWorkers_();
    bool isWorkerThread_() const;
    void wakeWorkers_();
    void rebalance_(PoolLock& held);
    void rearmIdleExpiry_();
    bool waitIdle_(bool noLimit, std::int64_t deadlineMs);
    bool isIdleLocked_() const;
    int queuedTaskCountLocked_() const;
    int maxQueuedTaskCountLocked_() const;
    Worker* findWorkerLocked_(int workerId) const;
    static int workerLoad_(const Worker* worker);
    static void destroyWorker_(Worker* worker);

    // Fixed at construction; posted callables hold weak references.
    const std::shared_ptr<std::atomic<bool>> alive_;

    // Everything below up to the wake pair: lock_.
    mutable RyMutex lock_{0};
    std::vector<Worker*> workers_;
    std::vector<Worker*> retired_;
    int maxThreadCount_ = 1;
    int maxQueuedSetting_ = 0;
    int expiryTimeout_ = 30000;
    int workerStackSize_ = 0;
    int workerPriority_ = 7;
    int workerPriorityHint_ = 0;
    int activeTaskCount_ = 0;
    int rejectedTaskCount_ = 0;
    int lastWorkerId_ = 0;
    int startingWorkers_ = 0;    // threads starting with the lock released
    std::vector<Task> orphans_;  // tasks of ended workers, waiting for a new one
    std::condition_variable_any workerStarted_;  // with lock_: a worker start ended
    std::int64_t taskSequence_ = 0;
    int waiters_ = 0;  // threads inside a wait; idle workers do not retire meanwhile
    bool waitForDoneActive_ = false;
    bool shuttingDown_ = false;
    bool shutdownRefused_ = false;

    // Taken before lock_ or alone.
    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
};
