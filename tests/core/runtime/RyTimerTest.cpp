/*
 * Checks RyTimer against the timer table of the application on the thread that owns the timer:
 * start() adds an entry there, stop() and destruction remove it, and calls from other threads are
 * forwarded to that thread. When a timer comes due, its callback is first queued and emits timeout
 * only when a later step runs it, so many tests act in the gap between the two. Tests on their own
 * thread let a 1 µs timer come due and drive the loop by hand with runPasses(); tests with a
 * worker use onThread() to look at state that belongs to the worker.
 */
#include "core/runtime/RyTimer.h"

#include "core/platform/clock/Clock.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RuntimeObserver.h"
#include "core/runtime/RyThread.h"
#include "core/base/AtomicThread.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/LoopPasses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using ry::test::runPasses;

// Lets a 1 µs timer become due without a timed assertion.
void letAMicrosecondPass()
{
    // 5000 ns is 5 µs, five times the 1 µs to which setInterval(0) is raised, so such a timer is
    // due when this returns.
    const std::int64_t start = ry::plat::steadyNanoseconds();
    while (ry::plat::steadyNanoseconds() - start < 5000) {
    }
}

// Runs `call` on `thread`'s loop and waits for it (10 s limit, then fails).
template <typename Result>
Result onThread(RyThread& thread, std::function<Result()> call)
{
    // The promise is shared with the posted call because this function may give up first; a call
    // that runs after the time limit still finds a valid promise to set.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    EXPECT_TRUE(thread.post([promise, call] { promise->set_value(call()); }));
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the call posted to " << thread.name().toStdString() << " never ran";
        // Result must be default-constructible for this path. Callers that get a pointer back
        // therefore check it for null before using it.
        return Result();
    }
    return future.get();
}

// Counts timeouts. The counter is atomic because a timer can emit on a worker while the test reads
// the value on its own thread.
struct Emissions {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    void watch(RyTimer* timer) const
    {
        // The handler captures this copy of the pointer and not the struct, so the counter stays
        // valid even if the connection outlives the Emissions object.
        auto shared = count;
        RyObject::connectLambda(timer, &RyTimer::timeout, [shared] { shared->fetch_add(1); });
    }
    int value() const { return count->load(); }
};

TEST(RyTimerTest, IntervalsAreKeptInMicrosecondsAndClampedAtRegistration)
{
    RyCoreApplication app;
    struct Case {
        const char* name;
        std::function<RyTimer*()> make;
        // kept is what intervalUs() reports, in 64 bits; registered is the int that goes into the
        // timer table. They differ when the kept value does not fit the table's range of 1 to
        // INT_MAX.
        std::int64_t kept;
        int registered;
    };
    // setInterval() raises its value to at least 1 µs at once, while the constructor keeps what it
    // is given and leaves the limit to start(). So -5 ms stays -5000 when passed to the
    // constructor and is registered as 1. At the other end, 3,000,000 ms is 3,000,000,000 µs,
    // above INT_MAX (2,147,483,647), and is registered as INT_MAX.
    const Case cases[] = {
        {"default", [] { return new RyTimer(nullptr); }, 1000000, 1000000},
        {"setInterval 0", [] { auto* t = new RyTimer(nullptr); t->setInterval(0); return t; }, 1, 1},
        {"setInterval -5", [] { auto* t = new RyTimer(nullptr); t->setInterval(-5); return t; }, 1, 1},
        {"setInterval 5", [] { auto* t = new RyTimer(nullptr); t->setInterval(5); return t; }, 5000, 5000},
        {"constructed with 3,000,000 ms", [] { return new RyTimer(3000000, nullptr); }, 3000000000LL, INT_MAX},
        {"constructed with -5 ms", [] { return new RyTimer(-5, nullptr); }, -5000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RyTimer> timer(c.make());
        EXPECT_EQ(timer->intervalUs(), c.kept);
        timer->start();
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->registeredIntervalUs(), c.registered);
        EXPECT_EQ(app.TEST_timerTableSize(), 1u);
        timer->stop();
        EXPECT_FALSE(timer->isActive());
        // -1 is the id of a timer that is not registered.
        EXPECT_EQ(timer->timerId(), -1);
        EXPECT_EQ(app.TEST_timerTableSize(), 0u);
    }

    // While a timer is active, start(100) and setInterval(7) have no effect: it keeps 50 ms, which
    // is 50000 µs, along with its id and its single table entry.
    RyTimer active(50, nullptr);
    active.start();
    const int id = active.timerId();
    active.start(100);
    active.setInterval(7);
    EXPECT_EQ(active.intervalUs(), 50000) << "an active timer changed its interval";
    EXPECT_EQ(active.timerId(), id) << "start on an active timer restarted it";
    EXPECT_EQ(app.TEST_timerTableSize(), 1u);
}

