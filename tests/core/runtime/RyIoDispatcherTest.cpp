/*
 * Checks how a descriptor's readiness becomes a callback, along two routes. watchHandle registers
 * with the process-wide WaitService, whose wait thread gives the delivery to a poster, or runs it
 * inline when the poster is empty; watchOnLoop keeps the watch in the loop's own set and delivers
 * on the loop thread. The first tests run deliveries by hand through ManualLoop, so posting,
 * dropping and running are separate steps, while later ones drive a real loop with runInLoop and
 * loopUntil. Showing that nothing more arrives takes a barrier: TEST_settle() for the wait thread,
 * Sentinel rounds for the loop set. An id of 0 means the watch was refused.
 */
#include "core/runtime/RyIoDispatcher.h"

#include "core/base/AtomicThread.h"
#include "core/platform/thread/WaitService.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"
#include "support/wait/ThreadBlocked.h"
#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ry::plat::WaitHandle;
using ry::plat::WaitService;
using ry::test::EventFd;
using ry::test::eventually;
using ry::test::SocketPair;
using ry::test::WaitThreadHold;

// A loop run by hand: the poster queues, runAll() runs what is queued on the
// test thread. `dropFirst` deliveries are destroyed unrun, as a saturated
// fiber pool does.
class ManualLoop {
public:
    // The returned poster captures `this` and runs on the wait thread, hence the lock. Tests
    // declare the dispatcher before the loop, so the loop is destroyed first; a watch holding this
    // poster has to be ended before the test returns.
    RyIoDispatcher::Poster poster()
    {
        return [this](std::function<void()> delivery) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts dropped deliveries too, so posted() can exceed the number of callbacks: one
            // drop followed by one run gives 2.
            ++posted_;
            if (dropFirst > 0) {
                // Locals are destroyed before parameters, so the lock is already released when
                // `delivery` goes. Whatever its destruction sets off can post again without
                // meeting a held mutex_.
                --dropFirst;
                return;  // `delivery` is destroyed here, unrun
            }
            queue_.push_back(std::move(delivery));
        };
    }
    std::size_t queued() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    int posted() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }
    // Runs deliveries one at a time until the queue is found empty, including those queued while
    // it runs. The wait thread may post again right after it returns, so callers repeat it inside
    // eventually() or call TEST_settle() first.
    void runAll()
    {
        for (;;) {
            // Declared inside the loop so that one delivery is destroyed before the next is taken.
            // Both the call and the destruction happen outside the lock; a delivery may therefore
            // lead to a new post while it runs.
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    return;
                }
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
    }

    int dropFirst = 0;  // set before any post

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    int posted_ = 0;
};

TEST(RyIoDispatcherTest, WatchLifecycle)
{
    RyIoDispatcher dispatcher;
    EventFd first;
    EventFd second;
    ManualLoop loop;
    auto& service = WaitService::instance();
    // The service is shared by the whole process, so its count is compared with this starting
    // value and not with zero.
    const std::size_t before = service.registrationCount();

    EXPECT_EQ(dispatcher.watchHandle(WaitHandle{}, loop.poster(), [] {}), 0u) << "null handle";
    EXPECT_EQ(dispatcher.watchHandle(WaitHandle::consumableEvent(first.fd), loop.poster(), {}), 0u)
        << "empty callback";
    // The exact ids 1 and 2 show that the two refusals above used up no number, and the count of
    // before + 2 that they left nothing registered.
    EXPECT_EQ(dispatcher.watchHandle(WaitHandle::consumableEvent(first.fd), loop.poster(), [] {}), 1u);
    EXPECT_EQ(dispatcher.watchHandle(WaitHandle::consumableEvent(second.fd), loop.poster(), [] {}), 2u);
    EXPECT_EQ(dispatcher.watchCount(), 2u);
    EXPECT_EQ(service.registrationCount(), before + 2);

    // Neither 0 nor 77 was handed out, and ending an unknown id must leave the two real watches
    // alone.
    dispatcher.unwatchHandle(0);
    dispatcher.unwatchHandle(77);
    EXPECT_EQ(dispatcher.watchCount(), 2u);
    dispatcher.unwatchHandle(1);
    EXPECT_EQ(dispatcher.watchCount(), 1u);

    // Watch 2 is still active here, so stop() has to end it itself: the service count falls back
    // to `before` without a second unwatchHandle.
    dispatcher.stop();
    EXPECT_TRUE(dispatcher.isStopping());
    EXPECT_EQ(dispatcher.watchCount(), 0u);
    EXPECT_EQ(service.registrationCount(), before);
    EXPECT_EQ(dispatcher.watchHandle(WaitHandle::consumableEvent(first.fd), loop.poster(), [] {}), 0u);
    EXPECT_EQ(service.registrationCount(), before) << "a watch refused after stop stayed registered";
    // A repeated stop() must be harmless.
    dispatcher.stop();
}

