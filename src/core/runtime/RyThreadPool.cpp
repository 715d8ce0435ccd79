/*
 * Runs RyRunnable tasks on RyThread workers, each with its own queue sorted by priority. start()
 * and tryStart() pick or create a worker under the pool lock, queue the task and post a drain to
 * that worker's loop; a drain runs one task and finishTask_ posts the next. Idle workers retire by
 * timer, and later calls join the ended threads. Waiters sleep on a condition whose mutex is taken
 * before the pool lock, never inside it. Posted callbacks hold a weak alive flag and a worker id,
 * not a worker pointer.
 */
#include "core/runtime/RyThreadPool.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/platform/thread/ThreadScheduling.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"
#include "core/runtime/RyThread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <string>
#include <system_error>

namespace {

constexpr const char* kThreadPoolCategory = "ry.core.runtime.rythreadpool";

// Logs what step throws instead of passing it on, so after a failed run() the drain still reaches
// finishTask_ and the active count comes down again. Callers that act for no particular worker
// pass 0 as the id.
void runGuarded(int workerId, const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        RY_LOG_ERROR(kThreadPoolCategory) << "RyRunnable::run() threw exception on worker " << workerId << ": "
                                << error.what() << " \u2014 continuing execution";
    } catch (...) {
        RY_LOG_ERROR(kThreadPoolCategory) << "RyRunnable::run() threw unknown exception on worker " << workerId
                                << " \u2014 continuing execution";
    }
}

}  // namespace

// No thread is started here; workers are created when tasks need them.
RyThreadPool::RyThreadPool(RyObject* parent)
    : RyObject(parent), alive_(std::make_shared<std::atomic<bool>>(true)), maxThreadCount_(idealThreadCount())
{
}

RyThreadPool::~RyThreadPool()
{
    // The workers' drains check the alive flag, and the shutdown waits for
    // every queued task: the flag drops only after that wait, else queued
    // tasks would never run and the wait would never end.
    shutdown_();
    alive_->store(false, std::memory_order_release);
    if (shutdownRefused_) {
        // On one of our own workers: joining it would be a self-join. The
        // workers are asked to quit and left, reachable from a list that is
        // never freed; their posted calls see the alive flag cleared.
        static std::mutex abandonedMutex;
        static auto* abandoned = new std::vector<Worker*>;
        std::lock_guard<std::mutex> hold(abandonedMutex);
        for (const std::vector<Worker*>* list : {&workers_, &retired_}) {
            for (Worker* worker : *list) {
                if (worker->thread != nullptr) {
                    worker->thread->quit();
                }
                abandoned->push_back(worker);
            }
        }
        return;
    }
    for (Worker* worker : workers_) {
        destroyWorker_(worker);
    }
    for (Worker* worker : retired_) {
        destroyWorker_(worker);
    }
}

// ---- static helpers ---------------------------------------------------------------

int RyThreadPool::idealThreadCount()
{
    return ry::plat::availableProcessorCount();
}

std::int64_t RyThreadPool::nowMs()
{
    return ry::plat::steadyNanoseconds() / 1000000;
}

// Has to run on the worker itself, as it sets the calling thread's priority. The hint counts for
// level 7 only: 7 with hint 2 gives BelowNormal, 7 with hint 0 gives Normal. Unknown levels give
// Normal too.
void RyThreadPool::applyPriorityLevel(int level, int hint)
{
    using ry::plat::ThreadPriority;
    ThreadPriority priority = ThreadPriority::Normal;
    switch (level) {
    case 0:
        priority = ThreadPriority::Idle;
        break;
    case 1:
        priority = ThreadPriority::Lowest;
        break;
    case 2:
        priority = ThreadPriority::BelowNormal;
        break;
    case 3:
        priority = ThreadPriority::Normal;
        break;
    case 4:
        priority = ThreadPriority::AboveNormal;
        break;
    case 5:
        priority = ThreadPriority::Highest;
        break;
    case 6:
        priority = ThreadPriority::TimeCritical;
        break;
    case 7:
        priority = hint == 1 ? ThreadPriority::AboveNormal
                             : (hint == 2 ? ThreadPriority::BelowNormal : ThreadPriority::Normal);
        break;
    default:
        break;
    }
    ry::plat::setCurrentThreadPriority(priority);
}

// Queued tasks plus one for work in hand. A task just queued on an idle worker makes the load 2
// (one queued, one for the scheduled drain); once the drain has taken it the load is 1.
int RyThreadPool::workerLoad_(const Worker* worker)
{
    return static_cast<int>(worker->queue.size()) + ((worker->busy || worker->drainScheduled) ? 1 : 0);
}

