/*
 * Drives RyThreadPool with real threads through its limits, priorities, waits, worker expiry and
 * shutdown, and judges it by counters, log lines and worker names. Many tests first park a task on
 * a Gate and wait with eventually() until it is known to run; what they start next then stays
 * queued and can be examined. Opening the gate lets the queue drain, and a wait or a join comes
 * before the results are read. Tasks refer to locals of their test, so they have to finish before
 * the test returns.
 */
#include "core/runtime/RyThreadPool.h"

#include "core/platform/thread/ThreadControl.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "core/types/CapturedLogLines.h"
#include "support/wait/ThreadBlocked.h"
#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kCategory = "ry.core.runtime.rythreadpool";

using ry::test::eventually;

// Opened once; tasks waiting on it block until then (10 s limit, then they
// fail the test and go on).
class Gate {
public:
    // May be called once only: a promise throws when its value is set a second time. The gate then
    // stays open, and later passes return at once.
    void open() { promise_.set_value(); }
    // On a timeout the failure is recorded without throwing, so the task ends normally and the
    // pool can still become idle.
    void pass() const
    {
        if (future_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the gate was never opened";
        }
    }

private:
    std::promise<void> promise_;
    // Has to stay below promise_: members are initialised in declaration order, and this one takes
    // its future from the promise.
    std::shared_future<void> future_ = promise_.get_future().share();
};

// Counts its deletion apart from its run, so a test can tell a task that ran from one that was
// merely deleted. The counter is not owned and must outlive the runnable.
class CountedRunnable : public RyRunnable {
public:
    CountedRunnable(std::atomic<int>* destroyed, std::function<void()> body)
        : destroyed_(destroyed), body_(std::move(body))
    {
    }
    ~CountedRunnable() override { destroyed_->fetch_add(1); }
    void run() override { body_(); }

private:
    std::atomic<int>* destroyed_;
    std::function<void()> body_;
};

// The worker's name carries its number, which shows whether two tasks ran on the same worker. Off
// a RyThread the answer is "(none)" instead of a null access.
std::string currentWorkerName()
{
    RyThread* thread = RyThread::current();
    return thread != nullptr ? thread->name().toStdString() : std::string("(none)");
}

