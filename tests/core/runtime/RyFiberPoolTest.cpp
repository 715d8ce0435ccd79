/*
 * Exercises a fiber pool from the test's own thread, which acts as the main fiber: work is posted
 * to a lane, a call to run work switches into a pooled fiber, and control comes back when the item
 * ends or parks under an id. A wake by that id makes the parked fiber runnable again, and a later
 * run call resumes it. Three atomics shared with the pool show the running fiber and its start
 * time and carry a preemption request. Several tests wake from a second thread, but items run only
 * while the owning thread is inside a run call. Statistics and captured log lines confirm what was
 * admitted, refused, finished, dropped or retired.
 */
#include "core/runtime/RyFiberPool.h"

#include "core/platform/fiber/PreemptTarget.h"

#include "core/platform/fiber/Fiber.h"
#include "core/runtime/RyFiberPoolObserver.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pool driven by hand from the test's main fiber, as the loop pass does.
class RyFiberPoolTest : public ::testing::Test {
protected:
    // Four warm fibers, at most four, and two spillover places. The small numbers let a test fill
    // the pool with a handful of posts.
    void SetUp() override { configure(4, 4, 2); }
    // The pool is declared before the atomics and so is destroyed after them. Shutting down here
    // happens while the places it was given still exist.
    void TearDown() override { pool.shutdown(); }

    void configure(int warm, int max, int spillover)
    {
        pool.setConfig(RyFiberPool::Config{warm, max, spillover, 64 * 1024});
        pool.setMainFiber(ry::plat::threadMainFiber());
        // The pool keeps these three addresses and uses them around the items it runs, so the
        // tests can read them from inside an item or write a preemption state there.
        pool.setPlaces(&currentWorkFiber, &workItemStartNs, &preemptRequested);
    }

    bool post(int lane, std::function<void()> work) { return pool.enqueuePostedEvent(lane, std::move(work)); }

    // Runs items until the pool has nothing dispatchable; the bound turns a
    // pool that keeps answering true into a failure instead of a hang.
    int drain(int bound = 1000)
    {
        int ran = 0;
        while (pool.runNextWorkItem()) {
            if (++ran > bound) {
                ADD_FAILURE() << "the pool kept dispatching: more than " << bound << " items";
                break;
            }
        }
        // The count is of dispatches, not of finished items: an item that parks counts once when
        // it starts and once more for each resumption.
        return ran;
    }

    RyFiberPool pool;
    std::atomic<ry::plat::Fiber*> currentWorkFiber{nullptr};
    std::atomic<std::int64_t> workItemStartNs{0};
    std::atomic<std::uint8_t> preemptRequested{0};
};

TEST_F(RyFiberPoolTest, EmptyPoolRunsNothing)
{
    EXPECT_FALSE(pool.runNextWorkItem());
    EXPECT_FALSE(pool.hasPendingWork());
    const RyFiberPool::Stats stats = pool.stats();
    EXPECT_EQ(stats.completed, 0u);
    EXPECT_EQ(stats.rejected, 0u);
}

TEST_F(RyFiberPoolTest, ConfigIsNormalised)
{
    struct Case {
        const char* name;
        RyFiberPool::Config in;
        RyFiberPool::Config out;
        int capacity;
    };
    // Negative counts become 0, a maximum below the warm count is raised to it, and a stack size
    // of 0 takes the default. Capacity follows the warm count, not the maximum: the second row
    // allows 2 fibers yet has capacity 0.
    const Case cases[] = {
        {"defaults", {}, {500, 500, 16, 0x20000}, 500},
        {"negative warm and spillover", {-3, 2, -1, 4096}, {0, 2, 0, 4096}, 0},
        {"max raised to warm", {10, 4, 1, 0}, {10, 10, 1, 0x20000}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool.setConfig(c.in);
        const RyFiberPool::Config got = pool.config();
        EXPECT_EQ(got.warmFiberCount, c.out.warmFiberCount);
        EXPECT_EQ(got.maxFiberCount, c.out.maxFiberCount);
        EXPECT_EQ(got.spilloverFiberLimit, c.out.spilloverFiberLimit);
        EXPECT_EQ(got.fiberStackSize, c.out.fiberStackSize);
        EXPECT_EQ(pool.capacity(), c.capacity);
    }
}

TEST_F(RyFiberPoolTest, AdmissionLimitsPerLane)
{
    // Four posts use up the capacity of 4, which closes lanes 2 and 3. Lanes 0 and 1 can still
    // take the two spillover places, and they share them: one post on each brings the total to 6,
    // and the next is refused.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(post(2, [] {})) << "lane-2 post " << i;
    }
    EXPECT_FALSE(post(2, [] {})) << "the 5th lane-2 post was admitted past capacity";
    EXPECT_FALSE(post(3, [] {}));
    EXPECT_TRUE(post(0, [] {}));
    EXPECT_TRUE(post(1, [] {}));
    EXPECT_FALSE(post(0, [] {})) << "lane 0 was admitted past capacity plus spillover";
    RyFiberPool::Stats stats = pool.stats();
    // The fifth lane-2 post, the lane-3 post and the second lane-0 post.
    EXPECT_EQ(stats.rejected, 3u);
    EXPECT_EQ(stats.depth[2], 4);
    EXPECT_EQ(stats.depth[0], 1);
    EXPECT_EQ(stats.warmFibers, 4);
    // Six items need no more than four fibers, because each one ends before the next is picked.
    EXPECT_EQ(drain(), 6);
    stats = pool.stats();
    EXPECT_EQ(stats.completed, 6u);
    EXPECT_EQ(stats.peak[2], 4);
    EXPECT_EQ(stats.idleFibers, 4);
}

