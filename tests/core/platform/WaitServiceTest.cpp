/*
 * Drives the process-wide wait service with real eventfds, sockets and pipes, and counts callback
 * runs in atomics because callbacks run on the service's wait thread. The usual course is to add a
 * handle, make its descriptor ready, poll with eventually until the count is reached, then settle
 * so that a surplus report shows before the exact count is checked. A consumable handle is emptied
 * by the service, while a level handle reports once and then waits for a re-arm. Callbacks capture
 * test locals by reference, so a registration has to be removed before those locals go out of
 * scope.
 */
#include "core/platform/thread/WaitService.h"
#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ry::plat::WaitHandle;
using ry::plat::WaitService;
using ry::test::EventFd;
using ry::test::eventually;
using ry::test::SocketPair;
using ry::test::WaitThreadHold;

// A refusal shows twice: the key is 0 and the error is non-zero. The other tests rely on this when
// they assert a non-zero key before going on.
TEST(WaitServiceTest, RefusesNullHandlesAndEmptyCallbacks)
{
    EventFd event;
    struct Case {
        const char* name;
        WaitHandle handle;
        bool withCallback;
    };
    // A row breaks one condition at a time: the empty-callback row uses a live event, and the
    // closed-descriptor row has a callback. 1 << 20 is 1048576, far above the numbers this test
    // opens, so that handle is not null yet names no open descriptor.
    const Case cases[] = {
        {"null handle", WaitHandle{}, true},
        {"empty callback", WaitHandle::consumableEvent(event.fd), false},
        {"closed descriptor", WaitHandle::consumableEvent(1 << 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so a non-zero value can only come from this row's add.
        int error = 0;
        WaitService::Callback callback;
        if (c.withCallback) {
            callback = [](std::uint64_t) {};
        }
        EXPECT_EQ(WaitService::instance().add(c.handle, callback, &error), 0u);
        EXPECT_NE(error, 0);
    }
}

// An eventfd adds up its writes until it is read, so sets made before the service reads merge into
// a single report.
TEST(WaitServiceTest, ConsumableEventSetThreeTimesReportsOnceAndIsReadEmpty)
{
    EventFd target;
    std::atomic<int> calls{0};
    WaitThreadHold hold;
    const std::uint64_t key =
        WaitService::instance().add(WaitHandle::consumableEvent(target.fd), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    // Without the hold the wait thread could consume the first set before the second arrives, and
    // the count could then reach 2 or 3.
    ASSERT_TRUE(hold.hold());
    target.set();
    target.set();
    target.set();
    hold.release();
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(target.isSet()) << "the service left the event set";
    WaitService::instance().remove(key);
}

// The set made inside the first callback must not be lost. That holds only if the service empties
// the event before it calls back: emptying it afterwards would swallow the new set along with the
// old one.
TEST(WaitServiceTest, ConsumableEventSetDuringItsCallbackReportsOnceMore)
{
    EventFd target;
    std::atomic<int> calls{0};
    const std::uint64_t key = WaitService::instance().add(WaitHandle::consumableEvent(target.fd), [&](std::uint64_t) {
        // fetch_add answers the old value, so only the first run (0) sets the event again. The
        // second run gets 1 and ends the chain.
        if (calls.fetch_add(1) == 0) {
            target.set();
        }
    });
    ASSERT_NE(key, 0u);
    target.set();
    ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }, "a second report after a set inside the callback"));
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    // The poll above already passes at 2 or more; after the settle this exact check catches a
    // third report.
    EXPECT_EQ(calls.load(), 2);
    WaitService::instance().remove(key);
}

// The byte is never read, so the socket stays readable to the end and the watch's own quiet state
// is what holds back further reports.
TEST(WaitServiceTest, LevelReadinessStaysQuietUntilRearmed)
{
    SocketPair pair;
    std::atomic<int> calls{0};
    const std::uint64_t key =
        WaitService::instance().add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    pair.send("x");
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, "the first readiness report"));
    // Each settle is a full turn of the wait thread: an unread socket that
    // still reported would show up here.
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(WaitService::instance().TEST_settle());
    }
    EXPECT_EQ(calls.load(), 1) << "unread data reported again without a re-arm";
    // No new data is sent here: the byte still unread is enough for the re-armed watch to report
    // again.
    ASSERT_TRUE(WaitService::instance().rearm(key));
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }, "a report after the re-arm"));
    WaitService::instance().remove(key);
    EXPECT_FALSE(WaitService::instance().rearm(key)) << "a removed registration was re-armed";
}