TEST(RyIoDispatcherTest, RefusedRegistrationIsLoggedAndAnswersZero)
{
    // Opened before the watch is attempted, so that the line logged during the refusal is
    // captured.
    CapturedLogLines log("ry.core.runtime.ryiodispatcher");
    RyIoDispatcher dispatcher;
    ManualLoop loop;
    // A descriptor number nobody holds: the system refuses to wait on it.
    EXPECT_EQ(dispatcher.watchHandle(WaitHandle::consumableEvent(1 << 20), loop.poster(), [] {}), 0u);
    EXPECT_TRUE(log.onlyLineContains("[RyIoDispatcher] RegisterWaitForSingleObject failed"));
    const auto lines = log.lines();
    // ASSERT, because front() on an empty list would be undefined behaviour.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("[ERROR]"), std::string::npos) << lines.front();
}

// Trace: three sets give one post and calls = 1; the set made inside that callback gives one more,
// calls = 2; the second callback sets nothing, so the count stops there.
TEST(RyIoDispatcherTest, ConsumableEventSetThreeTimesGivesOneCallbackAndASetDuringItOneMore)
{
    RyIoDispatcher dispatcher;
    EventFd event;
    ManualLoop loop;
    int calls = 0;
    WaitThreadHold hold;
    const std::uint64_t id = dispatcher.watchHandle(WaitHandle::consumableEvent(event.fd), loop.poster(), [&] {
        if (++calls == 1) {
            event.set();
            // The wait thread has now seen that set while this delivery runs.
            EXPECT_TRUE(WaitService::instance().TEST_settle());
        }
    });
    ASSERT_NE(id, 0u);
    // The wait thread is held until release(), so it meets the three sets together and not one by
    // one as they are made.
    ASSERT_TRUE(hold.hold());
    event.set();
    event.set();
    event.set();
    hold.release();
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    EXPECT_EQ(loop.posted(), 1) << "three sets before the loop ran asked for more than one delivery";
    loop.runAll();
    // The follow-up delivery is posted from the wait thread, possibly after the first runAll() has
    // found the queue empty. Settling first puts it in the queue before the second runAll(), and
    // would also bring out a third callback if one were coming.
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    loop.runAll();
    EXPECT_EQ(calls, 2) << "a set during the delivery must give exactly one more callback";
    dispatcher.unwatchHandle(id);
}

// With "abc" written and one byte read per callback, two bytes are left after the first call, one
// after the second and none after the third, so exactly three deliveries are due.
TEST(RyIoDispatcherTest, PartlyReadReadinessIsDeliveredAgain)
{
    RyIoDispatcher dispatcher;
    SocketPair pair;
    ManualLoop loop;
    int calls = 0;
    const std::uint64_t id = dispatcher.watchHandle(WaitHandle::levelReadiness(pair.ends[0]), loop.poster(), [&] {
        ++calls;
        pair.readOne();  // one byte per delivery, the rest stays unread
    });
    ASSERT_NE(id, 0u);
    ASSERT_EQ(::write(pair.ends[1], "abc", 3), 3);
    // Polled, because after a delivery the wait thread has to notice the remaining bytes and post
    // again before there is anything to run.
    ASSERT_TRUE(eventually(
        [&] {
            loop.runAll();
            return calls == 3;
        },
        "one delivery per byte left unread"));
    // Gives a wrong fourth delivery the chance to be posted and run before the count is checked.
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    loop.runAll();
    EXPECT_EQ(calls, 3) << "an empty socket was delivered again";
    dispatcher.unwatchHandle(id);
}

