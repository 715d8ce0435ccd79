/*
 * Drives an application's loop by hand, pass by pass, and checks what runs, in which order, and
 * what the loop returns as its next wait: 0 for more work now, -1 for nothing to wait for but a
 * wake, otherwise the time to the next timer. Posted work, events and timers all end up as items
 * on the fiber pool, so many tests shrink the pool and park its fibers to see what is refused and
 * what the loop keeps for later. Parked fibers must be resumed by their wait id before the kept
 * work can run. Other tests cover removal of timers at awkward moments, events and deletions that
 * cross threads or loops, and the race between a post and the loop going to sleep.
 */
#include "core/runtime/RyCoreApplication.h"

#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"
#include "core/platform/clock/Clock.h"
#include "core/runtime/RyThread.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/LoopPasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using ry::test::runPasses;

// Records event types from 100 up and consumes them; lower types go on to RyObject, so the
// object's ordinary events still work and do not disturb the log.
class EventLog : public RyObject {
public:
    explicit EventLog(std::vector<std::string>* log) : log_(log) {}
    bool event(RyEvent* event) override
    {
        if (event->type() >= 100) {
            log_->push_back("event " + std::to_string(event->type()));
            return true;
        }
        return RyObject::event(event);
    }

private:
    std::vector<std::string>* log_;
};

// Counts its own destruction, which shows that an event was freed even when no receiver saw it.
// The counter must outlive the event.
class CountedEvent : public RyEvent {
public:
    CountedEvent(std::atomic<int>* destroyed, std::int32_t type) : RyEvent(type), destroyed_(destroyed) {}
    ~CountedEvent() override { *destroyed_ += 1; }

private:
    std::atomic<int>* destroyed_;
};

TEST(RyCoreApplicationLoopTest, PassOrderTakesOneUnitPerPass)
{
    RyCoreApplication app;
    std::vector<std::string> log;
    EventLog receiver(&log);
    // Queued in the reverse of the expected order, so a plain first-in-first-out loop would fail.
    // The expected order is lane 0, the event with priority 1, lane 1, the due timer on lane 2,
    // and last the event with priority 0.
    app.sendPostedEvent(&receiver, new RyEvent(100), 0);
    app.sendPostedEvent(&receiver, new RyEvent(101), 1);
    app.addTimer([&] { log.push_back("timer"); }, 0, true, 2);
    app.postEventOnLane([&] { log.push_back("lane 1"); }, 1);
    app.postCallable([&] { log.push_back("lane 0"); });
    EXPECT_EQ(runPasses(app), -1);
    EXPECT_EQ(log, (std::vector<std::string>{"lane 0", "event 101", "lane 1", "timer", "event 100"}));
}

TEST(RyCoreApplicationLoopTest, PriorityEventsFirstThenFifo)
{
    RyCoreApplication app;
    std::vector<std::string> log;
    EventLog receiver(&log);
    app.sendPostedEvent(&receiver, new RyEvent(101), 1);
    app.sendPostedEvent(&receiver, new RyEvent(100), 0);
    // Priority 5 does not overtake priority 1: events above zero share one queue in posting order,
    // and the priority 0 event waits behind them although it was posted second.
    app.sendPostedEvent(&receiver, new RyEvent(105), 5);
    runPasses(app);
    EXPECT_EQ(log, (std::vector<std::string>{"event 101", "event 105", "event 100"}));
}