// Call without the pool lock and not on the worker's own thread: wait() joins the thread, and its
// "finished" slot may need that lock to get through.
void RyThreadPool::destroyWorker_(Worker* worker)
{
    if (worker->thread != nullptr) {
        worker->thread->quit();
        worker->thread->wait();
        delete worker->thread;
        worker->thread = nullptr;
    }
    // Tasks still queued here never ran; the pool owns the autoDelete ones.
    for (const Task& task : worker->queue) {
        if (task.runnable != nullptr && task.runnable->autoDelete()) {
            runGuarded(worker->id, [&task] { delete task.runnable; });
        }
    }
    delete worker;
}

// ---- starting ---------------------------------------------------------------------

void RyThreadPool::start(RyRunnable* runnable, int priority)
{
    if (runnable == nullptr) {
        return;
    }
    Dispatch result = Dispatch::NoWorker;
    bool refusedShuttingDown = false;
    int queued = 0;
    int limit = 0;
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
        // Read only after the reaping, which may have released the lock for a while.
        if (shuttingDown_) {
            // A refusal during shutdown is neither counted nor logged; the runnable is only
            // disposed of below.
            refusedShuttingDown = true;
        } else {
            result = dispatchToWorker_(held, runnable, priority);
            if (result != Dispatch::Queued) {
                // The figures are copied under the lock so that the warning can be written after
                // its release.
                ++rejectedTaskCount_;
                queued = queuedTaskCountLocked_();
                limit = maxQueuedTaskCountLocked_();
            }
        }
    }
    // Also after a refusal: a worker start that failed may be what a
    // waiter is waiting for.
    wakeWorkers_();
    if (!refusedShuttingDown && result == Dispatch::Queued) {
        return;
    }
    if (!refusedShuttingDown && result == Dispatch::RefusedForLimit) {
        RY_LOG_WARNING(kThreadPoolCategory) << "RyThreadPool saturated; rejecting task because queuedTaskCount=" << queued
                                  << " reached maxQueuedTaskCount=" << limit;
    } else if (!refusedShuttingDown) {
        RY_LOG_WARNING(kThreadPoolCategory) << "RyThreadPool could not start a worker; rejecting task";
    }
    // Only refused tasks get this far. The delete happens outside the lock because a runnable's
    // destructor may call back into the pool.
    if (runnable->autoDelete()) {
        runGuarded(0, [runnable] { delete runnable; });
    }
}

// Unlike start(), a refusal leaves the runnable alone even with autoDelete set, so after false the
// caller still has to dispose of it. After true the task may already have run and been deleted.
// queueFull turns true for a limit refusal only; a null runnable, a shutdown or a missing worker
// leave it false.
bool RyThreadPool::tryStart(RyRunnable* runnable, int priority, bool* queueFull)
{
    if (queueFull != nullptr) {
        *queueFull = false;
    }
    if (runnable == nullptr) {
        return false;
    }
    Dispatch result = Dispatch::NoWorker;
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
        if (shuttingDown_) {
            return false;
        }
        result = dispatchToWorker_(held, runnable, priority);
        if (result == Dispatch::RefusedForLimit) {
            ++rejectedTaskCount_;
            if (queueFull != nullptr) {
                *queueFull = true;
            }
        }
    }
    wakeWorkers_();
    return result == Dispatch::Queued;
}

// The lock is held on entry and on return, but workerForTask_ may release it in between, so the
// limit is checked only after the worker is chosen.
RyThreadPool::Dispatch RyThreadPool::dispatchToWorker_(PoolLock& held, RyRunnable* runnable, int priority)
{
    Worker* chosen = workerForTask_(held);
    if (chosen == nullptr) {
        return Dispatch::NoWorker;
    }
    // An idle worker takes the task even at the limit, because the task does not have to wait
    // behind another. With a limit of 2 and two tasks queued elsewhere, an idle worker accepts and
    // a busy one refuses.
    const bool idle = !chosen->busy && !chosen->drainScheduled && chosen->queue.empty();
    const int limit = maxQueuedTaskCountLocked_();
    if (limit != -1 && !idle && queuedTaskCountLocked_() >= limit) {
        return Dispatch::RefusedForLimit;
    }
    // Only accepted tasks get a number; it keeps tasks of equal priority in the order they came.
    ++taskSequence_;
    enqueueTaskLocked_(chosen, Task{runnable, priority, taskSequence_});
    scheduleDrain_(chosen);
    return Dispatch::Queued;
}