TEST(RyIoDispatcherTest, InterestChangedWhileWatchedAppliesAtOnceOrAtTheRearm)
{
    RyIoDispatcher dispatcher;
    SocketPair pair;
    ManualLoop loop;
    int calls = 0;
    // Declared ahead of the watch because the callback captures it by reference. The callback runs
    // inside runAll() on this thread, after the assignment, so it sees the real id.
    std::uint64_t id = 0;
    // Every delivery empties the interest, as a watcher does once it has
    // taken note of the readiness and will read later.
    id = dispatcher.watchHandle(WaitHandle::levelReadiness(pair.ends[0]), loop.poster(), [&] {
        ++calls;
        EXPECT_TRUE(dispatcher.setInterest(id, 0));
    });
    ASSERT_NE(id, 0u);
    // One delivery can lead to another: settling lets the wait thread post, running the queue may
    // re-arm the watch, and a re-armed watch reports at the next settle. Three turns leave room
    // for such a chain to show itself.
    const auto settled = [&] {
        for (int turn = 0; turn < 3; ++turn) {
            if (!WaitService::instance().TEST_settle()) {
                return false;
            }
            loop.runAll();
        }
        return true;
    };

    // Inside a delivery the change waits for the re-arm: the data left
    // unread brings no further delivery.
    ASSERT_EQ(::write(pair.ends[1], "abc", 3), 3);
    ASSERT_TRUE(eventually(
        [&] {
            loop.runAll();
            return calls >= 1;
        },
        "the first delivery"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(calls, 1) << "a watch whose interest emptied during its delivery was re-armed";

    // Outside a delivery the change applies at once, so the unread data
    // reports: exactly once, since that delivery empties the interest again.
    EXPECT_TRUE(dispatcher.setInterest(id, ry::plat::kWaitReadable));
    ASSERT_TRUE(eventually(
        [&] {
            loop.runAll();
            return calls >= 2;
        },
        "a delivery after the interest came back"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(calls, 2);

    dispatcher.unwatchHandle(id);
    // An id that has been ended is answered with false, as is a consumable event below, which has
    // no interest to change.
    EXPECT_FALSE(dispatcher.setInterest(id, ry::plat::kWaitReadable));
    EventFd event;
    const std::uint64_t consumable = dispatcher.watchHandle(WaitHandle::consumableEvent(event.fd), nullptr, [] {});
    EXPECT_FALSE(dispatcher.setInterest(consumable, ry::plat::kWaitWritable));
    dispatcher.unwatchHandle(consumable);
}

// The first delivery is destroyed unrun by the poster. The dispatcher must offer the readiness
// again by itself, since the test makes no second set or write until calls has reached 1.
TEST(RyIoDispatcherTest, DroppedDeliveryIsOfferedAgainForBothKinds)
{
    struct Case {
        const char* name;
        bool consumable;
    };
    const Case cases[] = {{"consumable event", true}, {"level readiness", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyIoDispatcher dispatcher;
        EventFd event;
        SocketPair pair;
        ManualLoop loop;
        loop.dropFirst = 1;
        int calls = 0;
        const WaitHandle handle =
            c.consumable ? WaitHandle::consumableEvent(event.fd) : WaitHandle::levelReadiness(pair.ends[0]);
        const std::uint64_t id = dispatcher.watchHandle(handle, loop.poster(), [&] {
            ++calls;
            if (!c.consumable) {
                // Drains the socket so that it falls quiet after one callback. With a byte left
                // unread, level readiness would report again, calls could jump past 1 and the
                // `calls == 1` wait would miss it.
                while (pair.readOne()) {
                }
            }
        });
        ASSERT_NE(id, 0u);
        if (c.consumable) {
            event.set();
        } else {
            ASSERT_EQ(::write(pair.ends[1], "q", 1), 1);
        }
        ASSERT_TRUE(eventually(
            [&] {
                loop.runAll();
                return calls == 1;
            },
            "the readiness of the dropped delivery, without a new set"));
        // At least two posts: the one that was dropped and the one that ran.
        EXPECT_GE(loop.posted(), 2);
        // Later readiness still gets through.
        if (c.consumable) {
            event.set();
        } else {
            ASSERT_EQ(::write(pair.ends[1], "r", 1), 1);
        }
        ASSERT_TRUE(eventually(
            [&] {
                loop.runAll();
                return calls == 2;
            },
            "a delivery of a later set"));
        dispatcher.unwatchHandle(id);
    }
}

// A poster may copy what it is handed: the copies are one delivery, which
// runs once, and is dropped (so offered again) only when its last copy goes
// unrun.
TEST(RyIoDispatcherTest, ACopiedDeliveryRunsOnceAndIsDroppedOnlyWithItsLastCopy)
{
    // How the two copies of one delivery end. Whichever way is taken, calls must be 1 after the
    // switch, so the closing check for a second callback is shared by the three cases.
    enum class Fate { RunBoth, DropOneRunTheOther, DropBoth };
    struct Case {
        const char* name;
        Fate fate;
    };
    const Case cases[] = {{"both copies run", Fate::RunBoth},
                          {"one copy destroyed unrun, the other run", Fate::DropOneRunTheOther},
                          {"both copies destroyed unrun", Fate::DropBoth}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyIoDispatcher dispatcher;
        EventFd event;
        // Guards `held` and `posted`, which the poster changes on the wait thread while the test
        // thread reads them.
        std::mutex mutex;
        std::deque<std::function<void()>> held;
        int posted = 0;
        int calls = 0;
        // Empties `held` under the lock but hands the copies to the caller, who runs or destroys
        // them after the lock is released. Doing either under the lock could deadlock, because
        // dropping a delivery can bring a new call to the poster, which takes the same mutex.
        const auto takeAll = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::exchange(held, {});
        };
        const std::uint64_t id = dispatcher.watchHandle(
            WaitHandle::consumableEvent(event.fd),
            [&](std::function<void()> delivery) {
                std::lock_guard<std::mutex> lock(mutex);
                ++posted;
                // One copy and one move, so a single post leaves two entries that stand for the
                // same delivery.
                held.push_back(delivery);
                held.push_back(std::move(delivery));
            },
            [&] { ++calls; });
        ASSERT_NE(id, 0u);
        event.set();
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return held.size() == 2;
            },
            "two copies of the delivery held"));
        std::deque<std::function<void()>> copies = takeAll();
        switch (c.fate) {
        case Fate::RunBoth:
            copies[0]();
            // The second copy finds the delivery already run and does nothing, so calls stays at
            // 1.
            copies[1]();
            EXPECT_EQ(calls, 1);
            break;
        case Fate::DropOneRunTheOther:
            // Destroys one copy unrun while the other still exists. That must not count as a drop,
            // and the remaining copy must still work.
            copies[1] = nullptr;
            EXPECT_EQ(calls, 0);
            copies[0]();
            EXPECT_EQ(calls, 1);
            break;
        case Fate::DropBoth:
            // The last copy goes unrun here, which is the drop. The new offer lands in `held`, and
            // since the test alone runs what is there, calls is still 0 on the next line.
            copies.clear();
            EXPECT_EQ(calls, 0);
            ASSERT_TRUE(eventually(
                [&] {
                    // The new offer also arrives as two copies; running both still gives one
                    // callback.
                    for (std::function<void()>& copy : takeAll()) {
                        copy();
                    }
                    return calls == 1;
                },
                "the dropped delivery offered again"));
            {
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_GE(posted, 2);
            }
            break;
        }
        copies.clear();
        // The delivery gave its token back: a later set gets through.
        event.set();
        ASSERT_TRUE(eventually(
            [&] {
                for (std::function<void()>& copy : takeAll()) {
                    copy();
                }
                return calls == 2;
            },
            "a delivery of a later set"));
        dispatcher.unwatchHandle(id);
        // Discards leftover copies after the watch has ended, so their destruction concerns a
        // watch that no longer exists.
        takeAll();
    }
}

// The delivery is already in the queue when the watch ends. The unwatch must return although that
// delivery has not run, since this same thread is the one that would run it, and the delivery must
// then find its watch ended and skip the callback.
TEST(RyIoDispatcherTest, DeliveryQueuedBeforeUnwatchRunsWithoutCalling)
{
    RyIoDispatcher dispatcher;
    EventFd event;
    ManualLoop loop;
    int calls = 0;
    const std::uint64_t id =
        dispatcher.watchHandle(WaitHandle::consumableEvent(event.fd), loop.poster(), [&] { ++calls; });
    ASSERT_NE(id, 0u);
    event.set();
    ASSERT_TRUE(eventually([&] { return loop.queued() == 1; }, "the delivery was queued"));
    dispatcher.unwatchHandle(id);
    loop.runAll();
    EXPECT_EQ(calls, 0);
}

TEST(RyIoDispatcherTest, UnwatchWaitsForAnInlineCallbackOnTheWaitThread)
{
    RyIoDispatcher dispatcher;
    EventFd event;
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex orderMutex;
    std::vector<std::string> order;
    // With an empty poster the callback runs on the wait thread itself. It blocks there until
    // `release` is set, which holds the delivery open for as long as the test needs.
    const std::uint64_t id = dispatcher.watchHandle(WaitHandle::consumableEvent(event.fd), {}, [&] {
        entered = true;
        released.wait();
        std::lock_guard<std::mutex> lock(orderMutex);
        // Recorded before the callback returns, while the other entry is recorded after
        // unwatchHandle returns. The order of the two therefore shows whether the unwatch waited.
        order.push_back("callback returned");
    });
    ASSERT_NE(id, 0u);
    event.set();
    ASSERT_TRUE(eventually([&] { return entered.load(); }, "the inline callback started"));
    std::atomic<pid_t> unwatcherId{0};
    std::thread unwatcher([&] {
        unwatcherId = ry::test::currentThreadId();
        dispatcher.unwatchHandle(id);
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("unwatch returned");
    });
    // The unwatch blocks while the callback runs.
    EXPECT_TRUE(ry::test::sleepsInKernel(unwatcherId, "the unwatch blocked behind the running callback"));
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        // EXPECT and not ASSERT: returning from here would destroy a std::thread that is still
        // joinable, which terminates the process, and would leave the callback waiting for its
        // release.
        EXPECT_TRUE(order.empty()) << "the unwatch returned while its callback ran";
    }
    // Has to come before the join: the unwatcher waits for the callback, and the callback waits
    // for this.
    release.set_value();
    unwatcher.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order.front(), "callback returned");
}

