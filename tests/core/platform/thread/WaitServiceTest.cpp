/*
 * Exercises the shared WaitService against real descriptors: eventfds, socket pairs and a FIFO. A
 * test adds a handle with a callback, gets a key, makes the descriptor ready and waits until the
 * callback, run on the service's wait thread, has counted the report. eventually() awaits reports
 * that must come, while TEST_settle() lets the wait thread finish a turn before a test asserts
 * that nothing more came. Callbacks capture test locals by reference, so the counters are atomic
 * and the tests end by removing their registrations. The tests share one service, so registration
 * counts are compared with a value taken beforehand.
 */
#include "core/platform/thread/WaitService.h"
#include "support/proc/ProcTestSupport.h"
#include "support/wait/ThreadBlocked.h"
#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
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
using proctest::openDescriptorCount;

// Moves `fd` onto descriptor number `number` (close-on-exec), so a test can
// reuse a number for certain.
void moveToNumber(int fd, int number)
{
    ASSERT_GE(fd, 0);
    // dup3 refuses equal numbers with EINVAL, so this case must not reach it.
    if (fd == number) {
        return;  // it got that number by itself
    }
    ASSERT_EQ(::dup3(fd, number, O_CLOEXEC), number);
    ::close(fd);
}

TEST(WaitServiceTest, RefusesNullHandlesAndEmptyCallbacks)
{
    EventFd event;
    struct Case {
        const char* name;
        WaitHandle handle;
        bool withCallback;
    };
    // 1 << 20 is 1048576, a descriptor number that the test does not expect to be open; adding it
    // must fail at once and not later on the wait thread.
    const Case cases[] = {
        {"null handle", WaitHandle{}, true},
        {"empty callback", WaitHandle::consumableEvent(event.fd), false},
        {"closed descriptor", WaitHandle::consumableEvent(1 << 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        WaitService::Callback callback;
        if (c.withCallback) {
            callback = [](std::uint64_t) {};
        }
        // Key 0 stands for refusal, which is why the other tests check for a key other than 0.
        EXPECT_EQ(WaitService::instance().add(c.handle, callback, &error), 0u);
        EXPECT_NE(error, 0);
    }
}

TEST(WaitServiceTest, ConsumableEventSetThreeTimesReportsOnceAndIsReadEmpty)
{
    EventFd target;
    std::atomic<int> calls{0};
    WaitThreadHold hold;
    const std::uint64_t key =
        WaitService::instance().add(WaitHandle::consumableEvent(target.fd), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    // The wait thread is held before the first set, so it cannot report between the sets; all
    // three are pending when it looks again.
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

TEST(WaitServiceTest, ConsumableEventSetDuringItsCallbackReportsOnceMore)
{
    EventFd target;
    std::atomic<int> calls{0};
    const std::uint64_t key = WaitService::instance().add(WaitHandle::consumableEvent(target.fd), [&](std::uint64_t) {
        // fetch_add returns the old count: the first call sees 0 and sets the event, the second
        // sees 1 and does not, so the total is 2. The service must empty the event before it calls
        // back; emptying it afterwards would swallow this set.
        if (calls.fetch_add(1) == 0) {
            target.set();
        }
    });
    ASSERT_NE(key, 0u);
    target.set();
    ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }, "a second report after a set inside the callback"));
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    EXPECT_EQ(calls.load(), 2);
    WaitService::instance().remove(key);
}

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
    // The byte from the first send is still unread, so re-arming alone must bring the second
    // report.
    ASSERT_TRUE(WaitService::instance().rearm(key));
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }, "a report after the re-arm"));
    WaitService::instance().remove(key);
    EXPECT_FALSE(WaitService::instance().rearm(key)) << "a removed registration was re-armed";
}