// A pass runs up to 16 items back to back, several of them on one fiber;
// the batch still ends at its bound, after an item that quits the loop and
// after one that queues a priority event (which the next pass delivers first).
TEST(RyCoreApplicationLoopTest, APassRunsSixteenItemsAtMostAndEndsAtAQuitOrAPriorityEvent)
{
    struct Case {
        const char* name;
        bool quits;
        bool queuesEvent;
        std::vector<std::string> firstPass;
        // The entry that must directly follow the first pass's entries in the log.
        std::string secondPassStart;
    };
    // The range is half open: items(0, 6) gives "item 0" to "item 5".
    const auto items = [](int from, int to) {
        std::vector<std::string> names;
        for (int i = from; i < to; ++i) {
            names.push_back("item " + std::to_string(i));
        }
        return names;
    };
    const Case cases[] = {
        {"bound", false, false, items(0, 16), "item 16"},
        {"quit", true, false, items(0, 6), "item 6"},
        {"priority event", false, true, items(0, 6), "event 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyCoreApplication app;
        std::vector<std::string> log;
        EventLog receiver(&log);
        for (int i = 0; i < 40; ++i) {
            // The index is captured by value since the callables run after this loop has moved on.
            app.postEvent([&, i] {
                log.push_back("item " + std::to_string(i));
                // Item 5 is the sixth to run, so a pass that ends right after it has logged six
                // entries.
                if (i == 5 && c.quits) {
                    app.quit();
                }
                if (i == 5 && c.queuesEvent) {
                    app.sendPostedEvent(&receiver, new RyEvent(100), 1);
                }
            });
        }
        // Zero means work is left and the loop must not sleep: at least 24 of the 40 items are
        // still queued.
        EXPECT_EQ(app.processEvents(false), 0);
        EXPECT_EQ(log, c.firstPass);
        (void)app.processEvents(false);
        // Guards the index below. The first pass's size is the position of the second pass's first
        // entry, for example log[16] is "item 16" in the bound case.
        ASSERT_GT(log.size(), c.firstPass.size());
        EXPECT_EQ(log[c.firstPass.size()], c.secondPassStart);
        // Draining is checked just for the loops that have not quit: 40 items, plus one entry for
        // the event where item 5 queued it.
        if (!c.quits) {
            runPasses(app);
            EXPECT_EQ(log.size(), c.queuesEvent ? 41u : 40u);
        }
    }
}

TEST(RyCoreApplicationLoopTest, RefusalNamesTheLaneAsPassed)
{
    // The message must show the number the caller gave, even for values such as 7 and -1, and not
    // a lane the loop may have put in its place. A new application for each value starts with a
    // fresh refusal count and report.
    for (const int lane : {7, -1}) {
        SCOPED_TRACE(lane);
        CapturedLogLines log("ry.core.runtime.rycoreapplication");
        RyCoreApplication app;
        // With this configuration a single queued post fills the pool, so the second post is the
        // one refused.
        app.fiberPool().setConfig(RyFiberPool::Config{1, 1, 0, 64 * 1024});
        ASSERT_TRUE(app.tryPostOnLane([] {}, 2, true));
        EXPECT_FALSE(app.tryPostOnLane([] {}, lane, true));
        EXPECT_TRUE(log.onlyLineContains("RyFiberPool saturated; rejecting posted event on lane=" +
                                         std::to_string(lane)));
        EXPECT_EQ(app.fiberPool().stats().rejected, 1u);
    }
}

// The refusals a line stands for: 1 for the bare text, n for a line ending in
// " (n refused since the last report)".
std::uint64_t refusalsOfLine(const std::string& line)
{
    // The tail is matched without its opening bracket and number, since the number differs from
    // line to line.
    const std::string tail = " refused since the last report)";
    const std::size_t end = line.rfind(tail);
    if (end == std::string::npos) {
        return 1;
    }
    const std::size_t open = line.rfind('(', end);
    // Searching backwards from the tail finds the bracket that opens the count: "lane=2 (4999
    // refused since the last report)" yields 4999. Without a bracket the result is 0, which makes
    // the caller's total fall short instead of hiding the odd line.
    return open == std::string::npos ? 0 : std::stoull(line.substr(open + 1, end - open - 1));
}

TEST(RyCoreApplicationLoopTest, RefusalLinesComeAtMostOnceASecondWithTheCount)
{
    CapturedLogLines log("RyFiberPool saturated; rejecting posted event on lane=");
    RyCoreApplication app;
    app.fiberPool().setConfig(RyFiberPool::Config{1, 1, 0, 64 * 1024});
    // This post is never run during the loop below, so it holds the pool full and each later post
    // is refused.
    ASSERT_TRUE(app.tryPostOnLane([] {}, 2, true));
    constexpr int kRefused = 5000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefused; ++i) {
        ASSERT_FALSE(app.tryPostOnLane([] {}, 2, true));
    }
    // Truncated to whole seconds. The first refusal is reported at once, so the limit is one more
    // than the seconds passed: one line within the first second, at most three after 2.4 seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(app.fiberPool().stats().rejected, static_cast<std::uint64_t>(kRefused)) << "a refusal went uncounted";
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty()) << "the first refusal was not logged at once";
    // Drops whatever the logger puts in front of the message; the comparison then covers the rest
    // of the line including its newline, which rules out a count on the first report.
    EXPECT_EQ(lines.front().substr(lines.front().find("RyFiberPool")),
              "RyFiberPool saturated; rejecting posted event on lane=2\n")
        << "the first line must be the plain text";
    EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds.count()) + 1) << "more than one line a second";
    // Once a second has passed, the next pass owes the rest of the count.
    std::this_thread::sleep_for(1100ms);
    (void)app.processEvents(false);
    // Read again because the pass above should have added a line. If the whole burst fitted into
    // one second, the plain line stands for 1 and the later one for 4999, together 5000.
    lines = log.lines();
    std::uint64_t told = 0;
    for (const std::string& line : lines) {
        told += refusalsOfLine(line);
    }
    EXPECT_EQ(told, static_cast<std::uint64_t>(kRefused)) << "the lines do not add up to the refusals";
    EXPECT_NE(lines.back().find("lane=2 ("), std::string::npos) << lines.back();
    runPasses(app);
}