// The exception to the waiting shown in the previous test: an unwatch made from inside the
// callback must not wait for that same callback to end.
TEST(RyIoDispatcherTest, InlineDeliveryMayUnwatchItself)
{
    RyIoDispatcher dispatcher;
    EventFd event;
    // Atomic because the test thread writes it and the wait thread reads it. The event is set
    // after the assignment, so the callback reads the real id and not 0.
    std::atomic<std::uint64_t> id{0};
    std::atomic<bool> unwatched{false};
    id = dispatcher.watchHandle(WaitHandle::consumableEvent(event.fd), {}, [&] {
        dispatcher.unwatchHandle(id.load());
        // Reached only if unwatchHandle returned; an unwatch waiting for its own callback would
        // leave this false and fail the wait below.
        unwatched = true;
    });
    ASSERT_NE(id.load(), 0u);
    event.set();
    EXPECT_TRUE(eventually([&] { return unwatched.load(); }, "the self-unwatch inside the inline delivery returned"));
    EXPECT_EQ(dispatcher.watchCount(), 0u);
}

TEST(RyIoDispatcherTest, DeliversOnTheOwnersLoop)
{
    EventFd event;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        RyCoreApplication* application = RyCoreApplication::instance();
        ASSERT_NE(application, nullptr);
        const std::thread::id loopThread = std::this_thread::get_id();
        auto* dispatcher = &application->ioDispatcher();
        // Shared and captured by value, because the callback runs later, when this work item's
        // locals may be gone. It still reads the id, which is assigned after the lambda is built.
        auto id = std::make_shared<std::uint64_t>(0);
        *id = dispatcher->watchHandle(
            WaitHandle::consumableEvent(event.fd),
            [application](std::function<void()> delivery) { application->postCallable(std::move(delivery)); },
            [dispatcher, id, loopThread, done] {
                EXPECT_EQ(std::this_thread::get_id(), loopThread);
                dispatcher->unwatchHandle(*id);
                done();
            });
        ASSERT_NE(*id, 0u);
        event.set();
    });
}