TEST(WaitServiceTest, InterestChangeTakesEffectWhileWatched)
{
    SocketPair pair;
    std::atomic<int> calls{0};
    const std::uint64_t key =
        WaitService::instance().add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    // The turn gives a wrong report time to arrive before the count is checked.
    ASSERT_TRUE(WaitService::instance().TEST_settle());
    EXPECT_EQ(calls.load(), 0) << "an idle socket reported readable";
    // An empty socket is writable at once.
    ASSERT_TRUE(WaitService::instance().setInterest(key, ry::plat::kWaitWritable));
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }, "a writable report after the interest change"));
    EventFd event;
    const std::uint64_t consumable = WaitService::instance().add(WaitHandle::consumableEvent(event.fd), [](std::uint64_t) {});
    EXPECT_FALSE(WaitService::instance().setInterest(consumable, ry::plat::kWaitWritable));
    WaitService::instance().remove(consumable);
    WaitService::instance().remove(key);
}

TEST(WaitServiceTest, PeerClosedInterestAndEmptyInterestAtRearm)
{
    SocketPair pair;
    std::atomic<int> calls{0};
    auto& service = WaitService::instance();
    const std::uint64_t key =
        service.add(WaitHandle::levelReadiness(pair.ends[0], ry::plat::kWaitPeerClosed), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    ASSERT_EQ(::write(pair.ends[1], "x", 1), 1);
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(calls.load(), 0) << "data reported to a watch that waits only for the peer's close";
    ::shutdown(pair.ends[1], SHUT_WR);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, "a report of the peer's close"));

    // The peer is gone altogether (a hang-up, reported whatever the bits):
    // with no interest left the re-arm keeps the watch quiet.
    ::shutdown(pair.ends[1], SHUT_RDWR);
    ASSERT_TRUE(service.setInterestAtRearm(key, 0));
    ASSERT_TRUE(service.rearm(key));
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(service.TEST_settle());
    }
    EXPECT_EQ(calls.load(), 1) << "an empty interest was armed";
    // The stored interest is what the next re-arm uses.
    ASSERT_TRUE(service.setInterestAtRearm(key, ry::plat::kWaitReadable));
    ASSERT_TRUE(service.rearm(key));
    // The x written at the start was never read, so readable interest finds something to report at
    // once.
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }, "a report after re-arming with an interest"));
    service.remove(key);
    EXPECT_FALSE(service.setInterestAtRearm(key, 0)) << "a removed registration took an interest";
}

TEST(WaitServiceTest, WatchesCostNoDescriptorOfTheirOwn)
{
    constexpr int kWatches = 64;
    auto& service = WaitService::instance();
    // Other users of the shared service may hold registrations, so the checks add to this number
    // instead of expecting zero.
    const std::size_t registeredBefore = service.registrationCount();
    std::vector<std::unique_ptr<EventFd>> events;
    std::vector<std::unique_ptr<SocketPair>> sockets;
    for (int i = 0; i < kWatches; ++i) {
        events.push_back(std::make_unique<EventFd>());
        sockets.push_back(std::make_unique<SocketPair>());
    }
    std::atomic<int> calls{0};
    // Taken after the events and sockets exist, so that only descriptors opened by the service can
    // change the count.
    const std::size_t before = openDescriptorCount();
    std::vector<std::uint64_t> keys;
    for (int i = 0; i < kWatches; ++i) {
        keys.push_back(service.add(WaitHandle::consumableEvent(events[i]->fd), [&](std::uint64_t) { calls.fetch_add(1); }));
        keys.push_back(service.add(WaitHandle::levelReadiness(sockets[i]->ends[0]), [&](std::uint64_t) { calls.fetch_add(1); }));
    }
    for (const std::uint64_t key : keys) {
        ASSERT_NE(key, 0u);
    }
    EXPECT_EQ(openDescriptorCount(), before) << 2 * kWatches << " watches opened descriptors";
    EXPECT_EQ(service.registrationCount(), registeredBefore + 2 * kWatches);
    // Every watch still reports through the caller's own descriptor.
    for (int i = 0; i < kWatches; ++i) {
        events[i]->set();
        sockets[i]->send("w");
    }
    // The level watches are never re-armed and the events are set once, so 64 + 64 watches give
    // exactly 128 reports.
    EXPECT_TRUE(eventually([&] { return calls.load() == 2 * kWatches; }, "a report from every watch"));
    for (const std::uint64_t key : keys) {
        service.remove(key);
    }
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_EQ(service.registrationCount(), registeredBefore);
}