TEST(RyCoreApplicationLoopTest, IdleAndTimerWaits)
{
    RyCoreApplication app;
    // With no work and no timer there is nothing to wait for but a wake, hence -1.
    EXPECT_EQ(app.processEvents(false), -1);
    app.addTimer([] {}, 250, false, 2);
    const int wait = app.processEvents(false);
    // A range, because part of the interval may have passed between adding the timer and asking
    // for the wait.
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 250);
}

TEST(RyCoreApplicationLoopTest, WaitEndsOnWakeAndSeveralWakesCountOnce)
{
    RyCoreApplication app;
    // A zero wait must return even though nobody has called wakeUp yet.
    app.waitForWork(0);
    app.wakeUp();
    app.wakeUp();
    app.wakeUp();
    app.waitForWork(-1);  // consumes the three wakes at once
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        // Set before the wake, so a wait that ends because of this wake finds it true.
        woken = true;
        app.wakeUp();
    });
    // If the three earlier wakes were counted one by one, this wait would return at once, before
    // the other thread has set the flag.
    app.waitForWork(-1);
    EXPECT_TRUE(woken.load()) << "the second wait ended on a wake already consumed";
    waker.join();
}

TEST(RyCoreApplicationLoopTest, RepeatingTimerNeverOverlapsItsCallback)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        RyCoreApplication* app = RyCoreApplication::instance();
        // The callback needs its own timer id, which exists only once addTimer has returned, so it
        // reads the id through shared storage. The id, the application pointer and done are
        // captured by value because the callback outlives this set-up function.
        auto id = std::make_shared<int>(-1);
        *id = app->addTimer(
            [&runs, app, id, done] {
                const std::int64_t start = ry::plat::steadyNanoseconds();
                // Gives each run a measurable length; an overlap of callbacks that return
                // immediately could go unseen.
                std::this_thread::sleep_for(3ms);
                runs.emplace_back(start, ry::plat::steadyNanoseconds());
                // Removes the timer from within its own fifth run and then lets the loop end, so
                // exactly five runs are recorded.
                if (runs.size() == 5) {
                    app->removeTimer(*id);
                    done();
                }
            },
            1000, false, 2);
    });
    ASSERT_EQ(runs.size(), 5u) << "the repeating timer did not fire five times";
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i].first, runs[i - 1].second) << "a callback started before the previous returned";
    }
}