// The watch is deliberately left in place when the scope closes, so the application's destruction
// has to end it. The event is set after that: a surviving watch would call the poster, whose
// `target` then points to a destroyed object.
TEST(RyIoDispatcherTest, ApplicationDestructionEndsItsWatchesBeforeItsPool)
{
    EventFd event;
    auto& service = WaitService::instance();
    const std::size_t before = service.registrationCount();
    std::atomic<int> posted{0};
    {
        RyCoreApplication application;
        RyCoreApplication* target = &application;
        const std::uint64_t id = application.ioDispatcher().watchHandle(
            WaitHandle::consumableEvent(event.fd),
            [target, &posted](std::function<void()> delivery) {
                posted.fetch_add(1);
                target->postCallable(std::move(delivery));
            },
            [] {});
        ASSERT_NE(id, 0u);
        EXPECT_EQ(service.registrationCount(), before + 1);
    }
    EXPECT_EQ(service.registrationCount(), before);
    event.set();
    // Lets the wait thread take in the set, so that a count of 0 means no post was made and not
    // that it was still to come.
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(posted.load(), 0) << "a destroyed application's watch still posted";
}

}  // namespace

TEST(RyIoDispatcherTest, WatchRefWorksThroughItsDispatcherFromAnyThread)
{
    SocketPair pair;
    // Declared outside the inner scope so that it outlives the dispatcher it refers to.
    RyIoDispatcher::WatchRef kept;
    {
        RyIoDispatcher dispatcher;
        const std::uint64_t id =
            dispatcher.watchHandle(WaitHandle::levelReadiness(pair.ends[0]), nullptr, [] {});
        ASSERT_NE(id, 0u);
        RyIoDispatcher::WatchRef ref = dispatcher.watchRef(id);
        EXPECT_EQ(ref.id(), id);
        // An idle socket is writable at once, so the empty callback may be running on the wait
        // thread when the unwatch comes in from the other thread.
        EXPECT_TRUE(ref.setInterest(ry::plat::kWaitWritable));
        std::thread([&] { ref.unwatch(); }).join();
        EXPECT_FALSE(ref);
        EXPECT_EQ(dispatcher.watchCount(), 0u) << "an unwatch from another thread missed its dispatcher";

        const std::uint64_t second =
            dispatcher.watchHandle(WaitHandle::levelReadiness(pair.ends[0]), nullptr, [] {});
        kept = dispatcher.watchRef(second);
        // Id 0 names no watch, so its reference is empty from the start.
        EXPECT_FALSE(dispatcher.watchRef(0));
    }
    // The dispatcher is gone and took its watches with it.
    EXPECT_FALSE(kept.setInterest(ry::plat::kWaitReadable));
    // With the dispatcher gone there is nothing to end, but the call must still return and leave
    // the reference empty.
    kept.unwatch();
    EXPECT_FALSE(kept);
}