// Written by tasks on the workers and read by the test thread, hence the lock on both sides.
class OrderLog {
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<std::string> entries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

TEST(RyThreadPoolTest, QueuedTaskLimitFollowsTheThreadLimit)
{
    struct Case {
        const char* name;
        int maxThreads;
        int expectedThreads;
        int expectedLimit;
    };
    // The default queue limit is 32 tasks for each thread: 4 gives 128, and 0 is raised to 1 and
    // gives 32. INT_MAX times 32 does not fit in an int, so the limit stops at INT_MAX.
    const Case cases[] = {
        {"four threads", 4, 4, 128},
        {"zero threads counts as one", 0, 1, 32},
        {"largest int does not overflow", INT_MAX, INT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyThreadPool pool;
        pool.setMaxThreadCount(c.maxThreads);
        EXPECT_EQ(pool.maxThreadCount(), c.expectedThreads);
        EXPECT_EQ(pool.maxQueuedTaskCount(), c.expectedLimit);
    }
    RyThreadPool pool;
    EXPECT_EQ(pool.maxThreadCount(), RyThreadPool::idealThreadCount());
    EXPECT_GE(RyThreadPool::idealThreadCount(), 1);
    // An explicit limit replaces the derived one and is reported as set, negative values included.
    pool.setMaxQueuedTaskCount(-1);
    EXPECT_EQ(pool.maxQueuedTaskCount(), -1);
    pool.setMaxQueuedTaskCount(7);
    EXPECT_EQ(pool.maxQueuedTaskCount(), 7);
}

TEST(RyThreadPoolTest, SaturatedPoolRefusesWithTheWarningAndDeletesTheTask)
{
    CapturedLogLines log(kCategory);
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    RyThreadPool pool;
    pool.setMaxThreadCount(4);
    std::atomic<int> blocked{0};
    for (int i = 0; i < 4; ++i) {
        pool.start([&] {
            blocked.fetch_add(1);
            gate.pass();
            ran.fetch_add(1);
        });
    }
    // Until all four tasks hold a worker, one of them could still be waiting in a queue and upset
    // the exact counts below.
    ASSERT_TRUE(eventually([&] { return blocked.load() == 4; }, "four tasks blocked on four workers"));
    EXPECT_EQ(pool.workerCount(), 4);
    // All four workers are equally loaded: the fifth waits in one queue.
    pool.start([&] { ran.fetch_add(1); });
    EXPECT_EQ(pool.queuedTaskCount(), 1);
    EXPECT_EQ(pool.workerCount(), 4);
    // Starts at 1 because the fifth task is already queued: 1 + 127 makes 128, exactly the limit
    // for four threads.
    for (int i = 1; i < 128; ++i) {
        pool.start([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(pool.queuedTaskCount(), 128);
    EXPECT_EQ(log.count(), 0u);
    // Adds 1000 so that a refused task that ran all the same would show in the final sum, as 1132
    // instead of 132.
    pool.start(new CountedRunnable(&destroyed, [&] { ran.fetch_add(1000); }));
    // Checked without waiting: the refusal deletes the runnable before start() returns.
    EXPECT_EQ(destroyed.load(), 1) << "the refused runnable was not deleted";
    EXPECT_EQ(pool.rejectedTaskCount(), 1);
    EXPECT_TRUE(log.onlyLineContains(
        "RyThreadPool saturated; rejecting task because queuedTaskCount=128 reached maxQueuedTaskCount=128"));
    gate.open();
    EXPECT_TRUE(pool.waitForDone(10000)) << "the pool never became idle";
    EXPECT_EQ(ran.load(), 4 + 128);
}

TEST(RyThreadPoolTest, HigherPriorityRunsFirstThenStartOrder)
{
    Gate gate;
    OrderLog order;
    RyThreadPool pool;
    // With a single worker the order in the log is the order in which tasks were taken from the
    // queue.
    pool.setMaxThreadCount(1);
    std::atomic<bool> running{false};
    pool.start([&] {
        running = true;
        gate.pass();
    });
    // The worker must be held before the others are started; otherwise it could take "priority 1"
    // before the higher ones are queued.
    ASSERT_TRUE(eventually([&] { return running.load(); }, "the blocking task started"));
    pool.start([&] { order.add("priority 1"); }, 1);
    pool.start([&] { order.add("priority 5"); }, 5);
    pool.start([&] { order.add("first of 3"); }, 3);
    pool.start([&] { order.add("second of 3"); }, 3);
    gate.open();
    ASSERT_TRUE(pool.waitForDone(10000));
    EXPECT_EQ(order.entries(), (std::vector<std::string>{"priority 5", "first of 3", "second of 3", "priority 1"}));
}

TEST(RyThreadPoolTest, ThrowingTaskIsLoggedAndTheWorkerGoesOn)
{
    CapturedLogLines log(kCategory);
    RyThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<bool> nextRan{false};
    pool.start([] { throw std::runtime_error("boom"); });
    // Not derived from std::exception, so there is no text to log and the line says "unknown
    // exception" instead.
    pool.start([] { throw 42; });
    pool.start([&] { nextRan = true; });
    ASSERT_TRUE(pool.waitForDone(10000));
    EXPECT_TRUE(nextRan.load());
    const auto lines = log.lines();
    // Both lines name worker 1: the thread that met the first exception survived it and ran the
    // second task too.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("RyRunnable::run() threw exception on worker 1: boom \u2014 continuing execution"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("RyRunnable::run() threw unknown exception on worker 1 \u2014 continuing execution"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
}

TEST(RyThreadPoolTest, WaitForDoneAnswers)
{
    CapturedLogLines log(kCategory);
    Gate gate;
    RyThreadPool pool;
    // A timeout of 0 makes the wait a poll: true when idle, false while a task is running, with no
    // blocking in either case.
    EXPECT_TRUE(pool.waitForDone(0)) << "an idle pool";
    std::atomic<bool> running{false};
    pool.start([&] {
        running = true;
        gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return running.load(); }, "the blocking task started"));
    EXPECT_FALSE(pool.waitForDone(0)) << "a busy pool";
    gate.open();
    EXPECT_TRUE(pool.waitForDone(10000));

    std::promise<bool> fromWorker;
    // The calling task is itself unfinished work, so a real wait here could never succeed. A busy
    // pool answers false to a zero timeout anyway; it is the warning checked at the end that shows
    // the call was refused.
    pool.start([&] { fromWorker.set_value(pool.waitForDone(0)); });
    auto answer = fromWorker.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the task on the worker never ran";
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(pool.waitForDone(10000));
    // Being the only line, it also shows that the earlier false answer, given to a thread outside
    // the pool, was not logged.
    EXPECT_TRUE(log.onlyLineContains("waitForDone() called from a RyThreadPool worker; refusing to self-block"));
}

TEST(RyThreadPoolTest, TaskStartedDuringAWaitIsRunAndWaitedFor)
{
    Gate gate;
    RyThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<bool> firstRunning{false};
    std::atomic<bool> lateRan{false};
    pool.start([&] {
        firstRunning = true;
        gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return firstRunning.load(); }, "the first task started"));
    std::atomic<bool> waitReturned{false};
    // Sampled by the waiter right after its wait returns. Reading lateRan after the join alone
    // would not show whether the task ran before the wait ended or shortly after.
    std::atomic<bool> lateRanWhenWaitReturned{false};
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = ry::test::currentThreadId();
        EXPECT_TRUE(pool.waitForDone(10000));
        lateRanWhenWaitReturned = lateRan.load();
        waitReturned = true;
    });
    // The waiter inside its wait; the outcome holds either way.
    EXPECT_TRUE(ry::test::sleepsInKernel(waiterId, "the waiter entered its wait"));
    // Started while the gate still holds the first task, so the pool has no idle moment in which
    // the wait could rightly end.
    pool.start([&] { lateRan = true; });
    gate.open();
    waiter.join();
    EXPECT_TRUE(lateRan.load()) << "a task started during a wait was dropped";
    EXPECT_TRUE(lateRanWhenWaitReturned.load()) << "the wait returned before the late task ran";
}

// The console-control handler quits every loop of the process, the pool's
// workers' among them; what was queued on such a worker, and what is started
// after its thread ended, still runs, and a wait for it ends.
TEST(RyThreadPoolTest, WorkerWhoseLoopWasQuitFromOutsideLeavesNoTaskBehind)
{
    Gate gate;
    auto* pool = new RyThreadPool;
    pool->setMaxThreadCount(1);
    std::atomic<RyCoreApplication*> workerLoop{nullptr};
    std::atomic<RyThread*> workerThread{nullptr};
    pool->start([&] {
        // Stored before workerLoop on purpose: the test waits for workerLoop and later
        // dereferences workerThread, which could still be null in the other order.
        workerThread = RyThread::current();
        workerLoop = RyCoreApplication::instance();
        gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return workerLoop.load() != nullptr; }, "the first task started"));
    std::atomic<bool> queuedRan{false};
    pool->start([&] { queuedRan = true; });
    // The worker is still inside its first task here, with the second queued behind it. The gate
    // opens only after the quit, so the loop is already told to end when that task returns.
    workerLoop.load()->quit();
    gate.open();
    // Once the thread has ended, the next start() finds no live worker and has to get its task run
    // some other way.
    ASSERT_TRUE(eventually([&] { return !workerThread.load()->isRunning(); }, "the quit worker's thread ended"));
    std::atomic<bool> laterRan{false};
    pool->start([&] { laterRan = true; });
    const bool idle = pool->waitForDone(10000);
    EXPECT_TRUE(idle) << "the wait never ended";
    EXPECT_TRUE(queuedRan.load()) << "the task queued on the quit worker never ran";
    EXPECT_TRUE(laterRan.load()) << "a task started after the worker ended never ran";
    if (idle)
        delete pool;  // else left: its destructor would wait for the lost tasks for ever
}