TEST(RyCoreApplicationLoopTest, TimerRemovedWhileQueuedNeverRunsAndIsFreedLater)
{
    RyCoreApplication app;
    bool ran = false;
    // The zero interval makes the timer due immediately, so the processTimers call that follows
    // queues its run without executing it.
    const int id = app.addTimer([&] { ran = true; }, 0, false, 2);
    (void)app.processTimers();
    app.removeTimer(id);
    // The queued run still refers to the timer's record, so removal parks the record instead of
    // freeing it.
    EXPECT_EQ(app.TEST_parkedTimerCount(), 1u);
    // The queued item is still dispatched, hence true, but it must skip the callback. The
    // processTimers call after it is the one that frees the parked record.
    EXPECT_TRUE(app.runFiberWork());
    (void)app.processTimers();
    EXPECT_FALSE(ran);
    EXPECT_EQ(app.TEST_parkedTimerCount(), 0u) << "the parked record was never freed";
    EXPECT_EQ(app.TEST_timerTableSize(), 0u);
}

TEST(RyCoreApplicationLoopTest, SingleShotRemovedAfterItBecameDueStillRuns)
{
    RyCoreApplication app;
    bool ran = false;
    // Unlike the repeating timer in the test above, a single-shot timer counts as delivered once
    // its run is queued, and removing it after that has no effect.
    const int id = app.addTimer([&] { ran = true; }, 0, true, 2);
    (void)app.processTimers();
    app.removeTimer(id);
    runPasses(app);
    EXPECT_TRUE(ran);
}

TEST(RyCoreApplicationLoopTest, TimerRemovedDuringItsCallbackFinishesAndStops)
{
    struct Case {
        const char* name;
        bool fromOtherThread;
    };
    for (const Case c : {Case{"from inside the callback", false}, Case{"from another thread", true}}) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        std::string finishedWith;
        ry::test::runInLoop([&] {
            RyCoreApplication* app = RyCoreApplication::instance();
            auto id = std::make_shared<int>(-1);
            // Owned by the callable after the set-up function's end; reading it after removeTimer
            // shows that the running callable was not destroyed under itself.
            auto state = std::make_shared<std::string>("kept alive by the callable");
            *id = app->addTimer(
                [&, app, id, state] {
                    calls += 1;
                    if (c.fromOtherThread) {
                        // The callback blocks in join until removeTimer returns, so removeTimer
                        // must not wait for the running callback; that would be a deadlock.
                        std::thread remover([app, id] { app->removeTimer(*id); });
                        remover.join();
                    } else {
                        app->removeTimer(*id);
                    }
                    finishedWith = *state;  // the callable must still be alive here
                },
                0, false, 2);
            // Park long enough for several passes: the removed timer must not fire again.
            for (int i = 0; i < 20; ++i) {
                // Every round uses its own wait id. The resuming event is posted before the fiber
                // suspends, because once suspended it could no longer post it, and it can run only
                // when this fiber gives up the thread.
                const int waitId = 7000 + i;
                app->postEvent([waitId] { RyCoreApplication::resumeWaitingFiber(waitId, 2); });
                RyCoreApplication::suspendCurrentFiber(waitId);
            }
        });
        // A repeating timer with interval zero would be due again in the passes above, so a second
        // call would show here.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(finishedWith, "kept alive by the callable");
    }
}