// Prefers a new thread to queueing behind other work: with a limit of 4 and two loaded workers a
// third is started, while with four loaded ones the least loaded is returned. Null means that no
// worker could be had. The lock may be released inside, so iterators into the pool's lists and
// values read earlier must not be relied on after the call.
RyThreadPool::Worker* RyThreadPool::workerForTask_(PoolLock& held)
{
    for (;;) {
        const int threadLimit = std::max(maxThreadCount_, 1);
        Worker* chosen = selectWorker_();
        const bool room = static_cast<int>(workers_.size()) + startingWorkers_ < threadLimit;
        if ((chosen == nullptr || workerLoad_(chosen) >= 1) && room) {
            if (Worker* fresh = createWorker_(held)) {
                return fresh;
            }
            // The lock was released while the worker started: look again.
            return selectWorker_();
        }
        // chosen can be null here when every listed worker has ended and there is no room for
        // another. With none starting either, no notification would come, so null is returned
        // instead of waiting.
        if (chosen != nullptr || startingWorkers_ == 0) {
            return chosen;
        }
        // Every free place is a worker another thread is starting.
        workerStarted_.wait(held);
    }
}

// Picks the running worker with the least load, and among equals the one longest inactive. Loads
// 2, 0, 0 with lastActive 5, 90, 40 give the third. Null when no listed worker is usable.
RyThreadPool::Worker* RyThreadPool::selectWorker_()
{
    Worker* best = nullptr;
    for (Worker* worker : workers_) {
        // A worker whose thread ended is left to recovery, which moves its
        // queue on.
        if (worker->thread == nullptr || worker->retiring || !worker->thread->isRunning()) {
            continue;
        }
        if (best == nullptr || workerLoad_(worker) < workerLoad_(best) ||
            (workerLoad_(worker) == workerLoad_(best) && worker->lastActive < best->lastActive)) {
            best = worker;
        }
    }
    return best;
}

// Starts a thread with the lock released and lists it once the lock is back. Null when the start
// failed or the thread has ended already.
RyThreadPool::Worker* RyThreadPool::createWorker_(PoolLock& held)
{
    const int id = ++lastWorkerId_;
    // The settings are copied while the lock is held, since setters may change them during the
    // start.
    const int expiry = expiryTimeout_;
    const int stackSize = workerStackSize_;
    const int level = workerPriority_;
    const int hint = workerPriorityHint_;
    // Counted so the pool is not idle (and does not exceed its limit) while
    // the thread starts with the lock released: a start waits for another
    // thread, and every worker needs this lock to finish its task.
    ++startingWorkers_;
    held.unlock();
    auto* thread = new RyThread(RyString("RyThreadPoolWorker_" + std::to_string(id)));
    // Connected before the start: a thread can end as soon as it is up.
    RyThreadPool* self = this;
    // Weak, so a callback that comes after the pool's destructor finds the flag cleared or gone
    // and does not touch self.
    std::weak_ptr<std::atomic<bool>> weakAlive = alive_;
    RyObject::connectLambda(thread, &RyThread::finished, [self, weakAlive] {
        const std::shared_ptr<std::atomic<bool>> alive = weakAlive.lock();
        if (alive && alive->load(std::memory_order_acquire)) {
            self->workerEnded_();
        }
    });
    bool started = false;
    // A thread that cannot be created may show as an exception instead of false; both end in the
    // null return.
    try {
        started = thread->start();
    } catch (const std::system_error&) {
        started = false;
    }
    // The settings are posted because the application and the priority they change belong to the
    // thread that runs the call.
    if (started) {
        (void)thread->post(
            [stackSize, level, hint] {
                // 0 keeps the fiber pool's default; setting it anyway would only
                // log that the (already warmed) pool keeps its stacks.
                if (stackSize != 0) {
                    RyCoreApplication::instance(true)->setEventFiberStackSize(stackSize);
                }
                applyPriorityLevel(level, hint);
            },
            0);
    } else {
        delete thread;
        thread = nullptr;
    }
    held.lock();
    // Lowered in the same hold that lists the worker, so no other thread can see it counted in
    // neither place.
    --startingWorkers_;
    // Sent after a failed start as well: the place is free again, and threads waiting in
    // workerForTask_ must look anew.
    workerStarted_.notify_all();
    if (thread == nullptr) {
        return nullptr;
    }
    auto* worker = new Worker;
    worker->id = id;
    worker->thread = thread;
    worker->expiry = expiry;
    worker->lastActive = nowMs();
    // workerEnded_ may have run before this worker was listed and found nothing to recover, so the
    // thread's state is checked once more here.
    if (!thread->isRunning()) {
        // Ended as it came up (a quit of every loop): reaped as a retired one.
        worker->retiring = true;
        retired_.push_back(worker);
        return nullptr;
    }
    workers_.push_back(worker);
    return worker;
}