TEST(RyThreadPoolTest, DestroyingThePoolWhileAnotherThreadWaitsRunsEveryQueuedTask)
{
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    auto* pool = new RyThreadPool;
    pool->setMaxThreadCount(1);
    std::atomic<bool> firstRunning{false};
    pool->start([&] {
        firstRunning = true;
        gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return firstRunning.load(); }, "the first task started"));
    for (int i = 0; i < 5; ++i) {
        // These queue behind the blocked worker, the only one allowed, so all five are still
        // pending when the destructor begins.
        pool->start(new CountedRunnable(&destroyed, [&] { ran.fetch_add(1); }));
    }
    std::atomic<bool> waitResult{false};
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = ry::test::currentThreadId();
        // -1 waits without a limit, so only the pool becoming idle can end this wait with true.
        waitResult = pool->waitForDone(-1);
    });
    EXPECT_TRUE(ry::test::sleepsInKernel(waiterId, "the waiter entered its wait"));
    // The gate opens once this thread waits in the pool's destructor.
    const std::atomic<pid_t> destroyerId{ry::test::currentThreadId()};
    std::thread opener([&] {
        EXPECT_TRUE(ry::test::sleepsInKernel(destroyerId, "the destructor waited for the queued tasks"));
        gate.open();
    });
    delete pool;
    waiter.join();
    opener.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(destroyed.load(), 5);
    // The waiter gets its true answer although the pool was being destroyed during its wait.
    EXPECT_TRUE(waitResult.load());
}