// ---- watches in the loop's own set ------------------------------------------------

namespace {

using ry::test::loopUntil;
using ry::test::runInLoop;

// Looks the application up on the calling thread, which the two-loop test relies on: inside a work
// item of the worker it gives the worker's dispatcher. Code that unwatches from a plain
// std::thread takes the reference beforehand, on the loop thread.
RyIoDispatcher& loopDispatcher()
{
    return RyCoreApplication::instance()->ioDispatcher();
}

// A second pair whose readiness is served by the same waits: once it has
// been delivered `rounds` times, every report taken with it has been
// handed out too, so "nothing else came" needs no fixed wait.
struct Sentinel {
    SocketPair pair;
    int calls = 0;
    std::uint64_t id = 0;
    Sentinel()
    {
        // The callback captures `this`, so the object must stay in place until its destructor ends
        // the watch. Reading the socket empty makes one byte sent lead to one delivery, with
        // nothing left to report again.
        id = loopDispatcher().watchOnLoop(WaitHandle::levelReadiness(pair.ends[0]), [this](std::uint32_t) {
            while (pair.readOne()) {
            }
            ++calls;
        });
        EXPECT_NE(id, 0u);
    }
    // Runs before the members are destroyed, so the watch ends while its descriptor is still open.
    // It needs the loop's application to exist, so a Sentinel has to live inside a work item.
    ~Sentinel() { loopDispatcher().unwatchHandle(id); }
    // Waits for one delivery before sending the next byte. Bytes sent together could be drained in
    // one callback, and several rounds would then shrink to one pass of the loop.
    void rounds(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int before = calls;
            pair.send("s");
            loopUntil([&] { return calls > before; }, "the sentinel's delivery");
        }
    }
};

TEST(RyIoDispatcherLoopSetTest, ReadinessIsFoundAndDeliveredOnTheLoopThreadWithoutTheWaitThread)
{
    runInLoop([] {
        SocketPair pair;
        const std::size_t registrations = WaitService::instance().registrationCount();
        const std::thread::id loopThread = std::this_thread::get_id();
        std::vector<std::uint32_t> reports;
        int fromOtherThreads = 0;
        RyIoDispatcher& dispatcher = loopDispatcher();
        // Three bytes read one per callback must give three reports, all on the loop thread, while
        // the WaitService count stays where it was.
        const std::uint64_t id =
            dispatcher.watchOnLoop(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint32_t bits) {
                fromOtherThreads += std::this_thread::get_id() == loopThread ? 0 : 1;
                reports.push_back(bits);
                (void)pair.readOne();  // one byte per delivery: the rest reports again
            });
        ASSERT_NE(id, 0u);
        EXPECT_EQ(WaitService::instance().registrationCount(), registrations) << "the watch went to the wait thread";
        EXPECT_EQ(dispatcher.TEST_loopWatchCount(), 1u);
        pair.send("abc");
        loopUntil([&] { return reports.size() == 3; }, "one delivery per byte left unread");
        EXPECT_EQ(fromOtherThreads, 0);
        for (const std::uint32_t bits : reports)
            EXPECT_NE(bits & ry::plat::kWaitReadable, 0u);
        // A second watch of the same number cannot share the set's entry.
        EXPECT_EQ(dispatcher.watchOnLoop(WaitHandle::levelReadiness(pair.ends[0]), [](std::uint32_t) {}), 0u);
        dispatcher.unwatchHandle(id);
        // Back to zero, which also shows that the refused second watch left no entry behind.
        EXPECT_EQ(dispatcher.TEST_loopWatchCount(), 0u);
        EXPECT_EQ(dispatcher.watchCount(), 0u);
    });
}

