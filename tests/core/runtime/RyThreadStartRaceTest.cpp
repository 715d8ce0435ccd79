// Threads that end while they are being started: a start must return
// whatever the new thread did before its starter woke, and a pool must keep
// every task it took when its workers end under it.
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "core/runtime/RyThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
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

TEST(RyThreadStartRaceTest, StartAndAtOnceEndInALoop)
{
    const BusyCores busy;
    const int total = rounds(200);
    for (int round = 0; round < total; ++round) {
        auto* thread = new RyThread("start-and-end");
        if (!returnsInTime([thread] {
                if (thread->start()) {
                    thread->quit();
                }
            })) {
            FAIL() << "start() or quit() never returned (round " << round << ")";
        }
        if (!returnsInTime([thread] { delete thread; })) {
            FAIL() << "destroying a started and quit thread never returned (round " << round << ")";
        }
    }
}

}  // namespace