// A due timer that meets a pool full of parked work is kept by the loop: no
// refusal, no line, no pass spinning on it, and it fires once a fiber is free.
TEST(RyCoreApplicationLoopTest, DueTimerMetBySaturatedPoolFiresLater)
{
    RyCoreApplication app;
    app.fiberPool().setConfig(RyFiberPool::Config{1, 1, 0, 64 * 1024});
    bool parked = false;
    ASSERT_TRUE(app.tryPostOnLane(
        [&] {
            parked = true;
            // Keeps the pool's only fiber occupied until wait id 99 is resumed below.
            RyCoreApplication::suspendCurrentFiber(99);
        },
        2, false));
    ASSERT_TRUE(app.runFiberWork());
    ASSERT_TRUE(parked);
    CapturedLogLines log("ry.core.runtime.rycoreapplication");
    bool fired = false;
    app.addTimer([&] { fired = true; }, 0, true, 2);
    // The answer must be -1 although a timer is due: with 0 the loop would run pass after pass
    // without any fiber to take the work.
    EXPECT_EQ(app.processEvents(false), -1) << "nothing can run until the parked fiber is woken";
    EXPECT_EQ(app.processEvents(false), -1);
    EXPECT_FALSE(fired);
    EXPECT_EQ(log.count(), 0u) << "a kept timer is no refusal";
    EXPECT_EQ(app.TEST_keptDeliveryCount(), 1u);
    EXPECT_EQ(app.fiberPool().stats().rejected, 0u);
    // Lets the parked callable finish, which frees the fiber for the kept timer.
    ASSERT_TRUE(RyCoreApplication::resumeWaitingFiber(99));
    runPasses(app);
    EXPECT_TRUE(fired) << "the due timer never fired once the pool had room";
    EXPECT_EQ(app.TEST_keptDeliveryCount(), 0u);
}

// More due timers than the pool admits: each is kept once (a repeating one
// is not posted again while it waits), none is refused or logged, and every
// one fires once room comes.
TEST(RyCoreApplicationLoopTest, TimerBurstBeyondThePoolIsKeptOncePerTimerAndAllFire)
{
    CapturedLogLines log("ry.core.runtime.rycoreapplication");
    RyCoreApplication app;
    // The pool admits four posts in this configuration, so of 60 due timers 56 have to be kept by
    // the loop.
    app.fiberPool().setConfig(RyFiberPool::Config{4, 4, 0, 64 * 1024});
    constexpr int kTimers = 60;
    std::vector<int> fires(kTimers, 0);
    std::vector<int> ids;
    for (int i = 0; i < kTimers; ++i) {
        // Even ones single-shot, odd ones repeating.
        ids.push_back(app.addTimer([&fires, i] { fires[static_cast<std::size_t>(i)] += 1; }, 0, i % 2 == 0, 2));
    }
    (void)app.processTimers();
    EXPECT_EQ(app.TEST_keptDeliveryCount(), static_cast<std::size_t>(kTimers - 4));
    (void)app.processTimers();
    (void)app.processTimers();
    EXPECT_EQ(app.TEST_keptDeliveryCount(), static_cast<std::size_t>(kTimers - 4))
        << "a waiting timer was posted again";
    // Stops as soon as no timer is left with zero fires. The bound of 20 * 60 = 1200 passes turns
    // a lost timer into a failure instead of an endless loop.
    for (int pass = 0; pass < 20 * kTimers; ++pass) {
        (void)app.processEvents(false);
        if (std::count(fires.begin(), fires.end(), 0) == 0) {
            break;
        }
    }
    for (int i = 0; i < kTimers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(fires[static_cast<std::size_t>(i)], 1) << "a kept timer never fired";
        // A single-shot timer must fire exactly once even if it had to wait; a repeating one may
        // have fired several times by now.
        if (i % 2 == 0) {
            EXPECT_EQ(fires[static_cast<std::size_t>(i)], 1);
        }
    }
    // The repeating timers have interval zero and would keep coming due, so they must go before
    // the loop can run dry.
    for (int i = 1; i < kTimers; i += 2) {
        app.removeTimer(ids[static_cast<std::size_t>(i)]);
    }
    runPasses(app);
    EXPECT_EQ(log.count(), 0u) << "kept timers were logged as refusals";
    EXPECT_EQ(app.fiberPool().stats().rejected, 0u);
    EXPECT_EQ(app.TEST_keptDeliveryCount(), 0u);
}