TEST(RyTimerTest, StopFromAnotherThreadHappensOnTheTimersLoop)
{
    RyThread worker("timer-owner");
    ASSERT_TRUE(worker.start());
    Emissions emitted;
    // Made inside the worker, so the worker owns the timer and its table holds the entry. The 10 s
    // interval keeps it from firing during the test.
    RyTimer* timer = onThread<RyTimer*>(worker, [&] {
        auto* made = new RyTimer(10000, nullptr);
        emitted.watch(made);
        made->start();
        return made;
    });
    ASSERT_NE(timer, nullptr);
    timer->stop();
    // Forwarded: the worker has not necessarily run it yet, and the posted
    // stop runs before the check below on the worker's lane 2.
    const bool stillActive = onThread<bool>(worker, [&] { return timer->isActive(); });
    EXPECT_FALSE(stillActive);
    const std::size_t left =
        onThread<std::size_t>(worker, [] { return RyCoreApplication::instance()->TEST_timerTableSize(); });
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(emitted.value(), 0);
    // The timer is deleted on its own thread while the loop still runs. The returned bool carries
    // no meaning; onThread() needs a value to put into its promise.
    onThread<bool>(worker, [&] {
        delete timer;
        return true;
    });
    worker.quit();
    worker.wait();
}

TEST(RyTimerTest, TimerDestroyedWhileItsCallbackIsQueuedDoesNotEmit)
{
    RyCoreApplication app;
    auto* timer = new RyTimer(nullptr);
    Emissions emitted;
    emitted.watch(timer);
    timer->setInterval(0);
    timer->setSingleShot(true);
    timer->start();
    letAMicrosecondPass();
    (void)app.processTimers();  // the callback is queued on lane 2
    // The queued callback now refers to a timer that no longer exists. It has to notice this when
    // the pass runs it, and emit nothing.
    delete timer;
    runPasses(app);
    EXPECT_EQ(emitted.value(), 0);
    EXPECT_EQ(app.TEST_timerTableSize(), 0u);
}