// Unlike setInterestAtRearm in the next test, setInterest acts on a watch that is already armed,
// with no re-arm in between.
TEST(WaitServiceTest, InterestChangeTakesEffectWhileWatched)
{
    SocketPair pair;
    std::atomic<int> calls{0};
    const std::uint64_t key =
        WaitService::instance().add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    EXPECT_EQ(calls.load(), 0) << "an idle socket reported readable";
    // An empty socket is writable at once.
    ASSERT_TRUE(WaitService::instance().setInterest(key, ry::plat::kWaitWritable));
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }, "a writable report after the interest change"));
    EventFd event;
    const std::uint64_t consumable = WaitService::instance().add(WaitHandle::consumableEvent(event.fd), [](std::uint64_t) {});
    // A consumable registration refuses the change and answers false, although its key is valid.
    EXPECT_FALSE(WaitService::instance().setInterest(consumable, ry::plat::kWaitWritable));
    WaitService::instance().remove(consumable);
    WaitService::instance().remove(key);
}

// Walks one registration through three interests: peer close only, none, then readable. After a
// report the watch is quiet, so an interest stored at that point shows its effect only through
// rearm.
TEST(WaitServiceTest, PeerClosedInterestAndEmptyInterestAtRearm)
{
    SocketPair pair;
    std::atomic<int> calls{0};
    auto& service = WaitService::instance();
    const std::uint64_t key =
        service.add(WaitHandle::levelReadiness(pair.ends[0], ry::plat::kWaitPeerClosed), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    // This byte is never read either, so the socket is readable from here on, and the silence that
    // follows comes from the interest bits alone.
    ASSERT_EQ(::write(pair.ends[1], "x", 1), 1);
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(calls.load(), 0) << "data reported to a watch that waits only for the peer's close";
    ::shutdown(pair.ends[1], SHUT_WR);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, "a report of the peer's close"));

    // The peer is gone altogether (a hang-up, reported whatever the bits):
    // with no interest left the re-arm keeps the watch quiet.
    ::shutdown(pair.ends[1], SHUT_RDWR);
    // Storing an empty interest succeeds and keeps the registration alive: the same key is
    // re-armed now and given a new interest further down.
    ASSERT_TRUE(service.setInterestAtRearm(key, 0));
    ASSERT_TRUE(service.rearm(key));
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(service.TEST_settle());
    }
    EXPECT_EQ(calls.load(), 1) << "an empty interest was armed";
    // The stored interest is what the next re-arm uses.
    ASSERT_TRUE(service.setInterestAtRearm(key, ry::plat::kWaitReadable));
    ASSERT_TRUE(service.rearm(key));
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }, "a report after re-arming with an interest"));
    service.remove(key);
    EXPECT_FALSE(service.setInterestAtRearm(key, 0)) << "a removed registration took an interest";
}

// Both registrations name the same descriptor, so the service has to tell them apart by key. They
// are level watches: neither takes the byte away from the other, and no order between the two
// callbacks is expected.
TEST(WaitServiceTest, OneDescriptorWatchedTwiceReportsToBoth)
{
    SocketPair pair;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto& service = WaitService::instance();
    const std::uint64_t a = service.add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { first.fetch_add(1); });
    const std::uint64_t b = service.add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { second.fetch_add(1); });
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    pair.send("y");
    EXPECT_TRUE(eventually([&] { return first.load() == 1 && second.load() == 1; }, "a report to both watches"));
    service.remove(a);
    service.remove(b);
}