// Admission counts busy fibers (running or parked) and queued items as they
// change rather than by walking the slots, so every change must reach the
// count: parks, a woken fiber that has not finished yet, finishes, kept
// deliveries moved in, and a busy slot the watchdog retired.
TEST_F(RyFiberPoolTest, SaturatedPoolAdmitsAgainExactlyAsPlacesFree)
{
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    for (int i = 0; i < 4; ++i) {
        // Every item parks under its own id, 900 to 903. After the drain nothing is queued, yet
        // all four fibers are busy and must still count against admission.
        ASSERT_TRUE(post(2, [this, i] { pool.suspendCurrent(900 + i); }));
    }
    EXPECT_EQ(drain(), 4);
    EXPECT_EQ(pool.admissionRoom(2), 0);
    EXPECT_EQ(pool.admissionRoom(0), 2) << "lanes 0 and 1 lost their spillover places";
    // The last argument says whether a refusal goes into the statistics. This one is counted and
    // the next is not, hence the single rejection checked below.
    EXPECT_FALSE(pool.admit(2, [] {}, true)) << "a lane-2 item was admitted into a pool of parked fibers";
    std::function<void()> refused = [] {};
    EXPECT_FALSE(pool.admit(3, std::move(refused), false));
    // The caller must be able to keep a refused item and offer it again, so admission may move
    // from the callable only once it has accepted it.
    EXPECT_TRUE(refused) << "a refused callable was taken from the caller";
    EXPECT_EQ(pool.stats().rejected, 1u) << "an uncounted refusal was counted";

    ASSERT_TRUE(pool.resumeWaiting(900, 2));
    EXPECT_EQ(pool.admissionRoom(2), 0) << "a woken fiber gave up its place before it ended";
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(pool.admissionRoom(2), 1);

    // One place is free and two deliveries are kept. Admission takes the front one and leaves the
    // other in the deque for a later try.
    std::deque<RyFiberPool::Delivery> kept;
    kept.push_back(RyFiberPool::Delivery{[] {}, 2});
    kept.push_back(RyFiberPool::Delivery{[] {}, 2});
    EXPECT_EQ(pool.admitFront(kept), 1);
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(pool.admissionRoom(2), 0);
    EXPECT_EQ(drain(), 1);

    for (int i = 1; i < 4; ++i) {
        ASSERT_TRUE(pool.resumeWaiting(900 + i, 2));
    }
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(pool.admissionRoom(2), 4);

    // The item leaves the state of a carried-out preemption behind. Its slot is then retired
    // instead of being given back, so the busy count has to drop on that path too, or the pool
    // would lose a place with each retirement.
    ASSERT_TRUE(post(2, [this] { preemptRequested = ry::plat::PreemptTarget::kRedirected; }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(pool.admissionRoom(2), 4) << "a retired slot still counts as busy";
    EXPECT_EQ(pool.stats().warmFibers, 4);
}

TEST_F(RyFiberPoolTest, LaneMappingSendsOtherNumbersToLaneThree)
{
    for (const int lane : {7, -1, 3}) {
        SCOPED_TRACE(lane);
        EXPECT_EQ(RyFiberPool::normalizeLane(lane), 3);
    }
    ASSERT_TRUE(post(7, [] {}));
    ASSERT_TRUE(post(-1, [] {}));
    // Both posts land in lane 3's queue, so the mapping is applied on posting and not just in the
    // helper.
    EXPECT_EQ(pool.stats().depth[3], 2);
}

TEST_F(RyFiberPoolTest, CreditsServeLanesEightFourOneAndLaneZeroFirst)
{
    // The test needs 39 items waiting at once, far beyond the fixture's usual capacity of 4.
    configure(60, 60, 2);
    std::vector<int> order;
    for (int lane = 1; lane <= 3; ++lane) {
        // Thirteen is one full round of credits, 8 + 4 + 1. With that many items in each lane,
        // none runs dry during the round and passes its turn to another.
        for (int i = 0; i < 13; ++i) {
            ASSERT_TRUE(post(lane, [&order, lane] { order.push_back(lane); }));
        }
    }
    for (int i = 0; i < 13; ++i) {
        ASSERT_TRUE(pool.runNextWorkItem());
    }
    std::map<int, int> served;
    for (const int lane : order) {
        served[lane] += 1;
    }
    EXPECT_EQ(served[1], 8);
    EXPECT_EQ(served[2], 4);
    EXPECT_EQ(served[3], 1);

    order.clear();
    // Lanes 1 to 3 still hold 26 items at this point, and the new one was posted last. It goes
    // first because lane 0 is served ahead of the credit scheme.
    ASSERT_TRUE(post(0, [&order] { order.push_back(0); }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(order, std::vector<int>{0}) << "lane 0 did not go first";
    drain();
}

TEST_F(RyFiberPoolTest, ParkedFiberIsWokenFromAnotherThread)
{
    std::vector<std::string> trace;
    ASSERT_TRUE(post(2, [&] {
        trace.push_back("before");
        pool.suspendCurrent(41);
        trace.push_back("after");
    }));
    // The call returns as soon as the fiber parks, which is why only the first trace entry exists
    // afterwards.
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(trace, std::vector<std::string>{"before"});
    EXPECT_EQ(pool.stats().waitingFibers, 1);
    EXPECT_FALSE(pool.runNextWorkItem()) << "a parked fiber ran without a wake";

    bool woke = false;
    std::thread waker([&] { woke = pool.resumeWaiting(41, 1); });
    // Joining before the result is read makes the plain bool safe to use and guarantees that the
    // wake is complete before the pool is run again.
    waker.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(pool.resumeWaiting(41, 1)) << "a consumed id was found again";
    EXPECT_FALSE(pool.resumeWaiting(999, 2)) << "an unknown id answered true";
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(trace, (std::vector<std::string>{"before", "after"}));
    // Parking does not finish an item. The start and the resumption together make one completion.
    EXPECT_EQ(pool.stats().completed, 1u);
}

TEST_F(RyFiberPoolTest, WakesFromTheOwningThreadAndOthersRunInTheOrderMade)
{
    // Each wake: the parked id, and whether the owning thread makes it.
    struct Wake {
        int id;
        bool owner;
    };
    struct Case {
        const char* name;
        std::vector<Wake> wakes;
    };
    const std::vector<Case> cases = {
        {"owner, other, owner", {{1, true}, {2, false}, {3, true}}},
        {"other, owner, owner", {{1, false}, {2, true}, {3, true}}},
        {"owner only", {{1, true}, {2, true}, {3, true}}},
        {"other, owner, other", {{2, false}, {3, true}, {1, false}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<int> order;
        // Items park in the same order in which they will be woken, each under its own id.
        for (const Wake& wake : row.wakes) {
            const int id = wake.id;
            ASSERT_TRUE(post(2, [&order, this, id] {
                pool.suspendCurrent(id);
                order.push_back(id);
            }));
        }
        drain();
        ASSERT_EQ(pool.stats().waitingFibers, 3);
        for (const Wake& wake : row.wakes) {
            bool woke = false;
            if (wake.owner) {
                woke = pool.resumeWaiting(wake.id, 2);
            } else {
                std::thread waker([&] { woke = pool.resumeWaiting(wake.id, 2); });
                // The join fixes the order between threads. Without it a wake from the owning
                // thread could overtake this one, and the expected order would mean nothing.
                waker.join();
            }
            ASSERT_TRUE(woke) << "id " << wake.id;
        }
        // Woken fibers must show up in the depth before anything runs, whichever thread woke them.
        // Otherwise the loop could take the lane for empty and leave them waiting.
        EXPECT_EQ(pool.stats().depth[2], 3) << "a woken fiber is missing from its lane's depth";
        EXPECT_TRUE(pool.laneHasDispatchableWork(2));
        drain();
        std::vector<int> expected;
        for (const Wake& wake : row.wakes) {
            expected.push_back(wake.id);
        }
        EXPECT_EQ(order, expected);
        EXPECT_FALSE(pool.hasPendingWork());
    }
}

TEST_F(RyFiberPoolTest, AFiberTheOwningThreadWokeStillWaitsBehindLaneZero)
{
    std::vector<std::string> order;
    ASSERT_TRUE(post(2, [&] {
        pool.suspendCurrent(7);
        order.push_back("woken");
    }));
    drain();
    // The lane-2 fiber is runnable before the lane-0 item is even posted. A wake from the owning
    // thread must not let it skip the usual choice of lane.
    ASSERT_TRUE(pool.resumeWaiting(7, 2));
    ASSERT_TRUE(post(0, [&] { order.push_back("lane 0"); }));
    drain();
    EXPECT_EQ(order, (std::vector<std::string>{"lane 0", "woken"}));
}

TEST_F(RyFiberPoolTest, SecondParkerUnderOneIdIsTheOnlyOneWoken)
{
    std::vector<std::string> trace;
    for (const char* name : {"first", "second"}) {
        ASSERT_TRUE(post(2, [&trace, this, name] {
            pool.suspendCurrent(5);
            trace.push_back(name);
        }));
    }
    drain();
    // The second park replaced the first one's entry for id 5. The first fiber can no longer be
    // reached by id, so it stays parked until the fixture shuts the pool down.
    ASSERT_TRUE(pool.resumeWaiting(5, 2));
    drain();
    EXPECT_EQ(trace, std::vector<std::string>{"second"});
    EXPECT_FALSE(pool.resumeWaiting(5, 2)) << "the overwritten parker can still be found";
}

TEST_F(RyFiberPoolTest, WokenIdsLeaveNoParkedFiberUnfoundWhenTheTableFillsAndGrows)
{
    // Ids 64 apart share a home place in the table, so the probe runs are
    // long; the ids woken first leave their entries between parked ones, and
    // the later parks need room (dropping those entries, then growing).
    configure(48, 48, 0);
    std::vector<int> resumed;
    auto parkUnder = [&](int id) {
        return post(2, [&resumed, this, id] {
            pool.suspendCurrent(id);
            resumed.push_back(id);
        });
    };
    std::vector<int> first;
    std::vector<int> later;
    for (int i = 0; i < 24; ++i) {
        first.push_back(i * 64 + 1);
    }
    for (int i = 0; i < 30; ++i) {
        later.push_back(i * 64 + 2);
    }
    for (const int id : first) {
        ASSERT_TRUE(parkUnder(id));
    }
    drain();
    std::vector<int> expected;
    // Wakes every second id, 12 of the 24, so consumed entries lie between those of fibers that
    // are still parked. A lookup that stopped at a consumed entry would miss the parked ones
    // behind it.
    for (std::size_t i = 0; i < first.size(); i += 2) {
        ASSERT_TRUE(pool.resumeWaiting(first[i], 2)) << "id " << first[i];
        expected.push_back(first[i]);
    }
    drain();
    ASSERT_EQ(resumed, expected);
    for (const int id : later) {
        ASSERT_TRUE(parkUnder(id));
    }
    drain();
    // 12 left from the first group plus 30 new ones.
    ASSERT_EQ(pool.stats().waitingFibers, 42);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Even positions were woken before and must answer false, odd ones must still be found.
        // This catches both a lost entry and a consumed one that came back when the table was
        // rebuilt.
        EXPECT_EQ(pool.resumeWaiting(first[i], 2), i % 2 == 1) << "id " << first[i];
    }
    for (const int id : later) {
        EXPECT_TRUE(pool.resumeWaiting(id, 2)) << "id " << id;
    }
    drain();
    EXPECT_EQ(resumed.size(), first.size() + later.size());
    // The sizes alone would also match if one fiber had run twice and another not at all. Distinct
    // ids rule that out.
    EXPECT_EQ(std::set<int>(resumed.begin(), resumed.end()).size(), resumed.size()) << "a fiber resumed twice";
    EXPECT_EQ(pool.stats().waitingFibers, 0);
    EXPECT_FALSE(pool.resumeWaiting(later.front(), 2)) << "a consumed id was found again";
}

TEST_F(RyFiberPoolTest, OneFiberParksUnderTheSameIdAgainAndAgain)
{
    int rounds = 0;
    ASSERT_TRUE(post(2, [&] {
        for (int i = 0; i < 3; ++i) {
            pool.suspendCurrent(77);
            ++rounds;
        }
    }));
    drain();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(pool.stats().waitingFibers, 1) << "round " << i;
        ASSERT_TRUE(pool.resumeWaiting(77, 2)) << "round " << i;
        // The fiber is already runnable but has not run yet. Were this second wake accepted, it
        // could be kept for the next park under the same id and let that one return without a wake
        // of its own.
        EXPECT_FALSE(pool.resumeWaiting(77, 2)) << "one park answered two wakes, round " << i;
        drain();
        EXPECT_EQ(rounds, i);
    }
    EXPECT_EQ(pool.stats().waitingFibers, 0);
    // Three parks within one item still make a single completion.
    EXPECT_EQ(pool.stats().completed, 1u);
}

TEST_F(RyFiberPoolTest, OneParkAnswersOneWakeWhicheverThreadsMakeThem)
{
    // Two wakes of one park, each from the owning thread or another: the
    // first answers true, the second false, and the fiber runs once.
    struct Case {
        const char* name;
        bool firstOnOwner;
        bool secondOnOwner;
    };
    const std::vector<Case> cases = {
        {"other, then owner", false, true},
        {"other, then other", false, false},
        {"owner, then other", true, false},
        {"owner, then owner", true, true},
    };
    // Wakes the id either directly or from a thread that is joined at once, so that the two wakes
    // of a case are strictly one after the other.
    auto wake = [this](bool onOwner) {
        bool woke = false;
        if (onOwner) {
            woke = pool.resumeWaiting(77, 2);
        } else {
            std::thread waker([&] { woke = pool.resumeWaiting(77, 2); });
            waker.join();
        }
        return woke;
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        int runs = 0;
        ASSERT_TRUE(post(2, [&] {
            pool.suspendCurrent(77);
            ++runs;
        }));
        drain();
        ASSERT_EQ(pool.stats().waitingFibers, 1);
        EXPECT_TRUE(wake(row.firstOnOwner));
        EXPECT_FALSE(wake(row.secondOnOwner)) << "one park answered two wakes";
        // The refused wake must not have queued the fiber a second time.
        EXPECT_EQ(pool.stats().depth[2], 1);
        drain();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(pool.stats().waitingFibers, 0);
        EXPECT_FALSE(pool.hasPendingWork());
    }
}

TEST_F(RyFiberPoolTest, WakeFromAnotherThreadBeforeAnAnnouncedParkIsNotLost)
{
    // The wake is made while the fiber runs, between its announcement and
    // its park: the park must return at once, and a second wake finds no one.
    bool returned = false;
    // Starts as true so that the check below fails if the second wake is never made.
    bool secondWoke = true;
    ASSERT_TRUE(post(2, [&] {
        // The announcement registers the id while the fiber is still running. Without it the wake
        // would find nobody, answer false, and leave the following park waiting.
        pool.announceWait(19);
        bool woke = false;
        std::thread waker([&] { woke = pool.resumeWaiting(19, 2); });
        // Joining inside the fiber makes sure the wake comes before the park and not during it.
        waker.join();
        EXPECT_TRUE(woke) << "a wake of an announced id was refused";
        pool.suspendCurrent(19);
        returned = true;
        std::thread again([&] { secondWoke = pool.resumeWaiting(19, 2); });
        again.join();
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_TRUE(returned) << "the park after an early wake never returned";
    EXPECT_FALSE(secondWoke) << "a consumed announcement answered a second wake";
    drain();
    EXPECT_EQ(pool.stats().waitingFibers, 0);
    EXPECT_FALSE(pool.hasPendingWork());
}

TEST_F(RyFiberPoolTest, WakesRacingOnTheOwningThreadAndAnotherRunEachParkOnce)
{
    // One fiber parks again and again under one id while the owning thread
    // and a second thread both wake it: each park runs once, the fiber is
    // never queued twice, and no park is left unwoken.
    constexpr int kRounds = 20000;
    std::atomic<int> parked{0};
    std::atomic<bool> stop{false};
    int rounds = 0;
    ASSERT_TRUE(post(2, [&] {
        for (int round = 1; round <= kRounds; ++round) {
            // Published just before the park and without an announcement, so a wake can come too
            // early and answer false. That is harmless here, as both threads keep trying until one
            // wake lands.
            parked.store(round, std::memory_order_release);
            pool.suspendCurrent(0x4242);
            rounds = round;
        }
    }));
    std::thread waker([&] {
        while (!stop.load(std::memory_order_acquire)) {
            (void)pool.resumeWaiting(0x4242, 2);
            std::this_thread::yield();
        }
    });
    int spins = 0;
    // The limit of 50 turns per round, a million altogether, turns a lost wake into a failed check
    // instead of an endless loop. The plain counter is safe because the item and this loop run on
    // the same thread.
    while (rounds < kRounds && spins < 50 * kRounds) {
        ++spins;
        // This thread wakes only if a round has begun that has not been completed, and only on
        // even turns, which leaves room for the other thread to win some of the parks.
        if (parked.load(std::memory_order_acquire) > rounds && (spins % 2) == 0) {
            (void)pool.resumeWaiting(0x4242, 2);
        }
        (void)pool.runNextWorkItem();
        ASSERT_LE(pool.stats().waitingFibers, 1);
        ASSERT_LE(pool.stats().depth[2], 2) << "the fiber was queued more than once";
    }
    stop.store(true, std::memory_order_release);
    waker.join();
    EXPECT_EQ(rounds, kRounds) << "a park was never woken, or a wake never made its fiber runnable";
    drain();
    EXPECT_EQ(pool.stats().completed, 1u);
    EXPECT_FALSE(pool.hasPendingWork());
}

TEST_F(RyFiberPoolTest, WakeAnnouncedBeforeTheParkIsNotLost)
{
    bool returned = false;
    ASSERT_TRUE(post(2, [&] {
        pool.announceWait(9);
        EXPECT_TRUE(pool.resumeWaiting(9, 2)) << "a wake of an announced id was refused";
        // Since the wake was already accepted, the park uses it up and returns at once. A single
        // run call therefore takes the item through to its end.
        pool.suspendCurrent(9);  // must not park: the wake came first
        returned = true;
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_TRUE(returned) << "the park after an early wake never returned";
    EXPECT_EQ(pool.stats().waitingFibers, 0);
}

TEST_F(RyFiberPoolTest, ParksRacingWakesFromAnotherThreadAreNeverLost)
{
    // Each round parks under a new id, announced first in odd rounds, while a
    // second thread wakes it: before the park, during it or after it. A wake
    // answered true must leave the fiber runnable (or not parked at all).
    constexpr int kRounds = 20000;
    // The fiber publishes the round it is about to park for, and the waker publishes the last
    // round for which its wake was accepted. Comparing the latter with the finished rounds reveals
    // a lost wake.
    std::atomic<int> requested{0};
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    int done = 0;
    ASSERT_TRUE(post(2, [&] {
        for (int round = 1; round <= kRounds; ++round) {
            if (round % 2 == 1) {
                pool.announceWait(1000 + round);
            }
            requested.store(round, std::memory_order_release);
            pool.suspendCurrent(1000 + round);
            done = round;
        }
    }));
    std::thread waker([&] {
        for (int round = 1; round <= kRounds; ++round) {
            while (!stop.load() && requested.load(std::memory_order_acquire) < round) {
                std::this_thread::yield();
            }
            // In even rounds nothing was announced, so a wake made before the park answers false
            // and has to be repeated. In odd rounds the announcement lets even the early wake
            // succeed.
            while (!stop.load() && !pool.resumeWaiting(1000 + round, 2)) {
                std::this_thread::yield();
            }
            if (stop.load()) {
                return;
            }
            woken.store(round, std::memory_order_release);
        }
    });
    int lost = 0;
    while (done < kRounds && lost == 0) {
        // This must be read before the pool is run. A wake accepted by then has to be visible to
        // the pick below, so an idle pool with 7 accepted and 6 done means round 7 was lost. Read
        // afterwards, a wake arriving just after an empty pick would look lost as well.
        const int answered = woken.load(std::memory_order_acquire);
        if (!pool.runNextWorkItem()) {
            if (answered > done) {
                lost = answered;
            }
            std::this_thread::yield();
        }
    }
    // Frees the waker from its waiting loops if the test ended early on a lost wake. Without this
    // the join would hang.
    stop.store(true);
    waker.join();
    ASSERT_EQ(lost, 0) << "round " << lost << " was woken but its fiber never became runnable";
    drain();
    EXPECT_EQ(done, kRounds);
    EXPECT_EQ(pool.stats().waitingFibers, 0);
    EXPECT_FALSE(pool.hasPendingWork());
}

TEST_F(RyFiberPoolTest, SuspendOutsideAPooledFiberDoesNothing)
{
    // The caller is the main fiber, which the pool does not own. Parking it would leave nobody to
    // run the pool, so the call simply returns.
    pool.suspendCurrent(3);
    EXPECT_EQ(pool.stats().waitingFibers, 0);
    EXPECT_EQ(pool.currentSlot(), nullptr);
}

TEST_F(RyFiberPoolTest, ExceptionsAreLoggedAndTheFiberIsReused)
{
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    // With a single fiber the second item has to run on the one that the first item's exception
    // passed through.
    configure(1, 1, 0);
    struct Case {
        const char* name;
        std::function<void()> task;
        const char* text;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("boom"); },
         "Unhandled exception in fiber callback: boom"},
        {"other exception", [] { throw 42; }, "Unhandled unknown exception in fiber callback"},
    };
    std::set<ry::plat::Fiber*> fibers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check accepts just one captured line, so the previous case's line has to go first.
        log.clear();
        ASSERT_TRUE(post(2, [&fibers, task = c.task] {
            fibers.insert(ry::plat::currentFiber());
            task();
        }));
        ASSERT_TRUE(pool.runNextWorkItem());
        EXPECT_TRUE(log.onlyLineContains(c.text)) << log.count();
    }
    EXPECT_EQ(fibers.size(), 1u) << "a throwing task cost its fiber";
    const RyFiberPool::Stats stats = pool.stats();
    EXPECT_EQ(stats.completed, 2u);
    // The first item takes the fiber fresh and does not count as a reuse, while the second one
    // does.
    EXPECT_EQ(stats.reused, 1u);
}

TEST_F(RyFiberPoolTest, FibersParkedInCatchBlocksKeepTheirOwnExceptions)
{
    std::vector<std::string> seen;
    auto catcher = [&](const char* text, int id) {
        return [&seen, this, text, id] {
            try {
                throw std::runtime_error(text);
            } catch (const std::exception&) {
                // Both fibers are parked inside a catch block at the same time. The C++ runtime
                // tracks caught exceptions by thread, so the pool has to swap that state with the
                // fiber, or the rethrow below could pick up the other fiber's exception.
                pool.suspendCurrent(id);
                try {
                    std::rethrow_exception(std::current_exception());
                } catch (const std::exception& again) {
                    seen.push_back(again.what());
                }
            }
        };
    };
    ASSERT_TRUE(post(2, catcher("a", 1)));
    ASSERT_TRUE(post(2, catcher("b", 2)));
    drain();
    ASSERT_TRUE(pool.resumeWaiting(1, 2));
    ASSERT_TRUE(pool.resumeWaiting(2, 2));
    drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    // The main fiber handled no exception, so none may leak into it from the switches.
    EXPECT_FALSE(std::current_exception());
}

TEST_F(RyFiberPoolTest, AdmittedWorkWaitsForAFreeFiberInsteadOfBeingDropped)
{
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    bool lateRan = false;
    ASSERT_TRUE(post(2, [&] { lateRan = true; }));
    // The lane-0 items are posted later but served first, and each keeps a fiber by parking. The
    // lane-2 item has been admitted and is left with no fiber to run on.
    for (int id = 1; id <= 4; ++id) {
        ASSERT_TRUE(post(0, [this, id] { pool.suspendCurrent(id); }));
    }
    EXPECT_EQ(drain(), 4) << "every lane-0 item should have parked on a warm fiber";
    EXPECT_FALSE(lateRan);
    EXPECT_TRUE(pool.hasPendingWork());
    // Pending and dispatchable differ here: the item is still queued, but running the pool would
    // achieve nothing until a fiber comes free.
    EXPECT_FALSE(pool.hasDispatchableWork()) << "work no fiber can take counted as ready (the loop would spin)";
    EXPECT_FALSE(pool.runNextWorkItem());
    EXPECT_EQ(log.count(), 0u) << "admitted work was dropped while fibers were parked";
    EXPECT_EQ(pool.stats().rejected, 0u);

    // Once fiber 3 resumes and ends, its slot is free for the lane-2 item, which the same drain
    // then runs.
    ASSERT_TRUE(pool.resumeWaiting(3, 0));
    drain();
    EXPECT_TRUE(lateRan) << "the admitted lane-2 item never ran after a fiber came free";
    for (const int id : {1, 2, 4}) {
        ASSERT_TRUE(pool.resumeWaiting(id, 0));
    }
    drain();
    EXPECT_EQ(pool.stats().completed, 5u);
}

TEST_F(RyFiberPoolTest, WorkWithoutAnyPossibleFiberIsDroppedWithAWarning)
{
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    // Without a main fiber there is nothing for a pooled fiber to switch back to, so waiting for a
    // free one would be pointless. This is the case in which dropping admitted work is right.
    pool.setMainFiber(nullptr);
    ASSERT_TRUE(post(2, [] { ADD_FAILURE() << "ran without a fiber"; }));
    // Answers true although nothing ran, because the item was taken off the queue. The drop is
    // counted as a rejection.
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_TRUE(log.onlyLineContains("Dropping queued fiber task because no dispatch slot is available."));
    EXPECT_EQ(pool.stats().rejected, 1u);
    EXPECT_FALSE(pool.runNextWorkItem());
}

TEST_F(RyFiberPoolTest, PreemptedSlotIsRetiredAndReplaced)
{
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    // Slots are compared, not fibers: a new fiber may reuse a freed one's address.
    RyFiberPool::FiberSlot* retired = nullptr;
    ASSERT_TRUE(post(2, [&] {
        retired = pool.currentSlot();
        ASSERT_NE(retired, nullptr);
        EXPECT_EQ(currentWorkFiber.load(), ry::plat::currentFiber());
        EXPECT_NE(workItemStartNs.load(), 0);
        // What the preemption handler leaves behind once it sent the thread away.
        preemptRequested = ry::plat::PreemptTarget::kRedirected;
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_TRUE(log.onlyLineContains("Watchdog preempted a pooled fiber on Windows; retiring the fiber slot."));
    // The request is cleared so that it cannot retire the slot of the next item, and the running
    // fiber is reset because the main fiber is back in control.
    EXPECT_EQ(preemptRequested.load(), 0);
    EXPECT_EQ(currentWorkFiber.load(), nullptr);
    EXPECT_EQ(pool.stats().warmFibers, 4);

    std::set<RyFiberPool::FiberSlot*> later;
    // Eight items, one at a time, are enough to visit all four slots. The set then shows that the
    // retired slot is out of use and that its replacement is in use.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(post(2, [&later, this] { later.insert(pool.currentSlot()); }));
        ASSERT_TRUE(pool.runNextWorkItem());
    }
    EXPECT_EQ(later.count(retired), 0u) << "the retired slot ran again";
    EXPECT_EQ(later.size(), 4u);
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(RyFiberPoolTest, RequestThatWasNotCarriedOutRetiresNothing)
{
    // Asked but never redirected (refused, still in flight, or overtaken by
    // the item's end): the request is cleared and the fiber serves on, also
    // for an item that parked.
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    RyFiberPool::FiberSlot* first = nullptr;
    ASSERT_TRUE(post(2, [&] {
        first = pool.currentSlot();
        preemptRequested = ry::plat::PreemptTarget::kRequested;
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(preemptRequested.load(), 0);
    bool resumed = false;
    ASSERT_TRUE(post(2, [&] {
        // Here the item leaves its fiber by parking instead of ending. The request must be cleared
        // on that way out as well, or it would still stand when other work runs.
        preemptRequested = ry::plat::PreemptTarget::kRequested;
        pool.suspendCurrent(0x77);
        resumed = true;
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(preemptRequested.load(), 0);
    ASSERT_TRUE(pool.resumeWaiting(0x77, 2));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_TRUE(resumed);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(pool.stats().warmFibers, 4);
    std::set<RyFiberPool::FiberSlot*> later;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(post(2, [&later, this] { later.insert(pool.currentSlot()); }));
        ASSERT_TRUE(pool.runNextWorkItem());
    }
    // Eight items go round all four slots, so a slot that is still in service has to turn up among
    // them.
    EXPECT_EQ(later.count(first), 1u) << "a fiber that was never redirected was retired";
}

// Runs of items (runNextWorkItems): a posted item picked right after one
// that finished runs on the fiber it gave back. The picks, their order and
// the counts must be those of one item at a time, whatever the run length:
// lane credits, lane-0 work posted by an item and by a finished item's
// callable as it is destroyed, an item that parks and is woken (from the
// owning thread) while its lane still has posted work behind it.
TEST_F(RyFiberPoolTest, RunsOfItemsPickAndCountAsOneItemAtATime)
{
    struct Run {
        std::vector<std::string> order;
        std::vector<int> counts;
    };
    // Plays the same fixed set of items with a given run length and records the order of execution
    // and the size of each run. Length 1 gives the reference that the longer runs are compared
    // with.
    const auto play = [this](int runLength) {
        // A pool of its own each time: lane credits outlive a shutdown.
        RyFiberPool fresh;
        // All 60 items are posted before anything runs, and items post more on the way, so the
        // capacity lies well above that.
        fresh.setConfig(RyFiberPool::Config{80, 80, 2, 64 * 1024});
        fresh.setMainFiber(ry::plat::threadMainFiber());
        fresh.setPlaces(&currentWorkFiber, &workItemStartNs, &preemptRequested);
        const auto post = [&fresh](int lane, std::function<void()> work) {
            return fresh.enqueuePostedEvent(lane, std::move(work));
        };
        Run run;
        std::vector<std::string>& order = run.order;
        for (int i = 0; i < 20; ++i) {
            for (int lane = 1; lane <= 3; ++lane) {
                const std::string name = "L" + std::to_string(lane) + "." + std::to_string(i);
                std::function<void()> work = [&order, name] { order.push_back(name); };
                if (name == "L2.3") {
                    // Lane-0 work posted in the middle of a run has to be the next pick, even
                    // though the run could carry on with the lane it is serving.
                    work = [&post, &order, name] {
                        order.push_back(name);
                        EXPECT_TRUE(post(0, [&order] { order.push_back("posted on lane 0"); }));
                    };
                } else if (name == "L1.4") {
                    work = [&fresh, &order, name] {
                        order.push_back(name);
                        fresh.suspendCurrent(0x4e);
                        order.push_back(name + " resumed");
                    };
                } else if (name == "L2.1") {
                    // The expectation holds only if L1.4 has parked before L2.1 runs, so it also
                    // pins down the order in which the lanes are served.
                    work = [&fresh, &order, name] {
                        order.push_back(name);
                        EXPECT_TRUE(fresh.resumeWaiting(0x4e, 1));
                    };
                } else if (name == "L1.7") {
                    // Its callable, destroyed once the item has ended, posts.
                    std::shared_ptr<int> hook(new int(0), [&post, &order](int* value) {
                        delete value;
                        EXPECT_TRUE(post(0, [&order] { order.push_back("posted as L1.7 went"); }));
                    });
                    work = [&order, name, hook] { order.push_back(name); };
                }
                EXPECT_TRUE(post(lane, std::move(work)));
            }
        }
        for (int ran = 0; (ran = fresh.runNextWorkItems(runLength)) != 0;) {
            EXPECT_LE(ran, runLength);
            run.counts.push_back(ran);
            if (run.counts.size() > 100) {
                ADD_FAILURE() << "the pool kept dispatching";
                break;
            }
        }
        EXPECT_FALSE(fresh.hasPendingWork());
        EXPECT_EQ(fresh.stats().waitingFibers, 0);
        return run;
    };
    const Run single = play(1);
    // 60 posted, two posted on the way, one resumption.
    ASSERT_EQ(single.order.size(), 63u);
    EXPECT_EQ(single.counts, std::vector<int>(63, 1));
    for (const int runLength : {2, 5, 16, 64}) {
        SCOPED_TRACE(runLength);
        const Run run = play(runLength);
        EXPECT_EQ(run.order, single.order);
        EXPECT_EQ(std::accumulate(run.counts.begin(), run.counts.end(), 0), 63);
        // Equal order would also come from a pool that ignored the run length. Fewer runs for the
        // same 63 dispatches prove that items were really chained.
        EXPECT_LT(run.counts.size(), single.counts.size()) << "no item ran after another on its fiber";
    }
}

// A run goes back to the main fiber, counting what it ran, at the first
// item after which a pick from there could differ or must be seen there.
TEST_F(RyFiberPoolTest, ARunEndsWhereTheMainFiberMustLook)
{
    CapturedLogLines log("ry.core.runtime.ryfiberpool");
    struct Counting : RyFiberPoolObserver {
        int started = 0;
        int finished = 0;
        void onWorkItemStarted(int, bool) override { ++started; }
        void onWorkItemFinished(int, bool, std::int64_t) override { ++finished; }
    };
    Counting observer;
    bool goOn = true;
    // The guard gets the flag's address back as an untyped pointer and is asked whether the run
    // may go on.
    const auto guard = [](void* flag) { return *static_cast<bool*>(flag); };
    struct Case {
        const char* name;
        // Done by the third of six items; `then` after the first run.
        std::function<void()> third;
        int firstRun;
        std::function<void()> then;
    };
    // Six items are posted and up to 16 allowed, so an undisturbed run covers all six. In the
    // other cases the third item changes something and the run must stop right after it, with a
    // count of 3.
    const Case cases[] = {
        {"nothing", [] {}, 6, [] {}},
        {"the guard says no", [&] { goOn = false; }, 3, [&] { goOn = true; }},
        {"an item parks", [this] { pool.suspendCurrent(0x51); }, 3,
         [this] { EXPECT_TRUE(pool.resumeWaiting(0x51, 2)); }},
        {"an observer is set", [&] { pool.setObserver(&observer); }, 3, [] {}},
        {"a watchdog request not carried out", [this] { preemptRequested = ry::plat::PreemptTarget::kRequested; }, 3,
         [this] { EXPECT_EQ(preemptRequested.load(), 0); }},
        {"a redirect", [this] { preemptRequested = ry::plat::PreemptTarget::kRedirected; }, 3,
         [&] {
             EXPECT_TRUE(log.onlyLineContains("retiring the fiber slot"));
             EXPECT_EQ(pool.stats().warmFibers, 8);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(8, 8, 2);
        log.clear();
        goOn = true;
        observer = Counting{};
        pool.setBatchGuard(guard, &goOn);
        std::vector<std::int64_t> stamps;
        std::vector<RyFiberPool::FiberSlot*> slots;
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(post(2, [&, i] {
                // Recorded from inside the item, because the start time, the slot and the running
                // fiber must be right for each item of a run and not just for its first.
                stamps.push_back(workItemStartNs.load());
                slots.push_back(pool.currentSlot());
                EXPECT_EQ(currentWorkFiber.load(), ry::plat::currentFiber());
                if (i == 2) {
                    c.third();
                }
            }));
        }
        EXPECT_EQ(pool.runNextWorkItems(16), c.firstRun);
        c.then();
        int rest = 0;
        for (int ran = 0; (ran = pool.runNextWorkItems(16)) != 0;) {
            rest += ran;
        }
        // The parked item is dispatched twice, so that case adds up to 7: three in the first run,
        // then the other three items and the resumption.
        const int resumed = std::string(c.name) == "an item parks" ? 1 : 0;
        EXPECT_EQ(c.firstRun + rest, 6 + resumed);
        ASSERT_EQ(stamps.size(), 6u);
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            EXPECT_NE(stamps[i], 0) << "item " << i << " was not stamped";
            if (i > 0) {
                // Strictly greater, so items sharing a fiber need a stamp of their own. With an
                // inherited one, a late item would be charged with the time of those before it.
                EXPECT_GT(stamps[i], stamps[i - 1]) << "item " << i << " has its predecessor's stamp";
            }
        }
        EXPECT_EQ(slots[1], slots[0]) << "the second item did not run on the first one's fiber";
        if (std::string(c.name) == "an observer is set") {
            // The third item sets the observer while it is running, so only items 4 to 6 are
            // reported. Its own finish must not appear without a matching start.
            EXPECT_EQ(observer.started, 3);
            EXPECT_EQ(observer.finished, 3);
        }
        EXPECT_EQ(currentWorkFiber.load(), nullptr);
        EXPECT_EQ(workItemStartNs.load(), 0);
        // The observer and the flag are locals of this test while the pool belongs to the fixture,
        // so both are detached before they go out of scope.
        pool.setObserver(nullptr);
        pool.setBatchGuard(nullptr, nullptr);
        // Ends the case with an empty pool, so the next one is configured and warmed afresh.
        pool.shutdown();
    }
}

TEST_F(RyFiberPoolTest, ShutdownDropsQueuedWorkUnrun)
{
    auto counter = std::make_shared<int>(0);
    ASSERT_TRUE(post(2, [counter] { *counter += 1; }));
    pool.shutdown();
    // While queued, the callable held a second reference. A count of 1 shows that it was destroyed
    // and not just skipped, which releases whatever dropped work has captured.
    EXPECT_EQ(counter.use_count(), 1) << "a queued callable survived shutdown";
    EXPECT_EQ(*counter, 0);
    EXPECT_FALSE(pool.isWarmed());
}

}  // namespace