// Keeps the queue sorted by priority, highest first, then by sequence. With (5, #1), (0, #2)
// queued, (5, #3) goes between them. Comparing sequences also gives a task moved from another
// worker its due place: (0, #1) goes ahead of (0, #2).
void RyThreadPool::enqueueTaskLocked_(Worker* worker, const Task& task)
{
    const auto place = std::find_if(worker->queue.begin(), worker->queue.end(), [&task](const Task& queued) {
        return queued.priority < task.priority || (queued.priority == task.priority && queued.sequence > task.sequence);
    });
    worker->queue.insert(place, task);
}

// Call with lock_ held. Nothing is posted while a drain is pending or a task runs; in the latter
// case finishTask_ posts the next one. Running one task per drain lets the worker's loop handle
// its timers and other posts between tasks.
void RyThreadPool::scheduleDrain_(Worker* worker)
{
    if (worker->thread == nullptr || worker->retiring || worker->busy || worker->drainScheduled ||
        worker->queue.empty()) {
        return;
    }
    worker->drainScheduled = true;
    RyThreadPool* self = this;
    // The id travels instead of the pointer: ids only count up, so a late drain for a destroyed
    // worker finds nothing rather than freed memory.
    const int id = worker->id;
    std::weak_ptr<std::atomic<bool>> weakAlive = alive_;
    // Answered false also for a post kept until the worker's loop exists,
    // which still runs; a second drain then finds nothing to do.
    if (!worker->thread->post(
            [self, id, weakAlive] {
                const std::shared_ptr<std::atomic<bool>> alive = weakAlive.lock();
                if (alive && alive->load(std::memory_order_acquire)) {
                    self->drainOneTaskOnWorker_(id);
                }
            },
            1)) {
        worker->drainScheduled = false;
    }
}

// ---- running ----------------------------------------------------------------------

void RyThreadPool::drainOneTaskOnWorker_(int workerId)
{
    // Held strongly because run() may destroy the pool; the flag must still be readable afterwards
    // to decide whether finishTask_ may touch it.
    const std::shared_ptr<std::atomic<bool>> keep = alive_;
    Task task;
    {
        RyMutexLocker held(&lock_);
        Worker* worker = findWorkerLocked_(workerId);
        if (worker == nullptr) {
            return;
        }
        // Cleared even when there turns out to be nothing to run, or no later task could schedule
        // a drain on this worker.
        worker->drainScheduled = false;
        if (worker->retiring || worker->busy || worker->queue.empty()) {
            return;
        }
        task = worker->queue.front();
        worker->queue.erase(worker->queue.begin());
        // Marked busy and counted active in the same hold that takes the task off the queue.
        // Otherwise a waiter could look in between and find the pool idle.
        worker->busy = true;
        // Voids an idle timer that was armed before this task.
        ++worker->generation;
        ++activeTaskCount_;
        worker->lastActive = nowMs();
    }
    wakeWorkers_();
    RyRunnable* runnable = task.runnable;
    runGuarded(workerId, [runnable] { runnable->run(); });
    // The flag is read after run(), so a task may still change it while running, and a
    // caller-owned runnable must survive until this check. The delete comes before finishTask_, so
    // the task counts as active until its destructor is done.
    if (runnable->autoDelete()) {
        runGuarded(workerId, [runnable] { delete runnable; });
    }
    if (keep->load(std::memory_order_acquire)) {
        finishTask_(workerId);
    }
}

void RyThreadPool::finishTask_(int workerId)
{
    bool armExpiry = false;
    {
        RyMutexLocker held(&lock_);
        if (activeTaskCount_ > 0) {
            --activeTaskCount_;
        }
        if (Worker* worker = findWorkerLocked_(workerId)) {
            worker->busy = false;
            worker->lastActive = nowMs();
            if (!worker->retiring) {
                if (worker->queue.empty()) {
                    // A new generation for the new idle period, so that earlier timers no longer
                    // match.
                    ++worker->generation;
                    armExpiry = true;
                } else {
                    scheduleDrain_(worker);
                }
            }
        }
    }
    wakeWorkers_();
    // Armed in a second hold, after the waiters were told. The worker is looked up again because
    // it may be gone by now; if it got new work, scheduleIdleExpiry_ returns without arming.
    if (armExpiry) {
        RyMutexLocker held(&lock_);
        if (Worker* worker = findWorkerLocked_(workerId)) {
            scheduleIdleExpiry_(worker);
        }
    }
}

// ---- idle expiry ------------------------------------------------------------------