// Deliveries handed over from other threads while the pool is full are kept
// in order and all run once it has room; a plain post in the same state is
// still refused and counted.
TEST(RyCoreApplicationLoopTest, DeliveriesKeptByAFullPoolRunInOrderOncePlainPostsAreRefused)
{
    CapturedLogLines log("RyFiberPool saturated; rejecting posted event on lane=");
    RyCoreApplication app;
    app.fiberPool().setConfig(RyFiberPool::Config{2, 2, 0, 64 * 1024});
    // Each callable is run right after it is posted, so that it parks its fiber before the next
    // one comes; after two rounds both fibers are taken.
    for (const int waitId : {701, 702}) {
        ASSERT_TRUE(app.tryPostOnLane([waitId] { RyCoreApplication::suspendCurrentFiber(waitId); }, 2, false));
        ASSERT_TRUE(app.runFiberWork());
    }
    constexpr int kDeliveries = 300;
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < kDeliveries; ++i) {
            // Accepted even though the pool is full, because postDeliveryOnLane hands the item to
            // the loop to keep. The plain post further down meets the same full pool and is
            // refused.
            EXPECT_TRUE(app.postDeliveryOnLane([&order, i] { order.push_back(i); }, 2, true));
        }
    });
    poster.join();
    EXPECT_EQ(app.TEST_keptDeliveryCount(), static_cast<std::size_t>(kDeliveries));
    EXPECT_FALSE(app.tryPostOnLane([] {}, 2, true)) << "the plain post's admission changed";
    EXPECT_EQ(app.fiberPool().stats().rejected, 1u);
    // The 300 kept deliveries must not count as runnable work while both fibers are parked, or the
    // loop would never go idle.
    EXPECT_EQ(runPasses(app), -1) << "the loop spun on deliveries no fiber can take";
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(RyCoreApplication::resumeWaitingFiber(701));
    ASSERT_TRUE(RyCoreApplication::resumeWaitingFiber(702));
    runPasses(app, 4 * kDeliveries);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kDeliveries)) << "a kept delivery was lost";
    // Each delivery pushed its own index, so position i must hold i: nothing swapped and, with the
    // size checked above, nothing doubled.
    for (int i = 0; i < kDeliveries; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(log.count(), 1u) << "only the plain post is a refusal";
    EXPECT_EQ(app.fiberPool().stats().rejected, 1u);
}

TEST(RyCoreApplicationLoopTest, TimerCaughtBehindParkedFibersFiresOnceOneIsFree)
{
    RyCoreApplication app;
    app.fiberPool().setConfig(RyFiberPool::Config{2, 2, 1, 64 * 1024});
    int fires = 0;
    const int id = app.addTimer([&] { fires += 1; }, 0, false, 2);
    (void)app.processTimers();  // the wrapper is queued on lane 2
    for (const int waitId : {501, 502}) {
        // These callables go to lane 0 and run ahead of the timer's item on lane 2, so they park
        // both fibers while that item is already queued. This differs from a timer that finds the
        // pool full when it comes due.
        app.postCallable([waitId] { RyCoreApplication::suspendCurrentFiber(waitId); });
    }
    EXPECT_EQ(runPasses(app), -1) << "the loop spun on a timer whose wrapper no fiber can take";
    EXPECT_EQ(fires, 0);
    // One free fiber is enough: the timer must run while wait id 502 is still parked.
    ASSERT_TRUE(RyCoreApplication::resumeWaitingFiber(501));
    (void)app.processEvents(false);
    (void)app.processEvents(false);
    (void)app.processEvents(false);
    EXPECT_GE(fires, 1) << "the queued timer never ran after a fiber came free";
    // The first run came from the item queued before the fibers were parked. Further runs show
    // that the timer was armed again afterwards.
    const int before = fires;
    (void)app.processEvents(false);
    (void)app.processEvents(false);
    EXPECT_GT(fires, before) << "the repeating timer stalled after its deferred run";
    app.removeTimer(id);
    // The second parked callable must also be resumed so that its fiber can finish before the
    // application is destroyed.
    ASSERT_TRUE(RyCoreApplication::resumeWaitingFiber(502));
    runPasses(app);
}