// A watch ended inside its own callback, with its data left unread, is
// never called again; one whose interest was dropped stays quiet until it
// is asked for again, and then reports what waited meanwhile.
TEST(RyIoDispatcherLoopSetTest, UnwatchedInItsCallbackOrWithoutInterestItStaysQuiet)
{
    runInLoop([] {
        Sentinel sentinel;
        RyIoDispatcher& dispatcher = loopDispatcher();
        SocketPair ended;
        int endedCalls = 0;
        // Assigned after the callback is built but before the loop can run it, so the callback
        // ends its own watch and not id 0.
        std::uint64_t endedId = 0;
        endedId = dispatcher.watchOnLoop(WaitHandle::levelReadiness(ended.ends[0]), [&](std::uint32_t) {
            ++endedCalls;
            dispatcher.unwatchHandle(endedId);
        });
        SocketPair quiet;
        int quietCalls = 0;
        const std::uint64_t quietId =
            dispatcher.watchOnLoop(WaitHandle::levelReadiness(quiet.ends[0]), [&](std::uint32_t) {
                ++quietCalls;
                (void)quiet.readOne();
            });
        ASSERT_NE(endedId, 0u);
        ASSERT_NE(quietId, 0u);
        // The interest is removed before "y" is written, so no report for that byte can already be
        // under way.
        EXPECT_TRUE(dispatcher.setInterest(quietId, 0));
        ended.send("x");
        quiet.send("y");
        // Both bytes were sent before the sentinel's first one. "x" is still unread, so a watch
        // left armed would report again within these rounds and raise endedCalls above 1.
        sentinel.rounds(3);
        EXPECT_EQ(endedCalls, 1) << "a watch ended in its own callback was called again";
        EXPECT_EQ(quietCalls, 0) << "a watch without interest was called";
        EXPECT_TRUE(dispatcher.setInterest(quietId, ry::plat::kWaitReadable));
        loopUntil([&] { return quietCalls >= 1; }, "the data that waited while the interest was dropped");
        // The one waiting byte has been read by now; further rounds show that the restored
        // interest does not repeat the report.
        sentinel.rounds(2);
        EXPECT_EQ(quietCalls, 1);
        dispatcher.unwatchHandle(quietId);
    });
}

// Readiness met by a full pool is kept (several reports fold into one
// delivery) and arrives once the pool drains. A watch ended meanwhile from
// another thread, its descriptor closed and the number given to a new
// watch, never calls; the new watch gets only its own readiness.
TEST(RyIoDispatcherLoopSetTest, KeptDeliveriesSurviveAFullPoolAndNeverReachAReusedNumber)
{
    runInLoop([] {
        RyIoDispatcher& dispatcher = loopDispatcher();
        RyCoreApplication* app = RyCoreApplication::instance();
        SocketPair kept;
        int keptCalls = 0;
        const std::uint64_t keptId = dispatcher.watchOnLoop(WaitHandle::levelReadiness(kept.ends[0]), [&](std::uint32_t) {
            ++keptCalls;
            while (kept.readOne()) {
            }
        });
        // Held by pointer so that the pair can be closed in the middle of the test and its number
        // freed.
        auto old = std::make_unique<SocketPair>();
        const int oldNumber = old->ends[0];
        int oldCalls = 0;
        const std::uint64_t oldId =
            dispatcher.watchOnLoop(WaitHandle::levelReadiness(oldNumber), [&](std::uint32_t) { ++oldCalls; });
        ASSERT_NE(keptId, 0u);
        ASSERT_NE(oldId, 0u);
        std::unique_ptr<SocketPair> reused;
        int newCalls = 0;
        std::uint64_t newId = 0;
        {
            // The pool stays full until this block closes, so deliveries made inside it have no
            // fiber to run on and must be kept.
            ry::test::FullPool full(882000);
            kept.send("1");
            old->send("1");
            loopUntil([&] { return app->TEST_keptDeliveryCount() == 2; }, "both deliveries kept by the full pool");
            // Sent while the first delivery of this watch is still kept. The callback reads until
            // empty, so one call takes both "1" and "2" and keptCalls ends at 1.
            kept.send("2");
            // Joined before the pair is closed, so the watch has ended by the time its descriptor
            // number becomes free for reuse.
            std::thread([&] { dispatcher.unwatchHandle(oldId); }).join();
            old.reset();
            // The lowest free numbers go first: the new pair takes the old one's.
            reused = std::make_unique<SocketPair>();
            // Without the same number the rest would prove nothing about reuse.
            EXPECT_EQ(reused->ends[0], oldNumber);
            newId = dispatcher.watchOnLoop(WaitHandle::levelReadiness(reused->ends[0]), [&](std::uint32_t) {
                ++newCalls;
                while (reused->readOne()) {
                }
            });
            ASSERT_NE(newId, 0u);
            EXPECT_EQ(keptCalls + oldCalls + newCalls, 0) << "a delivery ran without a fiber";
        }
        loopUntil([&] { return keptCalls == 1; }, "the kept delivery once the pool drained");
        reused->send("n");
        loopUntil([&] { return newCalls == 1; }, "the new watch's own readiness");
        // Created after the pool has drained, because its own deliveries need a fiber as well.
        Sentinel sentinel;
        sentinel.rounds(2);
        EXPECT_EQ(keptCalls, 1) << "folded reports were delivered twice";
        EXPECT_EQ(oldCalls, 0) << "an ended watch was called";
        EXPECT_EQ(newCalls, 1);
        dispatcher.unwatchHandle(keptId);
        dispatcher.unwatchHandle(newId);
    });
}