TEST(WaitServiceTest, OneDescriptorWatchedTwiceReportsToBoth)
{
    SocketPair pair;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto& service = WaitService::instance();
    const std::size_t before = openDescriptorCount();
    const std::uint64_t a = service.add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { first.fetch_add(1); });
    const std::uint64_t b = service.add(WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint64_t) { second.fetch_add(1); });
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    // The system keeps one entry per number: the second watch needs one.
    EXPECT_EQ(openDescriptorCount(), before + 1);
    pair.send("y");
    EXPECT_TRUE(eventually([&] { return first.load() == 1 && second.load() == 1; }, "a report to both watches"));
    // Each watch re-arms and ends on its own.
    pair.send("y");
    // Only b is re-armed: a has reported and stays quiet at 1 although the socket holds unread
    // data.
    ASSERT_TRUE(service.rearm(b));
    EXPECT_TRUE(eventually([&] { return second.load() == 2; }, "a report after the second watch's re-arm"));
    service.remove(b);
    EXPECT_EQ(openDescriptorCount(), before);
    // Nothing has read the two bytes, so a reports as soon as it is re-armed, even though b's end
    // gave the extra descriptor back.
    ASSERT_TRUE(service.rearm(a));
    EXPECT_TRUE(eventually([&] { return first.load() == 2; }, "a report to the first watch after the second ended"));
    service.remove(a);
    EXPECT_EQ(second.load(), 2);
}