// A deletion refused by a full pool would leave its object behind for good:
// deleteLater's post is kept by the loop and every object goes once there is
// room.
TEST(RyCoreApplicationLoopTest, DeferredDeletionsMetByAFullPoolAllHappen)
{
    ry::test::runInLoop([] {
        CapturedLogLines refusals("RyFiberPool saturated");
        RyCoreApplication* app = RyCoreApplication::instance();
        struct Counted : RyObject {
            explicit Counted(int* deleted) : deleted_(deleted) {}
            ~Counted() override { *deleted_ += 1; }
            int* deleted_;
        };
        int deleted = 0;
        constexpr int kObjects = 50;
        {
            // The pool is full for the length of this scope. Within it the deletions can only pile
            // up in the loop, and when it ends they get their fibers.
            ry::test::FullPool full(882000);
            for (int i = 0; i < kObjects; ++i) {
                (new Counted(&deleted))->deleteLater();
            }
            EXPECT_EQ(app->TEST_keptDeliveryCount(), static_cast<std::size_t>(kObjects));
            EXPECT_EQ(deleted, 0);
        }
        // The deletions need further passes, so the fiber running this test has to let the loop go
        // on until the count is reached.
        ry::test::loopUntil([&] { return deleted == kObjects; }, "every deferred deletion");
        EXPECT_EQ(refusals.count(), 0u);
    });
}

TEST(RyCoreApplicationLoopTest, PostedEventCrossesToTheReceiversThread)
{
    RyThread worker("receiver-thread");
    ASSERT_TRUE(worker.start());
    std::promise<std::thread::id> deliveredOn;
    struct Receiver : RyObject {
        std::promise<std::thread::id>* promise = nullptr;
        bool event(RyEvent* event) override
        {
            if (event->type() == 100) {
                // A promise can be set just once, so a second delivery of the event would throw
                // here.
                promise->set_value(std::this_thread::get_id());
                return true;
            }
            return RyObject::event(event);
        }
    };
    Receiver* receiver = nullptr;
    std::promise<void> made;
    // The receiver is made on the worker so that it belongs to that thread; the event posted from
    // the test's thread must then be delivered there.
    worker.post([&] {
        receiver = new Receiver;
        receiver->promise = &deliveredOn;
        made.set_value();
    });
    // Waiting on the future also makes the worker's write to the receiver pointer visible to this
    // thread.
    ASSERT_EQ(made.get_future().wait_for(10s), std::future_status::ready) << "the receiver was never made";
    RyCoreApplication app;
    app.sendPostedEvent(receiver, new RyEvent(100), 0);
    auto delivered = deliveredOn.get_future();
    ASSERT_EQ(delivered.wait_for(10s), std::future_status::ready) << "the event never reached the other thread";
    EXPECT_NE(delivered.get(), std::this_thread::get_id());
    std::promise<void> gone;
    // The object is deleted on the thread it belongs to, after the delivery has been seen, and
    // while the promise it points to still exists.
    worker.post([&] {
        delete receiver;
        gone.set_value();
    });
    ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RyCoreApplicationLoopTest, EventForADeadReceiverIsDeletedUnread)
{
    RyCoreApplication app;
    std::atomic<int> destroyed{0};
    std::vector<std::string> log;
    auto* first = new EventLog(&log);
    app.sendPostedEvent(first, new CountedEvent(&destroyed, 100), 0);
    // The event is still queued at this point, so the loop later meets an entry whose receiver is
    // gone.
    delete first;
    // A new object may take the freed address: it must not get the event.
    auto* second = new EventLog(&log);
    runPasses(app);
    EXPECT_TRUE(log.empty()) << "an event reached an object that was not its receiver";
    // The loop owns the posted event and must free it once, although nobody received it.
    EXPECT_EQ(destroyed.load(), 1);
    delete second;
}

}  // namespace

