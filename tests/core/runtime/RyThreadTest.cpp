/*
 * Exercises thread records (Thread) and the RyThread objects built on them against real threads:
 * posting before, during and after a run, start, quit, join and restart, adoption of a thread by
 * an application, and the signals around run(). The test body makes a record, posts work to it,
 * and learns through promises or atomic counters what happened on the other side. What a post
 * returns tells where the task went: Admitted to a live loop, KeptPending until a loop exists, or
 * Refused. A started record is given quit() and then join() before the locals its tasks point to
 * go out of scope.
 */
#include "core/runtime/RyThread.h"

#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/CapturedLogLines.h"
#include "support/wait/Arrives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ry::atomic::PostResult;
using ry::atomic::Thread;
using ry::test::arrives;

TEST(AtomicThreadRunTest, PendingTaskRunsOnTheNewThreadOnItsLane)
{
    // The record exists without a thread until start(), so the post below has no loop to go to and
    // must be kept.
    Thread record("pending-target");
    std::promise<std::pair<std::thread::id, bool>> ran;
    EXPECT_EQ(record.postOnLane(
        [&ran] {
            RyCoreApplication* app = RyCoreApplication::instance();
            ran.set_value({std::this_thread::get_id(), app != nullptr});
        },
        1), PostResult::KeptPending)
        << "a post before start was reported as handed to a loop";
    ASSERT_TRUE(record.start());
    // The task may have run before this line; the promise keeps its value, so taking the future
    // late loses nothing.
    auto future = ran.get_future();
    ASSERT_TRUE(arrives(future, "the pending task running"));
    const auto [where, hadApplication] = future.get();
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_TRUE(hadApplication);
    EXPECT_NE(record.nativeThreadId(), 0u);
    record.quit();
    record.join();
    EXPECT_FALSE(record.isRunning());
}

TEST(AtomicThreadRunTest, PostsRacingStartAndQuitAreNeverLost)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Thread record("racing");
        std::atomic<int> ran{0};
        std::atomic<int> keptPending{0};
        std::atomic<bool> go{false};
        // Starts four threads that each post 50 tasks, 200 in all, once go turns true. It returns
        // while they still run, so the caller has to join them.
        auto racePosts = [&](std::atomic<int>* counter, bool countPending) {
            std::vector<std::thread> posters;
            for (int t = 0; t < 4; ++t) {
                // counter and countPending are copied because they are parameters of racePosts,
                // which returns before the posters finish; a reference to them would dangle.
                // record, go and keptPending belong to the round and outlive the posters.
                posters.emplace_back([&, counter, countPending] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    for (int i = 0; i < 50; ++i) {
                        if (record.post([counter] { *counter += 1; }) != PostResult::Admitted && countPending) {
                            keptPending += 1;
                        }
                    }
                });
            }
            return posters;
        };
        // Pending tasks are handed over right after the loop exists, so they
        // may run after later direct posts: wait for the count itself.
        auto waitFor = [](const std::atomic<int>& counter, int expected) {
            // The deadline turns a lost post into a wrong count instead of an endless wait.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (counter.load() < expected && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            return counter.load();
        };

        // Racing start: every post runs, whether it went pending or straight in.
        auto posters = racePosts(&ran, false);
        // The posters are released before start(), so posts can land before, during and after the
        // creation of the loop.
        go = true;
        ASSERT_TRUE(record.start());
        for (std::thread& poster : posters) {
            poster.join();
        }
        EXPECT_EQ(waitFor(ran, 200), 200) << "posts racing start were lost";

        // Racing quit: a post kept pending after the thread ended runs on restart.
        std::atomic<int> afterQuit{0};
        // No poster of the first batch is left to read go, as all were joined above, so it can be
        // reset for the second batch.
        go = false;
        posters = racePosts(&afterQuit, true);
        go = true;
        record.quit();
        for (std::thread& poster : posters) {
            poster.join();
        }
        record.join();
        ASSERT_TRUE(record.start());
        // keptPending is final here because the posters were joined. The check is a lower bound,
        // since admitted posts that ran raise afterQuit as well: with 120 admitted and 80 pending
        // the count may reach 200, but must reach at least 80.
        EXPECT_GE(waitFor(afterQuit, keptPending.load()), keptPending.load())
            << "a pending post never ran after the restart";
        record.quit();
        record.join();
    }
}

TEST(AtomicThreadRunTest, CurrentThreadAdoptsTheApplicationsThread)
{
    // A thread that has neither a record nor an application gets null, and asking does not create
    // a record.
    std::thread plain([] { EXPECT_EQ(Thread::currentThread(), nullptr); });
    plain.join();

    std::promise<void> ranOnSecond;
    // A separate thread plays the main thread, so the adopted record and both applications stay
    // off the thread that runs the tests.
    std::thread mainLike([&ranOnSecond] {
        Thread* record = nullptr;
        {
            RyCoreApplication first;
            // The record comes from the application's constructor, not from start(). It outlives
            // the application, which is why the pointer is still used after this scope.
            record = Thread::currentThread();
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->name(), "MainThread");
            EXPECT_TRUE(record->isAdopted());
            EXPECT_EQ(Thread::currentThread(), record);
        }
        // Between applications posts stay pending; the next one takes them.
        EXPECT_EQ(record->post([&ranOnSecond] { ranOnSecond.set_value(); }), PostResult::KeptPending);
        RyCoreApplication second;
        // Waits until the pending task has run and then ends exec(). If the task never runs, the
        // wait gives up after 10 s, so exec() still returns.
        std::thread quitter([&second, &ranOnSecond] {
            auto future = ranOnSecond.get_future();
            (void)future.wait_for(10s);
            second.quit();
        });
        second.exec();
        quitter.join();
        // exec() has already returned, but the application still exists, and that is enough for a
        // post to be admitted.
        EXPECT_EQ(record->post([] {}), PostResult::Admitted) << "the adopted record did not move to the new application";
    });
    mainLike.join();
}