TEST(WaitServiceTest, ReusedDescriptorNumberNeverReachesAnOldRegistration)
{
    auto& service = WaitService::instance();
    std::atomic<int> oldCalls{0};
    std::atomic<int> newCalls{0};
    int number = -1;
    {
        EventFd old;
        // Kept beyond the scope in which the old event lives, to see whether the next descriptor
        // gets the same number.
        number = old.fd;
        const std::uint64_t key = service.add(WaitHandle::consumableEvent(old.fd), [&](std::uint64_t) { oldCalls.fetch_add(1); });
        ASSERT_NE(key, 0u);
        service.remove(key);
    }
    // The kernel hands out the lowest free number, so this is usually the one just closed; another
    // thread may have taken it, hence the log line below instead of a failure.
    EventFd reused;
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(reused.fd), [&](std::uint64_t) { newCalls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    if (reused.fd != number) {
        GTEST_LOG_(INFO) << "the descriptor number was not reused; the check is weaker";
    }
    reused.set();
    ASSERT_TRUE(eventually([&] { return newCalls.load() == 1; }, "the new registration's report"));
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(oldCalls.load(), 0);
    service.remove(key);
}

TEST(WaitServiceTest, ReportCollectedBeforeTheNumberWasReusedReachesNobody)
{
    // One turn of the wait thread collects both reports; the first callback
    // removes the second registration, closes its descriptor and registers a
    // fresh one under the same number before the old report is handled.
    auto& service = WaitService::instance();
    EventFd trigger;
    const int number = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(number, 0);
    std::atomic<bool> oldRemoved{false};
    std::atomic<int> lateOldCalls{0};
    std::atomic<int> newCalls{0};
    std::atomic<std::uint64_t> newKey{0};
    // A call before the removal is legitimate, as the wait thread may handle this report first;
    // only calls after it are counted.
    const std::uint64_t oldKey = service.add(WaitHandle::consumableEvent(number), [&](std::uint64_t) {
        if (oldRemoved.load()) {
            lateOldCalls.fetch_add(1);
        }
    });
    ASSERT_NE(oldKey, 0u);
    const std::uint64_t triggerKey = service.add(WaitHandle::consumableEvent(trigger.fd), [&](std::uint64_t) {
        // exchange returns the former value, so the swap of descriptors happens once even if the
        // trigger reports again.
        if (oldRemoved.exchange(true)) {
            return;
        }
        // Runs inside a callback on the wait thread, so remove() must not wait for that thread
        // here. It comes before close() so that the service lets go while the number still names
        // the old event.
        WaitService::instance().remove(oldKey);
        ::close(number);
        // Needs exactly the old number, or a stale report could not be mistaken for one of the new
        // registration.
        moveToNumber(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), number);
        newKey = WaitService::instance().add(WaitHandle::consumableEvent(number), [&](std::uint64_t) { newCalls.fetch_add(1); });
    });
    ASSERT_NE(triggerKey, 0u);
    {
        // Both events are set while the wait thread is held; without the hold it could finish with
        // one before the other is set.
        WaitThreadHold hold;
        ASSERT_TRUE(hold.hold());
        trigger.set();
        // An eventfd takes writes of eight bytes, added to its counter.
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(number, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        hold.release();
        ASSERT_TRUE(service.TEST_settle());
    }
    // A further turn gives a misdirected report time to show before the counts are read.
    ASSERT_TRUE(service.TEST_settle());
    ASSERT_TRUE(oldRemoved.load());
    ASSERT_NE(newKey.load(), 0u);
    EXPECT_EQ(lateOldCalls.load(), 0) << "a removed registration was called";
    EXPECT_EQ(newCalls.load(), 0) << "the old descriptor's report reached the number's new registration";
    const std::uint64_t one = 1;
    // The new event was never set until now, so the count of 1 comes from this write alone and
    // shows that the new registration works.
    ASSERT_EQ(::write(number, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(eventually([&] { return newCalls.load() == 1; }, "the new registration's own report"));
    service.remove(newKey.load());
    service.remove(triggerKey);
    ::close(number);
}

TEST(WaitServiceTest, ConsumableFifoAtEndOfFileReportsOnce)
{
    auto& service = WaitService::instance();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<int> calls{0};
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(ends[0]), [&](std::uint64_t) { calls.fetch_add(1); });
    ASSERT_NE(key, 0u);
    ASSERT_EQ(::write(ends[1], "z", 1), 1);
    // Waiting for the first report keeps the write and the hang-up apart; together they could
    // merge into one and the count of 2 would not be reached.
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }, "a report of the write"));
    // With the writer gone the FIFO reads end of file: one report, no spin.
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }, "a report of the hang-up"));
    // A watch that spins at end of file would raise the count during these turns.
    ASSERT_TRUE(service.TEST_settle());
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(calls.load(), 2) << "a drained end of file kept reporting";
    service.remove(key);
    ::close(ends[0]);
}

TEST(WaitServiceTest, DescriptorClosedWhileRegisteredNeverTouchesTheNumbersNextRegistration)
{
    // A caller fault: the descriptor is closed before its watch is removed,
    // then the number is watched again for another socket.
    auto& service = WaitService::instance();
    SocketPair closed;
    const int number = closed.ends[0];
    std::atomic<int> oldCalls{0};
    const std::uint64_t oldKey =
        service.add(WaitHandle::levelReadiness(number), [&](std::uint64_t) { oldCalls.fetch_add(1); });
    ASSERT_NE(oldKey, 0u);
    ::close(number);
    // The pair must no longer refer to a number that is about to name another socket.
    closed.ends[0] = -1;
    EXPECT_FALSE(service.rearm(oldKey)) << "a re-arm of a closed descriptor succeeded";

    SocketPair next;
    moveToNumber(next.ends[0], number);
    // moveToNumber closed the descriptor that ends[0] named, unless it already was the wanted one.
    next.ends[0] = number;
    std::atomic<int> newCalls{0};
    const std::uint64_t newKey =
        service.add(WaitHandle::levelReadiness(number), [&](std::uint64_t) { newCalls.fetch_add(1); });
    ASSERT_NE(newKey, 0u);
    // None of these may reach the entry that now belongs to newKey.
    EXPECT_FALSE(service.setInterest(oldKey, ry::plat::kWaitWritable));
    EXPECT_FALSE(service.setInterestAtRearm(oldKey, ry::plat::kWaitWritable));
    EXPECT_FALSE(service.rearm(oldKey));
    // Returns nothing to check; a wrongly run old callback would show in oldCalls below.
    service.retryLater(oldKey, 0);
    service.remove(oldKey);
    EXPECT_FALSE(service.hasRegistration(oldKey));

    next.send("n");
    EXPECT_TRUE(eventually([&] { return newCalls.load() == 1; }, "the new registration's report"));
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(newCalls.load(), 1) << "an idle writable socket reported: the old interest reached the new entry";
    // The n is still unread, so the re-arm must report again; it would not if the calls with
    // oldKey had removed or changed the entry.
    ASSERT_TRUE(service.rearm(newKey));
    EXPECT_TRUE(eventually([&] { return newCalls.load() == 2; }, "a report after the new registration's re-arm"));
    EXPECT_EQ(oldCalls.load(), 0);
    service.remove(newKey);
}