void RyThreadPool::scheduleIdleExpiry_(Worker* worker)
{
    // Call with lock_ held. A negative expiry keeps the worker for good. Timers are not cancelled
    // but outdated: one armed at generation 7 no longer matches once a task has started (8) and
    // finished (9).
    if (worker->thread == nullptr || worker->retiring || worker->busy || worker->drainScheduled ||
        !worker->queue.empty() || worker->expiry < 0) {
        return;
    }
    RyThreadPool* self = this;
    const int id = worker->id;
    const int generation = worker->generation;
    const int expiry = worker->expiry;
    std::weak_ptr<std::atomic<bool>> weakAlive = alive_;
    (void)worker->thread->post(
        [self, id, generation, expiry, weakAlive] {
            // A plain single-shot entry of the worker's timer table rather
            // than a self-deleting RyTimer: a worker that quits first takes
            // the entry with its application instead of leaving an object.
            const std::int64_t us = std::min<std::int64_t>(std::int64_t{expiry} * 1000, INT_MAX);
            // This call runs on the worker, so the timer belongs to the worker's own application
            // and fires on its loop.
            RyCoreApplication::instance(true)->addTimer(
                [self, id, generation, weakAlive] {
                    const std::shared_ptr<std::atomic<bool>> alive = weakAlive.lock();
                    if (alive && alive->load(std::memory_order_acquire)) {
                        self->expireIdleWorker_(id, generation);
                    }
                },
                static_cast<int>(std::max<std::int64_t>(us, 1)), true, 2);
        },
        0);
}

void RyThreadPool::expireIdleWorker_(int workerId, int generation)
{
    RyThread* quitting = nullptr;
    {
        RyMutexLocker held(&lock_);
        // Workers are kept while anyone waits or the pool shuts down. The single-shot timer is not
        // retried; the next finished task or a changed limit or expiry arms a new one.
        if (shuttingDown_ || waiters_ > 0) {
            return;
        }
        const auto found = std::find_if(workers_.begin(), workers_.end(),
                                        [workerId](const Worker* worker) { return worker->id == workerId; });
        if (found == workers_.end()) {
            return;
        }
        Worker* worker = *found;
        if (worker->retiring || worker->busy || worker->drainScheduled || !worker->queue.empty() ||
            worker->generation != generation) {
            return;
        }
        // The timer runs on the worker's own thread, which cannot join itself. So the worker only
        // moves to the retired list and quits, and a later reaping joins it.
        worker->retiring = true;
        workers_.erase(found);
        retired_.push_back(worker);
        quitting = worker->thread;
    }
    wakeWorkers_();
    if (quitting != nullptr) {
        // The pointer is still good without the lock: this is the quitting thread itself, and its
        // RyThread is not deleted before the thread has ended.
        quitting->quit();
    }
}

std::vector<RyThreadPool::Task> RyThreadPool::recoverLostWorkers_(PoolLock& held)
{
    // A worker's loop can end without the pool asking: the console-control
    // handler quits every loop of the process. Its queued tasks would then
    // never run and every wait for them would last for ever, so they move to
    // a live worker and the dead one is retired. They wait in the orphan list
    // (counted as queued) while a worker for them starts.
    for (auto it = workers_.begin(); it != workers_.end();) {
        Worker* worker = *it;
        if (worker->retiring || worker->thread == nullptr || worker->thread->isRunning()) {
            ++it;
            continue;
        }
        worker->drainScheduled = false;
        worker->retiring = true;
        orphans_.insert(orphans_.end(), worker->queue.begin(), worker->queue.end());
        worker->queue.clear();
        retired_.push_back(worker);
        it = workers_.erase(it);
    }
    std::vector<Task> lost;
    while (!orphans_.empty()) {
        // The orphan stays in the list during this call, which may release the lock, so the pool
        // does not look idle meanwhile. No queue limit applies, as the task was accepted before.
        Worker* chosen = workerForTask_(held);
        if (orphans_.empty()) {
            break;  // placed by another thread while a worker started
        }
        const Task task = orphans_.front();
        orphans_.erase(orphans_.begin());
        if (chosen == nullptr) {
            lost.push_back(task);
            continue;
        }
        enqueueTaskLocked_(chosen, task);
        scheduleDrain_(chosen);
    }
    // Lost tasks count as rejected. They are handed back for reportLostTasks_, which the callers
    // run without the lock because it deletes runnables.
    rejectedTaskCount_ += static_cast<int>(lost.size());
    return lost;
}