TEST(WaitServiceTest, ReusedDescriptorNumberNeverReachesAnOldRegistration)
{
    auto& service = WaitService::instance();
    std::atomic<int> oldCalls{0};
    std::atomic<int> newCalls{0};
    int number = -1;
    {
        EventFd old;
        // The kernel gives out the lowest free number, so the eventfd opened after this block
        // closes usually gets this one again.
        number = old.fd;
        const std::uint64_t key = service.add(WaitHandle::consumableEvent(old.fd), [&](std::uint64_t) { oldCalls.fetch_add(1); });
        ASSERT_NE(key, 0u);
        service.remove(key);
    }
    EventFd reused;
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(reused.fd), [&](std::uint64_t) { newCalls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    // Something else in the process may have taken the number in between, so this is logged and
    // not treated as a failure.
    if (reused.fd != number) {
        GTEST_LOG_(INFO) << "the descriptor number was not reused; the check is weaker";
    }
    reused.set();
    ASSERT_TRUE(eventually([&] { return newCalls.load() == 1; }, "the new registration's report"));
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(oldCalls.load(), 0);
    service.remove(key);
}

TEST(WaitServiceTest, RegistrationKeepsWorkingAfterTheCallerClosesItsDescriptor)
{
    auto& service = WaitService::instance();
    int ends[2];
    // O_NONBLOCK belongs to the open file description, which a duplicate shares, so reading the
    // pipe until it is empty ends with an error code instead of blocking the wait thread.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<int> calls{0};
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(ends[0]), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    ::close(ends[0]);
    // The test has closed its only read end, so this write succeeds just because the service holds
    // another one; with no reader left it would fail with EPIPE.
    ASSERT_EQ(::write(ends[1], "z", 1), 1);
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }, "a report through the service's own duplicate"));
    // With the writer gone the FIFO reads end of file: one report, no spin.
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }, "a report of the hang-up"));
    ASSERT_TRUE(service.TEST_settle());
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(calls.load(), 2) << "a drained end of file kept reporting";
    service.remove(key);
}

// The callback is parked on a future while a second thread calls remove. Both append to order
// under the mutex, so the vector shows which of them finished first.
TEST(WaitServiceTest, RemoveReturnsOnlyAfterARunningCallback)
{
    auto& service = WaitService::instance();
    EventFd event;
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex orderMutex;
    std::vector<std::string> order;
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(event.fd), [&](std::uint64_t) {
        entered = true;
        released.wait();
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("callback returned");
    });
    ASSERT_NE(key, 0u);
    event.set();
    // The callback must be running before remove is called. Otherwise the removal could win the
    // race, the callback might not run at all, and order would hold one entry instead of two.
    ASSERT_TRUE(eventually([&] { return entered.load(); }, "the callback started"));
    std::thread remover([&] {
        service.remove(key);
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("remove returned");
    });
    // Give the remover time to block; it must not return while we hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No assertion stands between starting the remover and joining it: an early return there would
    // destroy a joinable std::thread and terminate the process.
    release.set_value();
    remover.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "callback returned");
    EXPECT_FALSE(service.hasRegistration(key));
}

TEST(WaitServiceTest, CallbackMayRemoveItsOwnRegistration)
{
    auto& service = WaitService::instance();
    EventFd event;
    // Atomic because the callback reads it on the wait thread. The event is set only after add has
    // returned and the key is stored, so the callback finds the real key and not 0.
    std::atomic<std::uint64_t> key{0};
    std::atomic<bool> removed{false};
    key = service.add(WaitHandle::consumableEvent(event.fd), [&](std::uint64_t) {
        EXPECT_TRUE(WaitService::instance().onWaitThread());
        // A remove from another thread waits for the running callback; here that wait would be for
        // itself and never end, so on the wait thread remove has to return at once.
        WaitService::instance().remove(key.load());
        removed = true;
    });
    ASSERT_NE(key.load(), 0u);
    event.set();
    EXPECT_TRUE(eventually([&] { return removed.load(); }, "the self-removal inside the callback returned"));
    EXPECT_FALSE(service.hasRegistration(key.load()));
    EXPECT_FALSE(service.onWaitThread());
}

// The event is never set, so a callback run can only come from retryLater. Three requests for one
// key, with delays 5, 1 and 0, must merge into one run.
TEST(WaitServiceTest, RetryRunsTheCallbackOnceOnTheWaitThread)
{
    auto& service = WaitService::instance();
    EventFd event;
    std::atomic<int> calls{0};
    std::atomic<bool> onWaitThread{false};
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(event.fd), [&](std::uint64_t) {
        onWaitThread = WaitService::instance().onWaitThread();
        calls.fetch_add(1);
    });
    ASSERT_NE(key, 0u);
    service.retryLater(key, 5);
    service.retryLater(key, 1);
    service.retryLater(key, 0);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, "the retried callback"));
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(calls.load(), 1) << "several retry requests ran more than once";
    EXPECT_TRUE(onWaitThread.load());
    service.remove(key);
    service.retryLater(key, 0);  // unknown by now: nothing happens
}

}  // namespace