// Ids are unique only within one table, so a removal that went to the wrong thread's table would
// hit whichever timer has the same id there. Both cases set up such a pair and remove the foreign
// timer from this thread.
TEST(RyTimerTest, LateRemovalNeverTakesAnUnrelatedTimerWithTheSameId)
{
    struct Case {
        const char* name;
        bool destroyWorkerFirst;  // else: destroy the timer on this (foreign) thread
    };
    const Case cases[] = {{"timer destroyed on a foreign thread", false},
                          {"timer stopped after its RyThread was destroyed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application per case starts with an empty table, so the first timer made here gets
        // the same id as the worker's first timer.
        RyCoreApplication app;
        auto worker = std::make_unique<RyThread>("timer-owner");
        ASSERT_TRUE(worker->start());
        RyTimer* foreign = onThread<RyTimer*>(*worker, [] {
            auto* made = new RyTimer(10000, nullptr);
            made->start();
            return made;
        });
        ASSERT_NE(foreign, nullptr);
        // This thread's first timer: the same id in another table.
        RyTimer unrelated(nullptr);
        Emissions emitted;
        emitted.watch(&unrelated);
        unrelated.setInterval(0);
        unrelated.setSingleShot(true);
        unrelated.start();
        // The test depends on this clash: with different ids, a removal from the wrong table would
        // find nothing and go unnoticed.
        ASSERT_EQ(unrelated.timerId(), foreign->timerId());

        if (c.destroyWorkerFirst) {
            // The timer outlives its thread here, so stop() has no owning table left to reach and
            // must leave the table of the calling thread alone.
            worker.reset();
            foreign->stop();
        } else {
            delete foreign;
            foreign = nullptr;
            // Posted after the deletion, so the worker answers once the removal has reached its
            // table.
            const std::size_t left = onThread<std::size_t>(
                *worker, [] { return RyCoreApplication::instance()->TEST_timerTableSize(); });
            EXPECT_EQ(left, 0u) << "the owning table kept the destroyed timer's entry";
        }
        EXPECT_EQ(app.TEST_timerTableSize(), 1u) << "the unrelated timer's entry was removed";
        letAMicrosecondPass();
        runPasses(app);
        EXPECT_EQ(emitted.value(), 1) << "the unrelated timer no longer fires";
        unrelated.stop();
        // Null in the case that already deleted the timer, where this does nothing. In the other
        // case it destroys the timer whose thread is gone.
        delete foreign;
        if (worker) {
            worker->quit();
            worker->wait();
        }
    }
}

// Both timers are due in the same pass, so the callback of second is already queued when the
// handler of first stops it. Stopping must cancel that callback, and a restart must not revive it:
// the restarted case expects one emission, where a revived callback would make two.
TEST(RyTimerTest, StopInsideAnEarlierSlotOfTheSamePassCancelsTheQueuedCallback)
{
    struct Case {
        const char* name;
        bool restart;
        int expected;
    };
    const Case cases[] = {{"stopped", false, 0}, {"stopped and restarted", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyCoreApplication app;
        RyTimer first(nullptr);
        RyTimer second(nullptr);
        for (RyTimer* timer : {&first, &second}) {
            timer->setInterval(0);
            timer->setSingleShot(true);
        }
        Emissions emitted;
        emitted.watch(&second);
        RyObject::connectLambda(&first, &RyTimer::timeout, [&] {
            second.stop();
            if (c.restart) {
                second.start();
            }
        });
        // first is started before second so that its callback runs earlier in the pass.
        first.start();
        second.start();
        letAMicrosecondPass();
        runPasses(app);
        // The restarted timer has a new 1 µs interval to wait out, so it needs another delay and
        // more passes before it can fire.
        letAMicrosecondPass();
        runPasses(app);
        EXPECT_EQ(emitted.value(), c.expected);
        EXPECT_EQ(app.TEST_timerTableSize(), 0u);
    }
}

TEST(RyTimerTest, SingleShotRunsOnceOnTheNextPassAndLeavesNothingRegistered)
{
    RyCoreApplication app;
    int runs = 0;
    RyTimer::singleShot(0, [&] { ++runs; });
    EXPECT_EQ(runs, 0) << "the callable ran before the loop";
    // The call registers a timer right away; only the callable waits for the loop.
    EXPECT_EQ(app.TEST_timerTableSize(), 1u);
    letAMicrosecondPass();
    runPasses(app);
    // Further passes must not run the callable again.
    runPasses(app);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(app.TEST_timerTableSize(), 0u);
}

TEST(RyTimerTest, DueSingleShotFiresOnceFibersAreFreeAgain)
{
    // Three fibers, no spillover: the test body and two parked lane-0 items
    // hold all of them, so the due timer is refused until the items end.
    const RyFiberPool::Config pool{3, 3, 0, 128 * 1024};
    int runs = 0;
    ry::test::runInLoop(
        [&] {
            RyCoreApplication* app = RyCoreApplication::instance();
            // Shared with the releaser thread, so the loops stay alive until both sides are done
            // with them.
            auto holders = std::make_shared<std::vector<std::unique_ptr<RyEventLoop>>>();
            holders->push_back(std::make_unique<RyEventLoop>());
            holders->push_back(std::make_unique<RyEventLoop>());
            for (int i = 0; i < 2; ++i) {
                RyEventLoop* loop = (*holders)[i].get();
                // Each item runs a nested loop and keeps its fiber until that loop is told to
                // quit.
                app->postCallable([loop] { loop->exec(); });
            }
            RyEventLoop body;
            // Due almost at once, but with all three fibers taken it cannot run yet. Being refused
            // must not use up the single shot.
            RyTimer::singleShot(0, [&] {
                ++runs;
                body.quit();
            });
            std::thread releaser([holders] {
                for (auto& loop : *holders) {
                    // Waiting until both loops run makes sure that both fibers are really held
                    // before the delay starts, and that quit() meets a running loop.
                    while (!loop->isRunning()) {
                        std::this_thread::yield();
                    }
                }
                // Long enough for the refused timer to come due a few times.
                std::this_thread::sleep_for(20ms);
                for (auto& loop : *holders) {
                    loop->quit();
                }
            });
            EXPECT_EQ(body.exec(), 0);
            // Joined before body and the holders go out of scope.
            releaser.join();
        },
        10000ms, pool);
    // Exactly one run: the refused attempts neither lost the timer nor piled up into several
    // calls.
    EXPECT_EQ(runs, 1);
}


TEST(RyTimerTest, TimerMadeWhereNoLoopExistsStartsAndFiresOnTheThreadThatMadeIt)
{
    // A plain thread has no record and no application when it makes the
    // timer, so the object model files the timer under the fallback core
    // thread; starting it here must still register it here.
    struct Seen {
        bool noRecordAtFirst = false;
        bool activeAtOnce = false;
        bool registeredHere = false;
        bool ownThreadIsThisOne = false;
        int emitted = 0;
        bool emittedHere = false;
    };
    Seen seen;
    std::thread plain([&seen] {
        // Read before the timer is made, because making and starting it is what gives this thread
        // a record.
        seen.noRecordAtFirst = ry::atomic::Thread::currentThread() == nullptr;
        auto* timer = new RyTimer(nullptr);
        timer->setInterval(0);
        timer->setSingleShot(true);
        const std::thread::id here = std::this_thread::get_id();
        RyObject::connectLambda(timer, &RyTimer::timeout, [&seen, here] {
            ++seen.emitted;
            seen.emittedHere = std::this_thread::get_id() == here;
        });
        timer->start();
        seen.activeAtOnce = timer->isActive();
        // Nothing here creates an application explicitly; the one found now came into being
        // through the timer.
        RyCoreApplication* app = RyCoreApplication::instance();
        seen.registeredHere = app != nullptr && app->TEST_timerTableSize() == 1u;
        seen.ownThreadIsThisOne = timer->thread() != nullptr && timer->thread() == ry::atomic::Thread::currentThread();
        if (app != nullptr) {
            // This thread has no running exec(), so the due timer fires only if the passes are
            // driven by hand.
            letAMicrosecondPass();
            runPasses(*app);
        }
        // The timer goes first, while the application that holds its table still exists; the
        // application and the thread's record follow.
        timer->stop();
        delete timer;
        // Nothing of this thread may outlive it: a later thread can get the
        // same native id and would find its record and application.
        delete app;
        delete ry::atomic::Thread::currentThread();
    });
    plain.join();
    ASSERT_TRUE(seen.noRecordAtFirst);
    EXPECT_TRUE(seen.activeAtOnce) << "the start went to another thread";
    EXPECT_TRUE(seen.registeredHere) << "the timer is not in the making thread's table";
    EXPECT_TRUE(seen.ownThreadIsThisOne);
    EXPECT_EQ(seen.emitted, 1);
    EXPECT_TRUE(seen.emittedHere);
}

namespace {

// Counts the applications made and destroyed while it exists. The counters are atomic because the
// callbacks can come from a thread other than the one that reads them.
class ApplicationCount : public RuntimeObserver {
public:
    // Members are initialised before the constructor body, so a callback that arrives right after
    // registration finds both counters at zero.
    ApplicationCount() { RuntimeObserver::addObserver(this); }
    ~ApplicationCount() override { RuntimeObserver::removeObserver(this); }
    void runtimeCreated(RyCoreApplication*, const RuntimeDescriptor&) override { ++created; }
    void runtimeDestroyed(const RuntimeDescriptor&) override { ++destroyed; }
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

}  // namespace

TEST(RyTimerTest, WhatATimerMadeForAPlainThreadEndsWithTheThread)
{
    // A plain thread that only uses a timer leaves its clean-up to the
    // runtime: the application and the thread record made for it go with
    // the thread (a later thread may get the same native id).
    ApplicationCount count;
    ry::atomic::Thread* record = nullptr;
    std::uint64_t serial = 0;
    std::thread plain([&] {
        RyTimer timer(nullptr);
        timer.setInterval(1000);
        timer.start();
        ASSERT_TRUE(timer.isActive());
        record = ry::atomic::Thread::currentThread();
        // The serial is taken along with the address because a later record may be placed at the
        // same address; the pair still identifies this one.
        serial = ry::atomic::Thread::inspect(record).serial;
        timer.stop();
    });
    plain.join();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(count.created.load(), 1);
    // Read right after join(), so the clean-up has to be finished by the time the thread has
    // ended.
    EXPECT_EQ(count.destroyed.load(), 1) << "the application made for the thread outlived it";
    EXPECT_FALSE(ry::atomic::Thread::isAlive(record, serial)) << "the thread's record outlived it";
}

TEST(RyTimerTest, TimersDestroyedHereWhileTheirThreadRunsForwardedStartsLeaveNothingBehind)
{
    // The starts are forwarded to the worker; the timers are destroyed here
    // while the worker works through them, so some destructions meet a
    // start that is running at that moment.
    RyThread worker("timer-owner");
    ASSERT_TRUE(worker.start());
    constexpr int kRounds = 20;
    // A constexpr local can be read inside the lambda below without being captured.
    constexpr int kTimers = 100;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<RyTimer*> timers = onThread<std::vector<RyTimer*>>(worker, [] {
            std::vector<RyTimer*> made;
            for (int i = 0; i < kTimers; ++i) {
                made.push_back(new RyTimer(10000, nullptr));
            }
            return made;
        });
        // onThread() returns an empty vector when its call never ran, so this stops the test
        // before it goes on without timers.
        ASSERT_EQ(timers.size(), static_cast<std::size_t>(kTimers));
        for (RyTimer* timer : timers) {
            // Called off the owning thread, so this only queues a start on the worker. The
            // deletions below begin while many of the 100 starts are still waiting, and every such
            // start must cope with a timer that is already gone.
            timer->start();
        }
        for (RyTimer* timer : timers) {
            delete timer;
        }
    }
    // Posted after every forwarded call, so it runs after them.
    const std::size_t left =
        onThread<std::size_t>(worker, [] { return RyCoreApplication::instance()->TEST_timerTableSize(); });
    EXPECT_EQ(left, 0u) << "a destroyed timer's entry stayed in its thread's table";
    worker.quit();
    worker.wait();
}

}  // namespace