TEST(AtomicThreadRunTest, FallbackCoreThreadIsStartedOnce)
{
    // The first call returns a record that is already running; a second call must give the same
    // pointer, not another thread.
    Thread* fallback = Thread::fallbackCoreThread();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->name(), "RyFallbackCoreThread");
    EXPECT_TRUE(fallback->isRunning());
    EXPECT_EQ(Thread::fallbackCoreThread(), fallback);
}

// Fills a pool of one fiber with a blocked task, so the next post finds a live loop but no room.
// That must come back as Refused, distinct from KeptPending, and leave one log line.
TEST(AtomicThreadRunTest, RefusedPostAnswersFalse)
{
    Thread record("tiny");
    ASSERT_TRUE(record.start());
    std::promise<void> shrunk;
    std::promise<void> release;
    // A shared_future can be copied, so the posted lambda holds its own handle to the release
    // signal.
    std::shared_future<void> released = release.get_future().share();
    (void)record.post([&shrunk, released] {
        // The pool is reached through instance(), which gives the worker's application only when
        // called on the worker; hence the resize happens inside the task.
        RyCoreApplication::instance()->fiberPool().setConfig(RyFiberPool::Config{1, 1, 0, 64 * 1024});
        shrunk.set_value();
        (void)released.wait_for(10s);  // occupies the only fiber
    });
    auto future = shrunk.get_future();
    ASSERT_TRUE(arrives(future, "the pool being shrunk"));
    // Capturing starts after the pool was shrunk, so the single line counted below belongs to the
    // refused post.
    CapturedLogLines log("ry.core.runtime.rycoreapplication");
    EXPECT_EQ(record.postOnLane([] {}, 2), PostResult::Refused) << "a refused post was reported as delivered";
    EXPECT_EQ(log.count(), 1u);
    // Frees the fiber before quit(), so that the shutdown need not sit out the task's 10 s limit.
    release.set_value();
    record.quit();
    record.join();
}

TEST(RyThreadTest, StartedBeforeRunAndSecondStartRefused)
{
    struct Worker : RyThread {
        using RyThread::RyThread;
        std::vector<std::string>* trace = nullptr;
        std::promise<void>* ranPromise = nullptr;
        void run() override
        {
            trace->push_back(RyThread::current() == this ? "run on own thread" : "run elsewhere");
            // Set after the trace entry is written: the waiting test reads the unlocked vector
            // only once this has arrived.
            ranPromise->set_value();
        }
    };
    std::vector<std::string> trace;
    std::promise<void> ran;
    Worker worker("worker");
    worker.trace = &trace;
    worker.ranPromise = &ran;
    // A Direct connection runs the handler inside the emitting call, so the trace shows the true
    // order of started and run().
    RyObject::connectLambda(&worker, &RyThread::started, [&trace] { trace.push_back("started"); },
                            RyConnectionType::Direct);
    ASSERT_TRUE(worker.start());
    auto future = ran.get_future();
    ASSERT_TRUE(arrives(future, "run() on the new thread"));
    EXPECT_EQ(trace, (std::vector<std::string>{"started", "run on own thread"}));
    // Worker declares no class name of its own, so the name of its base is reported.
    EXPECT_EQ(worker.className().toStdString(), "RyThread");

    CapturedLogLines log("ry.core.runtime.rythread");
    EXPECT_FALSE(worker.start());
    EXPECT_TRUE(log.onlyLineContains("start() called on already-running RyThread 'worker'"));
}

TEST(RyThreadTest, DestroyingARunningThreadEmitsFinishedThereAndWaits)
{
    std::thread::id finishedOn;
    auto* worker = new RyThread("short-lived");
    RyObject::connectLambda(worker, &RyThread::finished, [&finishedOn] { finishedOn = std::this_thread::get_id(); },
                            RyConnectionType::Direct);
    ASSERT_TRUE(worker->start());
    // Fetched now because the worker cannot be asked once it is deleted. Afterwards the pointer
    // serves only as a key for isAlive().
    Thread* record = worker->record();
    delete worker;
    // A default-constructed id stands for no thread, so finding it here means the handler did not
    // run.
    EXPECT_NE(finishedOn, std::thread::id()) << "finished was not emitted before the destructor returned";
    EXPECT_NE(finishedOn, std::this_thread::get_id());
    EXPECT_FALSE(Thread::isAlive(record));
}

TEST(RyThreadTest, RestartAfterJoin)
{
    RyThread worker("again");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(worker.start());
        // A promise can be set only once, so each round needs a new one.
        std::promise<void> ran;
        EXPECT_TRUE(worker.post([&ran] { ran.set_value(); }));
        auto future = ran.get_future();
        ASSERT_TRUE(arrives(future, "a post on the restarted thread"));
        worker.quit();
        // The next round's start() would be refused while the thread still runs, so the round
        // waits for its end.
        worker.wait();
        EXPECT_FALSE(worker.isRunning());
    }
}

}  // namespace