TEST(WaitServiceTest, RemoveReturnsOnlyAfterARunningCallback)
{
    auto& service = WaitService::instance();
    EventFd event;
    std::atomic<bool> entered{false};
    // The promise keeps the callback running until the test lets it go, so remove() is certain to
    // meet a running callback.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex orderMutex;
    std::vector<std::string> order;
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(event.fd), [&](std::uint64_t) {
        entered = true;
        released.wait();
        // Recorded before the callback returns, so this entry comes first if remove() waits for
        // the callback.
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("callback returned");
    });
    ASSERT_NE(key, 0u);
    event.set();
    ASSERT_TRUE(eventually([&] { return entered.load(); }, "the callback started"));
    // Tells the test which kernel thread to watch for falling asleep.
    std::atomic<pid_t> removerId{0};
    std::thread remover([&] {
        removerId = ry::test::currentThreadId();
        service.remove(key);
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("remove returned");
    });
    // The remover blocks in remove() while the callback runs; it must not
    // return while we hold.
    EXPECT_TRUE(ry::test::sleepsInKernel(removerId, "the remover blocked in remove()"));
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        EXPECT_TRUE(order.empty()) << "remove() returned while its callback ran";
    }
    // Must come before join(): the remover waits for the callback and the callback waits for this
    // value.
    release.set_value();
    remover.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "callback returned");
    EXPECT_FALSE(service.hasRegistration(key));
}