void RyThreadPool::reportLostTasks_(const std::vector<Task>& lost)
{
    if (lost.empty()) {
        return;
    }
    RY_LOG_WARNING(kThreadPoolCategory) << "RyThreadPool dropped " << lost.size()
                                        << " task(s): their worker ended and no worker could take them";
    for (const Task& task : lost) {
        if (task.runnable != nullptr && task.runnable->autoDelete()) {
            RyRunnable* runnable = task.runnable;
            runGuarded(0, [runnable] { delete runnable; });
        }
    }
}

// Slot of a worker's "finished" signal. It also runs after a planned expiry; that worker is in the
// retired list by then and has nothing left to move.
void RyThreadPool::workerEnded_()
{
    std::vector<Task> lost;
    {
        PoolLock held(lock_);
        lost = recoverLostWorkers_(held);
    }
    reportLostTasks_(lost);
    wakeWorkers_();
}

// Moves tasks of dead workers on, then joins and frees the retired threads that have ended. The
// lock may be released on the way, so callers must read the pool's state after this call, not
// before.
void RyThreadPool::reapFinishedWorkers_(PoolLock& held)
{
    const std::vector<Task> lost = recoverLostWorkers_(held);
    std::vector<Worker*> finished;
    // Walks backwards: erase returns the place after the gap, and the next decrement lands on the
    // element before it.
    for (auto it = retired_.end(); it != retired_.begin();) {
        --it;
        Worker* worker = *it;
        if (worker->thread == nullptr || !worker->thread->isRunning()) {
            // Taken off the list under the lock, so no other thread can destroy the same worker a
            // second time.
            finished.push_back(worker);
            it = retired_.erase(it);
        }
    }
    if (finished.empty() && lost.empty()) {
        return;
    }
    held.unlock();
    reportLostTasks_(lost);
    for (Worker* worker : finished) {
        destroyWorker_(worker);
    }
    held.lock();
}

// ---- waiting ----------------------------------------------------------------------

bool RyThreadPool::isIdleLocked_() const
{
    // A starting worker or an orphan counts as work, since the task behind it may not be in any
    // worker's queue yet.
    if (activeTaskCount_ != 0 || startingWorkers_ != 0 || !orphans_.empty()) {
        return false;
    }
    for (const Worker* worker : workers_) {
        if (worker->busy || worker->drainScheduled || !worker->queue.empty()) {
            return false;
        }
    }
    return true;
}

bool RyThreadPool::waitIdle_(bool noLimit, std::int64_t deadlineMs)
{
    for (;;) {
        {
            PoolLock held(lock_);
            reapFinishedWorkers_(held);
            if (isIdleLocked_()) {
                return true;
            }
        }
        // Reaping joins threads whose "finished" slot takes the wake mutex,
        // so it happens above, without it; the check is repeated under it so
        // no wake between the check and the wait is lost.
        std::unique_lock<std::mutex> wake(wakeMutex_);
        {
            RyMutexLocker held(&lock_);
            if (isIdleLocked_()) {
                return true;
            }
        }
        if (noLimit) {
            wakeCondition_.wait(wake);
            continue;
        }
        const std::int64_t now = nowMs();
        // Tested after the idle check, so a deadline already past still gives true for an idle
        // pool; waitForDone(0) is therefore a poll.
        if (now >= deadlineMs) {
            return false;
        }
        // A wait longer than INT_MAX ms ends early here, and the loop simply starts another.
        const std::int64_t left = std::min<std::int64_t>(deadlineMs - now, INT_MAX);
        wakeCondition_.wait_for(wake, std::chrono::milliseconds(left));
    }
}

// Gives false on a timeout, on a pool worker, and at once when another waitForDone is already
// under way.
bool RyThreadPool::waitForDone(bool noLimit, std::int64_t deadlineMs)
{
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
        // The calling worker's own task stays active until its run() returns, so this wait could
        // not end.
        if (isWorkerThread_()) {
            held.unlock();
            RY_LOG_WARNING(kThreadPoolCategory) << "waitForDone() called from a RyThreadPool worker; refusing to self-block";
            return false;
        }
        if (waitForDoneActive_) {
            return false;
        }
        waitForDoneActive_ = true;
        // While this is raised, idle expiry leaves the workers alone and shutdown_ does not go on
        // to stop them.
        ++waiters_;
    }
    const bool result = waitIdle_(noLimit, deadlineMs);
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
    }
    // The last touch of the pool: a destructor waiting for this wait to end
    // may free the pool as soon as the wake mutex is released.
    {
        std::lock_guard<std::mutex> wake(wakeMutex_);
        {
            RyMutexLocker held(&lock_);
            waitForDoneActive_ = false;
            --waiters_;
        }
        wakeCondition_.notify_all();
    }
    return result;
}