namespace {

// A post from another thread at the moment the loop decides to sleep must
// wake it. The poster sends the next item as soon as the loop has run the
// previous one, so each post races the loop's last look for work before its
// wait. The loop waits with no time-out: a lost wake-up leaves it asleep,
// and the poster's guard then fails the test and stops the loop.
// Each round is a fiber dispatch and usually a sleep and a wake; the
// sanitizer build makes both several times dearer, so it races a tenth as
// often to stay within a few seconds on two cores.
#if defined(RY_SANITIZE)
constexpr int kWakeRaceRounds = 100000;
#else
constexpr int kWakeRaceRounds = 1000000;
#endif

TEST(RyCoreApplicationWakeTest, PostRacingTheDecisionToSleepAlwaysWakesTheLoop)
{
    constexpr int kRounds = kWakeRaceRounds;
    RyCoreApplication app;
    std::atomic<int> ran{0};
    std::atomic<bool> lost{false};
    std::thread poster([&] {
        for (int i = 0; i < kRounds && !lost.load(); ++i) {
            // The release here pairs with the poster's acquire load of the same counter.
            ASSERT_TRUE(app.tryPostOnLane([&ran] { ran.fetch_add(1, std::memory_order_release); }, 2, false));
            const auto guard = std::chrono::steady_clock::now() + 60s;
            // Item i has run once the counter exceeds i. Only one item is ever under way, so the
            // loop runs out of work after each one and heads for sleep again.
            while (ran.load(std::memory_order_acquire) <= i) {
                if (std::chrono::steady_clock::now() > guard) {
                    lost.store(true);
                    break;
                }
                std::this_thread::yield();
            }
        }
        // Ends the loop after success as well as after a lost wake-up, and must itself wake a
        // sleeping loop.
        app.quit();
    });
    while (app.isRunning()) {
        // Without timers a result other than 0 means there is nothing to do. A post that arrives
        // between this result and the wait below is the case under test.
        if (app.processEvents(false) != 0) {
            app.waitForWork(-1);
        }
    }
    poster.join();
    EXPECT_FALSE(lost.load()) << "a post made while the loop went to sleep never woke it (after " << ran.load()
                              << " items)";
    EXPECT_EQ(ran.load(), kRounds);
}

}  // namespace

namespace {

// Calls through a pointer to the function, not a copy, so the test can change what a deletion does
// after the witnesses have been created. The function must outlive them.
class DeletionWitness : public RyObject {
public:
    explicit DeletionWitness(std::function<void()>* onDeleted) : onDeleted_(onDeleted) {}
    ~DeletionWitness() override { (*onDeleted_)(); }

private:
    std::function<void()>* onDeleted_;
};

}  // namespace

// Between two loops of one thread, deferred deletions have no loop to go to:
// the next application of the thread takes them, and still admits its own
// work. More of them than the test's small pool has fibers.
TEST(RyCoreApplicationLoopTest, DeletionsDeferredBetweenLoopsRunInTheNextLoop)
{
    // Twice the number of fibers the pool can have, so the waiting deletions cannot all get a
    // fiber at once.
    const int count = 2 * ry::test::smallLoopPool().maxFiberCount;
    int deleted = 0;
    std::function<void()> onDeleted = [&deleted] { ++deleted; };
    std::vector<DeletionWitness*> witnesses;
    ry::test::runInLoop([&] {
        for (int i = 0; i < count; ++i) {
            // Created inside a loop but kept past its end, so the objects belong to a thread that
            // has no application when deleteLater is called.
            witnesses.push_back(new DeletionWitness(&onDeleted));
        }
    });
    ASSERT_EQ(witnesses.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);

    for (DeletionWitness* witness : witnesses) {
        witness->deleteLater();
    }
    EXPECT_EQ(deleted, 0);
    // deleteLater must merely store the request; it must not create an application for the thread.
    EXPECT_EQ(RyCoreApplication::instance(), nullptr);

    bool ran = false;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        ran = true;
        // The deletions may all have run before this function got its turn, and then no later one
        // would call done.
        if (deleted == count) {
            done();
            return;
        }
        // Otherwise the hook is replaced so that the last deletion ends the loop. The count goes
        // on from those already done.
        onDeleted = [&deleted, count, done] {
            if (++deleted == count) {
                done();
            }
        };
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(deleted, count);
}