TEST(RyThreadPoolTest, DestroyingThePoolOnItsOwnWorkerIsRefusedWithoutACrash)
{
    CapturedLogLines log(kCategory);
    auto* pool = new RyThreadPool;
    std::promise<void> deleted;
    // The task waits for start() to return: start() still touches the pool
    // after queuing, and deleting under a running call is the caller's race.
    std::promise<void> started;
    std::shared_future<void> startReturned = started.get_future().share();
    pool->start([pool, &deleted, startReturned] {
        startReturned.wait();
        delete pool;
        deleted.set_value();
    });
    started.set_value();
    auto future = deleted.get_future();
    // The promise is set after the delete, so a ready future shows that the destructor came back
    // on the worker instead of waiting for itself.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the deleting task never finished";
    EXPECT_TRUE(eventually(
        [&] {
            return log.onlyLineContains("RyThreadPool shutdown requested from one of its own workers; aborting "
                                        "shutdown to avoid self-deadlock");
        },
        "the refusal was logged"));
}

TEST(RyThreadPoolTest, IdleWorkerRetiresAfterItsExpiry)
{
    struct Case {
        const char* name;
        int expiryMs;
        const char* expectedWorker;
    };
    // Workers are numbered as they are created. With one thread allowed, Worker_2 on the second
    // task means that the first worker retired and was replaced; Worker_1 means that it was kept.
    const Case cases[] = {{"expiry 50 ms", 50, "RyThreadPoolWorker_2"}, {"never expires", -1, "RyThreadPoolWorker_1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyThreadPool pool;
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(c.expiryMs);
        std::promise<std::string> first;
        pool.start([&] { first.set_value(currentWorkerName()); });
        auto firstName = first.get_future();
        ASSERT_EQ(firstName.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(firstName.get(), "RyThreadPoolWorker_1");
        if (c.expiryMs >= 0) {
            // The second task must not start earlier: a worker that has not yet retired would take
            // it and answer with the name Worker_1.
            ASSERT_TRUE(eventually([&] { return pool.workerCount() == 0; }, "the idle worker retired"));
        } else {
            // Several expiry periods of the other case.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(pool.workerCount(), 1);
        }
        std::promise<std::string> second;
        pool.start([&] { second.set_value(currentWorkerName()); });
        auto secondName = second.get_future();
        ASSERT_EQ(secondName.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(secondName.get(), c.expectedWorker);
    }
}

TEST(RyThreadPoolTest, PriorityLevelsSetTheThreadsNiceValue)
{
    // Lowering is always allowed; raises need CAP_SYS_NICE and are ignored
    // without it, so only lowering levels are checked exactly.
    struct Case {
        const char* name;
        int level;
        int hint;
        int nice;
    };
    // Level 1 gives nice 10 and level 2 gives 5. Level 7 leaves the choice to the hint, so hint 2
    // gives 5 as well.
    const Case cases[] = {
        {"lowest", 1, 0, 10},
        {"below normal", 2, 0, 5},
        {"by hint 2: below normal", 7, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outside the nice range of -20 to 19, so a probe that never stored its result cannot
        // pass.
        int seen = 99;
        // A thread of its own takes the change: without the privilege the test thread could not
        // raise itself again and would slow whatever runs after it.
        std::thread probe([&] {
            RyThreadPool::applyPriorityLevel(c.level, c.hint);
            seen = ry::plat::currentThreadNiceValue();
        });
        probe.join();
        EXPECT_EQ(seen, c.nice);
    }
    int configured = 99;
    std::thread probe([&] {
        // The 1 and 0 match the level and hint of the "lowest" row, and the same nice value of 10
        // is expected.
        RyCoreApplication::setCurrentThreadFiberConfig(64 * 1024, 1, 0);
        configured = ry::plat::currentThreadNiceValue();
    });
    probe.join();
    EXPECT_EQ(configured, 10);
}

}  // namespace

namespace {

// The rows are steps of one scenario on a shared pool, not independent cases: each relies on the
// queue and counters left by those before it, so their order matters.
TEST(RyThreadPoolTest, TryStartRefusesWithoutLoggingAndKeepsTheRunnable)
{
    CapturedLogLines log(kCategory);
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> blocked{0};
    RyThreadPool pool;
    pool.setMaxThreadCount(1);
    pool.setMaxQueuedTaskCount(1);
    struct Row {
        const char* name;
        std::function<void()> run;
    };
    // Refused twice while the queue is full and accepted after it drains. Its 100 keeps its run
    // apart from the two other tasks, which add 1 each.
    auto* refused = new CountedRunnable(&destroyed, [&] { ran.fetch_add(100); });
    const Row rows[] = {
        {"null is refused",
         [&] {
             // Preset to the opposite of the expected value, so the check shows that the call
             // itself wrote the flag.
             bool full = true;
             EXPECT_FALSE(pool.tryStart(nullptr, 0, &full));
             EXPECT_FALSE(full);
         }},
        {"accepted by the idle worker, then one queued",
         [&] {
             bool full = true;
             EXPECT_TRUE(pool.tryStart(new CountedRunnable(&destroyed, [&] {
                                           blocked.fetch_add(1);
                                           gate.pass();
                                           ran.fetch_add(1);
                                       }),
                                       0, &full));
             EXPECT_FALSE(full);
             // The first task must have left the queue, or the next one would already exceed the
             // limit of one.
             ASSERT_TRUE(eventually([&] { return blocked.load() == 1; }, "the first task blocked"));
             EXPECT_TRUE(pool.tryStart(new CountedRunnable(&destroyed, [&] { ran.fetch_add(1); }), 0, &full));
             EXPECT_EQ(pool.queuedTaskCount(), 1);
         }},
        {"a full queue refuses, sets the flag and counts, keeps the auto-delete runnable",
         [&] {
             bool full = false;
             EXPECT_FALSE(pool.tryStart(refused, 0, &full));
             EXPECT_TRUE(full);
             // Exactly 1, so the null refused in the first row was not counted as a rejection.
             EXPECT_EQ(pool.rejectedTaskCount(), 1);
             // Unlike start(), a refused tryStart() leaves the runnable with the caller, even with
             // auto-delete on. That is what allows the same pointer to be offered again.
             EXPECT_EQ(destroyed.load(), 0);
             EXPECT_TRUE(refused->autoDelete());
             EXPECT_FALSE(pool.tryStart(refused));
             EXPECT_EQ(pool.rejectedTaskCount(), 2);
         }},
        {"started again once the pool drained",
         [&] {
             gate.open();
             ASSERT_TRUE(pool.waitForDone(10000));
             bool full = true;
             EXPECT_TRUE(pool.tryStart(refused, 0, &full));
             EXPECT_FALSE(full);
             ASSERT_TRUE(pool.waitForDone(10000));
             // 1 + 1 + 100: both earlier tasks and the once refused one ran, each a single time.
             EXPECT_EQ(ran.load(), 102);
             // Polled because a runnable may be deleted slightly after the wait has seen the pool
             // idle.
             EXPECT_TRUE(eventually([&] { return destroyed.load() == 3; }, "the pool deleted its three tasks"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A failed ASSERT leaves only the row's own lambda, so the rows after it still run.
        row.run();
    }
    // Two refusals for a full queue left no line, whereas start() logs a warning for the same
    // condition.
    EXPECT_EQ(log.count(), 0u);
}

TEST(RyThreadPoolTest, TryStartOnAPoolShuttingDown)
{
    Gate gate;
    std::atomic<int> blocked{0};
    std::atomic<int> destroyed{0};
    auto* pool = new RyThreadPool;
    pool->setMaxThreadCount(1);
    // With no queue limit, a refusal can only come from the shutdown and never from a full queue.
    pool->setMaxQueuedTaskCount(-1);
    pool->start([&] {
        blocked.fetch_add(1);
        gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return blocked.load() == 1; }, "the task blocked"));
    // The destructor cannot finish while the gate holds the task, and that is what keeps the pool
    // usable from this thread in the loop below.
    std::thread destroyer([pool] { delete pool; });
    // Owned by the test: accepted ones only run, refused ones stay here.
    std::vector<std::unique_ptr<CountedRunnable>> probes;
    bool accepted = true;
    bool full = true;
    // Bounds the loop: a pool that never began to refuse would otherwise be fed probes for ever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const int rejectedBefore = pool->rejectedTaskCount();
    while (accepted && std::chrono::steady_clock::now() < deadline) {
        probes.push_back(std::make_unique<CountedRunnable>(&destroyed, [] {}));
        // Leaves ownership with the vector; with auto-delete on, the pool and the unique_ptr would
        // both delete an accepted probe.
        probes.back()->setAutoDelete(false);
        // Offered repeatedly because the moment the destructor starts refusing cannot be seen from
        // here; probes offered before it are accepted and queued.
        accepted = pool->tryStart(probes.back().get(), 0, &full);
    }
    EXPECT_FALSE(accepted) << "the pool never began shutting down";
    EXPECT_FALSE(full);
    // A refusal due to shutdown is not counted, unlike one due to a full queue.
    EXPECT_EQ(pool->rejectedTaskCount(), rejectedBefore);
    // Comes after the last use of the pool on this thread: once the gate is open the destructor
    // may complete and free it.
    gate.open();
    destroyer.join();
    // The vector still holds every probe at this point, so a count above 0 could only come from
    // the pool.
    EXPECT_EQ(destroyed.load(), 0) << "the pool deleted a runnable it does not own";
}

}  // namespace
