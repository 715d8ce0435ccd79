// Threads that end while they are being started: a start must return
// whatever the new thread did before its starter woke, and a pool must keep
// every task it took when its workers end under it.
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "core/runtime/RyThreadPool.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ry::atomic::Thread;

constexpr auto kCallLimit = 10s;

// Threads that keep every core busy while they live, so a thread that was
// just woken often has to wait for its core.
class BusyCores {
public:
    BusyCores()
    {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            spinners_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCores()
    {
        stop_ = true;
        for (std::thread& spinner : spinners_) {
            spinner.join();
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

// Runs `call` on a thread of its own and answers whether it returned within
// the limit. A call that hangs is left running, with whatever it uses, so the
// test fails instead of hanging with it.
template <typename Call>
bool returnsInTime(Call call)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread runner([call = std::move(call), done]() mutable {
        call();
        done->set_value();
    });
    if (finished.wait_for(kCallLimit) != std::future_status::ready) {
        runner.detach();
        return false;
    }
    runner.join();
    return true;
}

// Rounds of a loop that must stay in seconds on a loaded two-core machine.
int rounds(int normal)
{
    const char* raised = std::getenv("RY_THREAD_RACE_ROUNDS");
    return raised != nullptr && std::atoi(raised) > 0 ? std::atoi(raised) : normal;
}

class TrackedRunnable : public RyRunnable {
public:
    TrackedRunnable(std::atomic<int>* destroyed, std::function<void()> body)
        : destroyed_(destroyed), body_(std::move(body))
    {
    }
    ~TrackedRunnable() override { destroyed_->fetch_add(1); }
    void run() override { body_(); }

private:
    std::atomic<int>* destroyed_;
    std::function<void()> body_;
};

// Tasks the pool's warnings report as refused or dropped.
int reportedTasks(const std::vector<std::string>& lines)
{
    int count = 0;
    for (const std::string& line : lines) {
        if (line.find("rejecting task") != std::string::npos) {
            count += 1;
        } else if (const auto at = line.find("dropped "); at != std::string::npos) {
            count += std::atoi(line.c_str() + at + 8);
        }
    }
    return count;
}

TEST(AtomicThreadStartRaceTest, StartReturnsWhenTheThreadEndsBeforeItsStarterWakes)
{
    const BusyCores busy;
    const int total = rounds(200);
    for (int round = 0; round < total; ++round) {
        // On the heap: a start that hangs keeps using it.
        auto* record = new Thread("ends-at-once");
        std::atomic<int> finishedCalls{0};
        // The thread is asked to stop as soon as it is up, so it ends while
        // its starter may still be waking.
        record->setStartedCallback([record] { record->quit(); });
        record->setFinishedCallback([&finishedCalls] { finishedCalls += 1; });
        bool started = false;
        if (!returnsInTime([record, &started] { started = record->start(); })) {
            FAIL() << "start() never returned for a thread that ended at once (round " << round << ")";
        }
        EXPECT_TRUE(started) << "a thread that came up was reported as not started (round " << round << ")";
        record->join();
        EXPECT_FALSE(record->isRunning());
        EXPECT_EQ(finishedCalls.load(), 1) << "round " << round;
        delete record;
        if (HasFailure()) {
            return;
        }
    }
}

TEST(AtomicThreadStartRaceTest, RestartAfterAThreadThatEndedAtOnceRunsItsPosts)
{
    Thread record("restarted");
    record.setStartedCallback([&record] { record.quit(); });
    ASSERT_TRUE(returnsInTime([&record] { (void)record.start(); })) << "the first start never returned";
    record.join();
    record.setStartedCallback({});
    std::promise<void> ran;
    (void)record.post([&ran] { ran.set_value(); });
    ASSERT_TRUE(returnsInTime([&record] { EXPECT_TRUE(record.start()); })) << "the second start never returned";
    EXPECT_EQ(ran.get_future().wait_for(kCallLimit), std::future_status::ready)
        << "a post kept for the restarted thread never ran";
    record.quit();
    record.join();
}

// Many threads start tasks at once on a pool whose workers retire as soon
// as they idle, so workers are created from several threads at a time while
// others finish their tasks and end.
TEST(RyThreadPoolStartRaceTest, WorkersCreatedFromManyThreadsWhileTasksFinish)
{
    constexpr int kStarters = 8;
    const int perStarter = rounds(150);
    RyThreadPool pool;
    pool.setMaxThreadCount(4);
    pool.setMaxQueuedTaskCount(-1);
    pool.setExpiryTimeout(0);
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    for (int t = 0; t < kStarters; ++t) {
        starters.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < perStarter; ++i) {
                pool.start([&ran] { ran += 1; });
            }
        });
    }
    ASSERT_TRUE(returnsInTime([&] {
        go = true;
        for (std::thread& starter : starters) {
            starter.join();
        }
    })) << "starting tasks never returned";
    ASSERT_TRUE(pool.waitForDone(static_cast<int>(std::chrono::milliseconds(kCallLimit).count())))
        << "the pool never became idle";
    EXPECT_EQ(ran.load(), kStarters * perStarter);
    EXPECT_EQ(pool.rejectedTaskCount(), 0);
    EXPECT_LE(pool.workerCount(), 4);
}