bool RyThreadPool::waitForDone(int timeoutMs)
{
    if (timeoutMs < 0) {
        return waitForDone(true, 0);
    }
    return waitForDone(false, nowMs() + timeoutMs);
}

// Wakes the threads inside waitIdle_ and shutdown_, not the workers. A waiter holds the wake mutex
// from its check until it sleeps, so passing through that mutex first keeps the notification from
// falling in between. Never call it with lock_ held: waiters take the two in the opposite order,
// and that could deadlock.
void RyThreadPool::wakeWorkers_()
{
    {
        std::lock_guard<std::mutex> wake(wakeMutex_);
    }
    wakeCondition_.notify_all();
}

// Call with lock_ held. Retired workers are included because their threads may still be running
// until they are reaped.
bool RyThreadPool::isWorkerThread_() const
{
    const std::uint32_t self = ry::plat::currentThreadId();
    for (const std::vector<Worker*>* list : {&workers_, &retired_}) {
        for (const Worker* worker : *list) {
            if (worker->thread != nullptr && worker->thread->record() != nullptr &&
                worker->thread->record()->nativeThreadId() == self) {
                return true;
            }
        }
    }
    return false;
}

// ---- shutting down ----------------------------------------------------------------

void RyThreadPool::shutdown_()
{
    {
        RyMutexLocker held(&lock_);
        if (shuttingDown_) {
            return;
        }
        if (isWorkerThread_()) {
            shutdownRefused_ = true;
        } else {
            // From here on start() and tryStart() refuse new tasks, while those already queued
            // still run.
            shuttingDown_ = true;
            // This thread counts itself as a waiter, which is why the wait below looks for 1 and
            // not 0.
            ++waiters_;
        }
    }
    if (shutdownRefused_) {
        RY_LOG_ERROR(kThreadPoolCategory)
            << "RyThreadPool shutdown requested from one of its own workers; aborting shutdown to avoid self-deadlock";
        return;
    }
    wakeWorkers_();
    // Its own wait, also while another thread is inside waitForDone: the
    // queued tasks run before the workers stop.
    (void)waitIdle_(true, 0);
    // A thread still inside waitForDone returns true now; the pool must
    // outlive its return.
    {
        std::unique_lock<std::mutex> wake(wakeMutex_);
        wakeCondition_.wait(wake, [this] {
            RyMutexLocker held(&lock_);
            return waiters_ == 1;
        });
    }
    {
        RyMutexLocker held(&lock_);
        --waiters_;
    }
    stopAllWorkers_();
}

void RyThreadPool::stopAllWorkers_()
{
    std::vector<Worker*> stopping;
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
        // Both lists are emptied under the lock, so the joins below can run without it and nobody
        // else finds these workers.
        stopping.swap(workers_);
        stopping.insert(stopping.end(), retired_.begin(), retired_.end());
        retired_.clear();
    }
    // All threads are asked to quit before the first join, so they wind down side by side instead
    // of one after another.
    for (Worker* worker : stopping) {
        if (worker->thread != nullptr) {
            worker->thread->quit();
        }
    }
    for (Worker* worker : stopping) {
        destroyWorker_(worker);
    }
    wakeWorkers_();
}

// ---- limits -----------------------------------------------------------------------

void RyThreadPool::setMaxThreadCount(int count)
{
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
        // A higher limit may start workers for queued tasks right away. A lower one stops nobody;
        // surplus workers leave only by idle expiry.
        maxThreadCount_ = std::max(count, 1);
        rebalance_(held);
        rearmIdleExpiry_();
    }
    wakeWorkers_();
}

int RyThreadPool::maxThreadCount() const
{
    RyMutexLocker held(&lock_);
    return maxThreadCount_;
}

void RyThreadPool::setExpiryTimeout(int milliseconds)
{
    {
        PoolLock held(lock_);
        reapFinishedWorkers_(held);
        expiryTimeout_ = milliseconds;
        // Each worker keeps its own copy, read when its timer is armed. Idle workers are rearmed
        // just below, and busy ones use the new value when they run out of work.
        for (Worker* worker : workers_) {
            worker->expiry = milliseconds;
        }
        rearmIdleExpiry_();
    }
    wakeWorkers_();
}

int RyThreadPool::expiryTimeout() const
{
    RyMutexLocker held(&lock_);
    return expiryTimeout_;
}

void RyThreadPool::setMaxQueuedTaskCount(int count)
{
    RyMutexLocker held(&lock_);
    maxQueuedSetting_ = count;
}

int RyThreadPool::maxQueuedTaskCount() const
{
    RyMutexLocker held(&lock_);
    return maxQueuedTaskCountLocked_();
}