// A callback that runs a nested loop (a modal wait) keeps the loop serving
// the other watches, and its own watch reports again after it returns.
TEST(RyIoDispatcherLoopSetTest, ANestedLoopInACallbackStillServesReadiness)
{
    runInLoop([] {
        RyIoDispatcher& dispatcher = loopDispatcher();
        SocketPair outer;
        SocketPair inner;
        int innerCalls = 0;
        int outerCalls = 0;
        const std::uint64_t innerId = dispatcher.watchOnLoop(WaitHandle::levelReadiness(inner.ends[0]), [&](std::uint32_t) {
            ++innerCalls;
            (void)inner.readOne();
        });
        const std::uint64_t outerId = dispatcher.watchOnLoop(WaitHandle::levelReadiness(outer.ends[0]), [&](std::uint32_t) {
            ++outerCalls;
            (void)outer.readOne();
            // Limited to the first call, so the nested loop is entered once and the second byte
            // gives a plain delivery.
            if (outerCalls == 1) {
                inner.send("i");
                loopUntil([&] { return innerCalls == 1; }, "the inner watch while the outer callback waits");
            }
        });
        ASSERT_NE(innerId, 0u);
        ASSERT_NE(outerId, 0u);
        // Two bytes: the first callback reads one and then runs the nested loop, and the other is
        // still unread when it returns. The second call therefore depends on the watch reporting
        // again after a callback that ran a loop.
        outer.send("oo");
        loopUntil([&] { return outerCalls == 2; }, "the outer watch's second byte");
        EXPECT_EQ(innerCalls, 1);
        dispatcher.unwatchHandle(innerId);
        dispatcher.unwatchHandle(outerId);
    });
}

// Each loop waits on its own set: a loop held inside a handler leaves the
// readiness of another thread's watches to that thread's loop.
TEST(RyIoDispatcherLoopSetTest, ALoopBlockedInAHandlerLeavesOtherLoopsServing)
{
    ry::atomic::Thread worker("RyIoDispatcherLoopSetWorker");
    ASSERT_TRUE(worker.start());
    SocketPair pair;
    std::promise<std::uint64_t> watched;
    std::promise<std::thread::id> served;
    std::thread::id workerThread;
    ASSERT_EQ(worker.post([&] {
        // Written on the worker before `watched` is fulfilled. Waiting on that future makes the
        // value visible to the test thread, so the later comparison needs no lock.
        workerThread = std::this_thread::get_id();
        std::uint64_t id = loopDispatcher().watchOnLoop(WaitHandle::levelReadiness(pair.ends[0]),
                                                        [&, done = false](std::uint32_t) mutable {
                                                            (void)pair.readOne();
                                                            // Setting a promise twice throws, so a repeated
                                                            // delivery must not reach set_value again. `done`
                                                            // lives in the mutable lambda and turns true on the
                                                            // first call.
                                                            if (!std::exchange(done, true))
                                                                served.set_value(std::this_thread::get_id());
                                                        });
        watched.set_value(id);
    }), ry::atomic::PostResult::Admitted);
    const std::uint64_t id = watched.get_future().get();
    ASSERT_NE(id, 0u);
    runInLoop([&] {
        // This loop stays inside the work item until the worker's loop
        // has served the readiness on its own.
        pair.send("w");
        std::future<std::thread::id> delivery = served.get_future();
        // Blocks this loop's thread on purpose. The time limit turns a worker that never serves
        // its watch into a failure instead of a hang.
        ASSERT_EQ(delivery.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the worker's loop never served its watch while this loop was blocked";
        EXPECT_EQ(delivery.get(), workerThread);
    });
    std::promise<void> ended;
    (void)worker.post([&] {
        // Ended from a work item on the worker, where loopDispatcher() finds the dispatcher that
        // owns the id.
        loopDispatcher().unwatchHandle(id);
        ended.set_value();
    });
    // The work item refers to `id` and `ended` on this stack, and the watch to `pair`. Waiting
    // here ends the watch before the worker is told to quit and before those locals go.
    ended.get_future().wait();
    worker.quit();
    worker.join();
}

}  // namespace