// What was queued on a worker whose loop ended without the pool asking runs
// on another worker without any further call of the pool: in a server it is
// a request that would otherwise never get its answer.
TEST(RyThreadPoolStartRaceTest, TaskQueuedOnAWorkerThatEndedRunsWithoutAnotherCall)
{
    RyThreadPool pool;
    pool.setMaxThreadCount(1);
    std::promise<RyCoreApplication*> firstLoop;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.start([&firstLoop, released] {
        firstLoop.set_value(RyCoreApplication::instance());
        (void)released.wait_for(kCallLimit);
    });
    std::future<RyCoreApplication*> loop = firstLoop.get_future();
    ASSERT_EQ(loop.wait_for(kCallLimit), std::future_status::ready) << "the first task never started";
    std::promise<void> queuedRan;
    pool.start([&queuedRan] { queuedRan.set_value(); });
    loop.get()->quit();
    release.set_value();
    EXPECT_EQ(queuedRan.get_future().wait_for(kCallLimit), std::future_status::ready)
        << "the task queued on the ended worker never ran";
    EXPECT_TRUE(pool.waitForDone(static_cast<int>(std::chrono::milliseconds(kCallLimit).count())));
}

// The console-control handler quits every loop of the process, also while
// threads and workers are being started and stopped. Runs in a process of its
// own (the fallback thread's loop ends too) and ends it: 0 when every start,
// task and wait ended.
[[noreturn]] void quitEveryLoopWhileStartingAndStopping()
{
    // Fails the process, naming the step, when a step makes no progress
    // within the limit (however many rounds were asked for).
    static std::atomic<const char*> step{"starting"};
    static std::atomic<std::int64_t> lastProgress{0};
    const auto progress = [](const char* now) {
        step = now;
        lastProgress = std::chrono::steady_clock::now().time_since_epoch().count();
    };
    progress("starting");
    std::thread watchdog([] {
        for (;;) {
            std::this_thread::sleep_for(100ms);
            const std::chrono::steady_clock::duration quiet =
                std::chrono::steady_clock::now().time_since_epoch() -
                std::chrono::steady_clock::duration(lastProgress.load());
            if (quiet > 2 * kCallLimit) {
                std::fprintf(stderr, "no progress while every loop was quit: %s\n", step.load());
                std::_Exit(2);
            }
        }
    });
    watchdog.detach();
    std::atomic<bool> quitting{true};
    std::thread quitter([&quitting] {
        while (quitting.load()) {
            (void)RyCoreApplication::quitAll();
            std::this_thread::yield();
        }
    });
    const int total = rounds(100);
    for (int round = 0; round < total; ++round) {
        progress("a thread's start, quit and join");
        Thread record("quit-racing");
        (void)record.start();
        record.quit();
        record.join();
    }
    // Every task runs or is reported (a refusal or a drop, each
    // logged), and every one is deleted: none is left behind.
    const CapturedLogLines log("ry.core.runtime.rythreadpool");
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    const auto counted = [&ran, &destroyed] {
        return new TrackedRunnable(&destroyed, [&ran] { ran += 1; });
    };
    {
        RyThreadPool pool;
        pool.setMaxThreadCount(3);
        pool.setMaxQueuedTaskCount(-1);
        for (int i = 0; i < total; ++i) {
            progress("starting tasks");
            pool.start(counted());
        }
        progress("waiting for the tasks");
        if (!pool.waitForDone(static_cast<int>(std::chrono::milliseconds(kCallLimit).count()))) {
            std::fputs("the pool's wait ran out\n", stderr);
            std::_Exit(3);
        }
        for (int i = 0; i < total; ++i) {
            progress("starting tasks");
            pool.start(counted());
        }
        progress("destroying the pool");
        // The destructor waits for these while their workers are quit.
    }
    progress("ending the quits");
    quitting = false;
    quitter.join();
    const int reported = reportedTasks(log.lines());
    if (destroyed.load() != 2 * total || ran.load() + reported != 2 * total) {
        std::fprintf(stderr, "of %d tasks %d ran, %d were reported and %d deleted\n", 2 * total, ran.load(),
                     reported, destroyed.load());
        std::_Exit(4);
    }
    std::_Exit(0);
}

TEST(RyThreadStartRaceDeathTest, QuitOfEveryLoopDuringStartAndShutdownLeavesNoWaitWithoutEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quitEveryLoopWhileStartingAndStopping(), testing::ExitedWithCode(0), "");
}

}  // namespace