// Negative means no limit (-1) and a positive setting is used as it is. 0 allows 32 tasks per
// permitted thread, so 8 threads give 256; this is worked out on each call and follows
// setMaxThreadCount. The product is formed in 64 bits and capped at INT_MAX.
int RyThreadPool::maxQueuedTaskCountLocked_() const
{
    if (maxQueuedSetting_ < 0) {
        return -1;
    }
    if (maxQueuedSetting_ > 0) {
        return maxQueuedSetting_;
    }
    const std::int64_t product = std::int64_t{32} * std::max(maxThreadCount_, 1);
    return product > INT_MAX ? INT_MAX : static_cast<int>(product);
}

// Applies to workers created from now on; those already running keep their stacks.
void RyThreadPool::setWorkerStackSize(int bytes)
{
    RyMutexLocker held(&lock_);
    workerStackSize_ = bytes;
}

// Read only when a worker is created, so running workers keep their priority.
void RyThreadPool::setWorkerPriority(int level, int hint)
{
    RyMutexLocker held(&lock_);
    workerPriority_ = level;
    workerPriorityHint_ = hint;
}

RyThreadPool::Worker* RyThreadPool::mostLoadedWorker_() const
{
    Worker* loaded = nullptr;
    for (Worker* worker : workers_) {
        if (loaded == nullptr || workerLoad_(worker) > workerLoad_(loaded)) {
            loaded = worker;
        }
    }
    return loaded;
}

// Starts workers while there is room and gives each one task from the most loaded worker. If the
// limit goes from 1 to 3 while the only worker runs one task and has three queued, two new workers
// get one each and one stays queued.
void RyThreadPool::rebalance_(PoolLock& held)
{
    const auto worthMoving = [](const Worker* loaded) {
        return loaded != nullptr && !loaded->queue.empty() && workerLoad_(loaded) >= 2;
    };
    while (static_cast<int>(workers_.size()) + startingWorkers_ < std::max(maxThreadCount_, 1)) {
        if (!worthMoving(mostLoadedWorker_())) {
            return;
        }
        Worker* fresh = createWorker_(held);
        if (fresh == nullptr) {
            return;
        }
        // Looked up again: the lock was released while the worker started.
        Worker* loaded = mostLoadedWorker_();
        // The queues may have run dry during the start; the new worker then stays idle, and
        // rearmIdleExpiry_ in setMaxThreadCount arms its timer.
        if (loaded == fresh || !worthMoving(loaded)) {
            return;
        }
        // The front task is the next in line, and it keeps its sequence number in the new queue.
        const Task moved = loaded->queue.front();
        loaded->queue.erase(loaded->queue.begin());
        enqueueTaskLocked_(fresh, moved);
        scheduleDrain_(fresh);
    }
}

// The raised generation voids the timer already running; otherwise an older, shorter expiry would
// still retire the worker.
void RyThreadPool::rearmIdleExpiry_()
{
    for (Worker* worker : workers_) {
        if (!worker->busy && !worker->drainScheduled && worker->queue.empty()) {
            ++worker->generation;
            scheduleIdleExpiry_(worker);
        }
    }
}

// ---- counters ---------------------------------------------------------------------

int RyThreadPool::queuedTaskCountLocked_() const
{
    // Orphans are accepted tasks between two workers, so they count against the limit as well.
    // Running tasks do not.
    int count = static_cast<int>(orphans_.size());
    for (const Worker* worker : workers_) {
        count += static_cast<int>(worker->queue.size());
    }
    return count;
}

int RyThreadPool::queuedTaskCount() const
{
    RyMutexLocker held(&lock_);
    return queuedTaskCountLocked_();
}

int RyThreadPool::activeTaskCount() const
{
    RyMutexLocker held(&lock_);
    return activeTaskCount_;
}

// Covers limit refusals, start() calls that got no worker, and tasks lost with their worker.
int RyThreadPool::rejectedTaskCount() const
{
    RyMutexLocker held(&lock_);
    return rejectedTaskCount_;
}

// Leaves out workers that are still starting and retired ones not yet joined.
int RyThreadPool::workerCount() const
{
    RyMutexLocker held(&lock_);
    return static_cast<int>(workers_.size());
}

// Retired workers are searched too, so a task ending on one can still clear its busy mark. Null
// once the worker has been destroyed, which late callbacks must expect.
RyThreadPool::Worker* RyThreadPool::findWorkerLocked_(int workerId) const
{
    for (const std::vector<Worker*>* list : {&workers_, &retired_}) {
        for (Worker* worker : *list) {
            if (worker->id == workerId) {
                return worker;
            }
        }
    }
    return nullptr;
}