TEST(WaitServiceTest, CallbackMayRemoveItsOwnRegistrationAndCloseItsDescriptor)
{
    auto& service = WaitService::instance();
    struct Case {
        const char* name;
        // A captureless lambda converts to this plain function pointer, so the table can build the
        // handle from a descriptor made in the loop.
        WaitHandle (*handle)(int fd);
    };
    const Case cases[] = {
        {"consumable event", [](int fd) { return WaitHandle::consumableEvent(fd); }},
        {"level readiness", [](int fd) { return WaitHandle::levelReadiness(fd); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
        // Atomic and declared before add(), since the callback on the wait thread needs its own
        // key to remove itself. The write that triggers it comes after the key is stored.
        std::atomic<std::uint64_t> key{0};
        std::atomic<int> calls{0};
        std::atomic<bool> removed{false};
        key = service.add(c.handle(ends[0]), [&](std::uint64_t) {
            calls.fetch_add(1);
            EXPECT_TRUE(WaitService::instance().onWaitThread());
            // Read first: a stream socket closed with unread bytes resets.
            char unread = 0;
            (void)!::read(ends[0], &unread, 1);
            // From within its own callback remove() has to return without waiting for that
            // callback, or the wait thread would block itself forever.
            WaitService::instance().remove(key.load());
            ::close(ends[0]);
            // Set last, so the test goes on only when both the removal and the close are done.
            removed = true;
        });
        ASSERT_NE(key.load(), 0u);
        ASSERT_EQ(::write(ends[1], "r", 1), 1);
        EXPECT_TRUE(eventually([&] { return removed.load(); }, "the self-removal inside the callback returned"));
        EXPECT_FALSE(service.hasRegistration(key.load()));
        // The last descriptor of the socket is gone, so the peer sees the
        // end of the stream.
        pollfd peer{ends[1], POLLIN, 0};
        // POLLIN is also reported at end of stream; the read of 0 bytes below tells it from data.
        ASSERT_EQ(::poll(&peer, 1, 10000), 1);
        char byte = 0;
        EXPECT_EQ(::read(ends[1], &byte, 1), 0);
        ASSERT_TRUE(service.TEST_settle());
        EXPECT_EQ(calls.load(), 1);
        ::close(ends[1]);
    }
    EXPECT_FALSE(service.onWaitThread());
}

TEST(WaitServiceTest, ThreadsAddingAndRemovingAtOnceGetNoCallbackAfterRemove)
{
    // Descriptor numbers are reused across the threads all the time; a
    // callback after remove() returned, or one with another key, would be a
    // report reaching the wrong registration.
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    auto& service = WaitService::instance();
    const std::size_t registeredBefore = service.registrationCount();
    const std::size_t descriptorsBefore = openDescriptorCount();
    std::atomic<int> violations{0};
    std::atomic<int> reports{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                int ends[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
                    violations.fetch_add(1);
                    return;
                }
                // Shared with the callback, so the flags outlive the round even if a late callback
                // arrives.
                struct Watch {
                    std::atomic<bool> ended{false};
                    std::atomic<std::uint64_t> key{0};
                };
                auto watch = std::make_shared<Watch>();
                const std::uint64_t key = service.add(WaitHandle::levelReadiness(ends[0]), [&, watch](std::uint64_t reported) {
                    const std::uint64_t own = watch->key.load();
                    // A report may arrive before add() has returned and the key is stored; own is
                    // 0 then and cannot be compared.
                    if (watch->ended.load() || (own != 0 && own != reported)) {
                        violations.fetch_add(1);
                    }
                    reports.fetch_add(1);
                    // The byte is never read, so re-arming keeps reports coming until remove()
                    // takes effect, which makes the race with it likely.
                    WaitService::instance().rearm(reported);
                });
                watch->key = key;
                if (key == 0) {
                    violations.fetch_add(1);
                } else {
                    (void)!::write(ends[1], "c", 1);
                    // Thread 1 yields in rounds 2, 5, 8 and so on; the mix of yielding and not
                    // yielding moves remove() to different points of the report.
                    if ((round + t) % 3 == 0) {
                        std::this_thread::yield();
                    }
                    service.remove(key);
                }
                // Set only after remove() has returned, so a callback that sees it came too late.
                watch->ended = true;
                ::close(ends[0]);
                ::close(ends[1]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(service.registrationCount(), registeredBefore);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    // The number varies, since remove() may win before the written byte is noticed, so it is
    // logged and not checked.
    GTEST_LOG_(INFO) << reports.load() << " reports in " << kThreads * kRounds << " registrations";
}

TEST(WaitServiceTest, RetryRunsTheCallbackOnceOnTheWaitThread)
{
    auto& service = WaitService::instance();
    EventFd event;
    std::atomic<int> calls{0};
    std::atomic<bool> onWaitThread{false};
    // The event is never set, so a call can only come from retryLater().
    const std::uint64_t key = service.add(WaitHandle::consumableEvent(event.fd), [&](std::uint64_t) {
        onWaitThread = WaitService::instance().onWaitThread();
        calls.fetch_add(1);
    });
    ASSERT_NE(key, 0u);
    // Requests far in the future cannot come due before the last one is
    // made (short ones could, on a busy machine, and then rightly run
    // twice): all three are one pending retry, due at the earliest.
    service.retryLater(key, 60000);
    service.retryLater(key, 30000);
    // The delay of 0 has to win over 60000 and 30000: a retry that kept its first due time would
    // not run soon.
    service.retryLater(key, 0);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, "the retried callback"));
    ASSERT_TRUE(service.TEST_settle());
    EXPECT_EQ(calls.load(), 1) << "several retry requests ran more than once";
    EXPECT_TRUE(onWaitThread.load());
    service.remove(key);
    service.retryLater(key, 0);  // unknown by now: nothing happens
}

}  // namespace
