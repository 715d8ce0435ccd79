// The dispatch table, the loop poller and the notify watch: slot order and
// limits, coalesced notifications, the watch's life, stops from another
// thread, subscription stops, and a publish in one process running a poll
// task on another process's loop.
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/DispatchTable.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/NotifyProcess.h"
#include "core/remote/NotifyWatch.h"
#include "core/remote/Signal.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/remote/SubscriptionRecords.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using namespace ry::ipc::detail;
using ry::test::IpcPeer;
using ry::test::runInLoopAsync;
using ry::test::uniqueIpcName;

namespace {

std::vector<int> ran;

// Each N gives a separate function with its own address, which is what lets the dispatch table
// tell the entries apart.
template <int N>
void standIn()
{
    ran.push_back(N);
}

// Expands a sequence 0, 1, 2 and so on into function addresses, so that the entry at index i
// records the number i.
template <int... N>
std::vector<PollEntry> standIns(std::integer_sequence<int, N...>)
{
    return {&standIn<N>...};
}

// lstat only looks at the path; it neither opens nor creates the event's file, so asking does not
// disturb the state under test.
bool notifyFifoExists()
{
    struct stat info {};
    const std::string path =
        ry::test::ipcTestDirectory() + "/ry_ipc_notify_" + std::to_string(ry::plat::currentProcessId()) + ".evt";
    return ::lstat(path.c_str(), &info) == 0;
}

bool moduleEntryPresent()
{
    int used = 0;
    for (std::size_t i = 0; i < kDispatchSlots; ++i)
        used += dispatchTable()[i].load() != nullptr ? 1 : 0;
    return used > 0;
}

}  // namespace

TEST(LoopPollerDispatchTableTest, SlotsRunInOrderAndFillUp)
{
    ran.clear();
    pollDispatchTable();
    EXPECT_TRUE(ran.empty()) << "an empty table runs nothing";
    // One function more than the 64 the table takes, so that the last one can be refused.
    const std::vector<PollEntry> entries = standIns(std::make_integer_sequence<int, 65>());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(registerDispatchEntry(entries[i]));
    // The table is full at this point, so true can only come from finding the entry already
    // present before a free slot is looked for.
    EXPECT_TRUE(registerDispatchEntry(entries[7])) << "present already: no second slot";
    EXPECT_FALSE(registerDispatchEntry(entries[64])) << "a 65th entry is refused";
    // Leaves the first slot, one in the middle and the last. The poll below has to step over the
    // gaps; stopping at the first empty slot would give only 0 and 5 would be missing.
    for (int i = 0; i < 64; ++i)
        if (i != 0 && i != 5 && i != 63)
            unregisterDispatchEntry(entries[i]);
    pollDispatchTable();
    EXPECT_EQ(ran, (std::vector<int>{0, 5, 63}));
    // Also covers entries removed above and the refused 65th, so unregistering something absent
    // has to be harmless.
    for (PollEntry entry : entries)
        unregisterDispatchEntry(entry);
    ran.clear();
    pollDispatchTable();
    EXPECT_TRUE(ran.empty());
}

TEST(LoopPollerTest, FirstAddWithoutApplicationStartsNothing)
{
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    // An id is handed out even though no loop exists to run the task, and remove() has to accept
    // it below.
    const std::uint64_t id = LoopPoller::instance().add([] {});
    EXPECT_FALSE(NotifyWatch::instance().isActive());
    EXPECT_FALSE(notifyFifoExists());
    LoopPoller::instance().remove(id);
    EXPECT_FALSE(moduleEntryPresent()) << "no task, no dispatch entry";
}

TEST(LoopPollerTest, SetsAreCoalescedIntoOnePoll)
{
    std::atomic<int> polls{0};
    std::uint64_t id = 0;
    runInLoopAsync([&](std::function<void()> done) {
        const std::uint32_t own = ry::plat::currentProcessId();
        const std::uint32_t loopThread = ry::plat::currentThreadId();
        // Adding brings one poll by itself, before any notification. That is poll 1 in the count
        // below.
        id = LoopPoller::instance().add([&, own, loopThread, done] {
            EXPECT_EQ(ry::plat::currentThreadId(), loopThread);
            const int n = ++polls;
            // This set arrives while the tasks are running and must not be lost. If the event were
            // reset only after the tasks had run, poll 3 would never come and done() would not be
            // called.
            if (n == 2) {
                notifyProcess(own);  // one more set during a poll
            } else if (n == 3) {
                done();
            }
        });
        EXPECT_TRUE(NotifyWatch::instance().isActive());
        EXPECT_TRUE(notifyFifoExists());
        // The loop thread is still inside this callback, so it cannot consume the event between
        // the sets. All three therefore end up in poll 2.
        for (int i = 0; i < 3; ++i)
            notifyProcess(own);
    });
    EXPECT_EQ(polls.load(), 3) << "the immediate poll, one for three sets, one for the set during a poll";
    LoopPoller::instance().remove(id);
    EXPECT_FALSE(NotifyWatch::instance().isActive());
    EXPECT_FALSE(notifyFifoExists()) << "the last task's removal closes the event";
    EXPECT_FALSE(moduleEntryPresent());
    // With the event closed there is nobody to notify, so setting it by name reports false.
    EXPECT_FALSE(ry::plat::NamedEvent::setByName(notifyEventName(ry::plat::currentProcessId()).view()));
    EXPECT_FALSE(notifyFifoExists()) << "a set afterwards creates nothing";
}

TEST(LoopPollerTest, StartTwiceWatchesOncePollsTwice)
{
    std::atomic<int> polls{0};
    runInLoopAsync([&](std::function<void()> done) {
        ASSERT_TRUE(registerDispatchEntry(&standIn<100>));
        ran.clear();
        startNotifyWatchAndPoll();
        startNotifyWatchAndPoll();
        EXPECT_EQ(RyCoreApplication::instance()->ioDispatcher().watchCount(), 1u);
        // Posted behind both polls, so it runs after them and reads the final count.
        RyCoreApplication::instance()->postEvent([&, done] {
            polls = static_cast<int>(ran.size());
            done();
        });
    });
    EXPECT_EQ(polls.load(), 2);
    unregisterDispatchEntry(&standIn<100>);
    // No poller task exists whose removal would end the watch, so it is stopped by hand.
    NotifyWatch::instance().stop();
}

TEST(LoopPollerTest, StopFromAnotherThreadUnwatchesThroughItsDispatcher)
{
    runInLoopAsync([&](std::function<void()> done) {
        ASSERT_TRUE(registerDispatchEntry(&standIn<101>));
        NotifyWatch::instance().ensureStarted();
        ASSERT_TRUE(NotifyWatch::instance().isActive());
        // The join blocks the loop thread until stop() returns. A stop that waited for the loop to
        // run something would hang here.
        std::thread([] { NotifyWatch::instance().stop(); }).join();
        EXPECT_EQ(RyCoreApplication::instance()->ioDispatcher().watchCount(), 0u);
        EXPECT_FALSE(notifyFifoExists());
        ran.clear();
        // This set falls between the stop and the restart. The event opened next must start out
        // unset, or the old notification would cause a poll.
        notifyProcess(ry::plat::currentProcessId());
        NotifyWatch::instance().ensureStarted();
        EXPECT_TRUE(notifyFifoExists()) << "a new event under the same name";
        NotifyWatch::instance().stop();
        // Goes through the queue instead of calling done() directly, so a poll queued earlier by
        // mistake would run first and show up in ran.
        RyCoreApplication::instance()->postEvent([done] { done(); });
    });
    EXPECT_TRUE(ran.empty()) << "no poll after the stop";
    unregisterDispatchEntry(&standIn<101>);
}

TEST(LoopPollerTest, WatchOfADestroyedApplicationStartsAgain)
{
    // The watch is deliberately left running when this loop ends.
    runInLoopAsync([](std::function<void()> done) {
        NotifyWatch::instance().ensureStarted();
        done();
    });
    // Being active does not mean that the current application is watching: the flag is still true
    // although the loop it belonged to has gone. ensureStarted() must therefore not return early
    // on that flag alone.
    EXPECT_TRUE(NotifyWatch::instance().isActive());
    runInLoopAsync([](std::function<void()> done) {
        NotifyWatch::instance().ensureStarted();
        EXPECT_EQ(RyCoreApplication::instance()->ioDispatcher().watchCount(), 1u)
            << "the earlier application is gone, so this one watches";
        done();
    });
    NotifyWatch::instance().stop();
}

TEST(LoopPollerTest, SubscriptionStopsAreIdempotent)
{
    TEST_setHeartbeatsPaused(true);
    const RyString domain(uniqueIpcName("stops"));
    const std::uint32_t own = ry::plat::currentProcessId();
    addSubscriber(domain, "obj", "chan", own, "t");
    // The same subscriber twice gives one table entry with a count of 2. Starting from 2 makes a
    // double lowering visible, because two stops that both counted would not leave 1.
    addSubscriber(domain, "obj", "chan", own, "t");
    SignalSubscriptionRecord record;
    record.pollTaskId = LoopPoller::instance().add([] {});
    record.domain = domain;
    record.object = "obj";
    record.channel = "chan";
    record.pid = own;
    record.tag = "t";
    record.registered = true;
    record.stop();
    // The second stop must neither lower the count again nor remove another task.
    record.stop();
    const SubscribersTableLayout& table = *SubscribersRegistryTable::open(domain)->table();
    ASSERT_EQ(table.count, 1u);
    EXPECT_EQ(table.entries[0].refCount, 1u) << "lowered once";
    EXPECT_EQ(LoopPoller::instance().taskCount(), 0u);

    QueueSubscriptionRecord queue;
    runInLoopAsync([&](std::function<void()> done) {
        RyCoreApplication* app = RyCoreApplication::instance();
        queue.application = app;
        // The number is stored beside the pointer because a pointer alone cannot tell a destroyed
        // application from a later one at the same address.
        queue.applicationInstance = app->instanceNumber();
        // A made-up id that no dispatcher gave out; the test only needs it to be non-zero so that
        // the reset in stop() can be seen.
        queue.waitId = 12345;
        queue.pollTaskId = LoopPoller::instance().add([] {});
        done();
    });
    // The poll task belongs to the poller and not to the application, so it still has to be
    // removed, which the task count of 0 below confirms.
    queue.stop();  // its application is gone: nothing of it is touched
    EXPECT_EQ(queue.waitId, 0u);
    EXPECT_EQ(queue.pollTaskId, 0u);
    EXPECT_EQ(LoopPoller::instance().taskCount(), 0u);
}

TEST(LoopPollerTest, PublishRunsThePeersPollTask)
{
    TEST_setHeartbeatsPaused(true);
    ry::ipc::Registry owner(RyString(uniqueIpcName("cross")), "obj");
    IpcPeer peer({"subscribe", owner.domain().toStdString(), "obj", "news"});
    ASSERT_EQ(peer.readLine(), "READY");
    // Read before publishing, so that the first poll is over and cannot merge with the one the
    // publish causes.
    EXPECT_EQ(peer.readLine(), "POLL 1") << "the immediate poll after the add";
    ry::ipc::Signal<std::uint64_t> signal(owner, "news");
    ASSERT_TRUE(signal.publish(1));
    EXPECT_EQ(peer.readLine(), "POLL 2");
    // The peer is not asked to finish; it is killed, and wait() then collects it.
    peer.kill();
    peer.wait();
}

TEST(LoopPollerTest, PeersPublishRunsOurTaskOnOurLoop)
{
    TEST_setHeartbeatsPaused(true);
    const RyString domain(uniqueIpcName("back"));
    std::atomic<int> polls{0};
    std::uint64_t id = 0;
    // Entered by hand before the publisher exists, so that its publish finds this process among
    // the subscribers of the channel.
    addSubscriber(domain, "obj", "news", ry::plat::currentProcessId(), "");
    runInLoopAsync([&](std::function<void()> done) {
        const std::uint32_t loopThread = ry::plat::currentThreadId();
        id = LoopPoller::instance().add([&, loopThread, done] {
            EXPECT_EQ(ry::plat::currentThreadId(), loopThread);
            // The publisher starts only from within the immediate poll. Poll 2 therefore has to
            // come from its notification.
            if (++polls == 1) {
                // Talking to the peer blocks, so it happens on a separate thread and leaves the
                // loop free for poll 2. The domain is copied because the thread can outlive this
                // callback.
                std::thread([domain] {
                    IpcPeer publisher({"publish", domain.toStdString(), "obj", "news", "7"});
                    EXPECT_EQ(publisher.readLine(), "PUBLISHED");
                    publisher.finish();
                }).detach();
            } else {
                done();
            }
        });
    }, std::chrono::milliseconds(30000));
    EXPECT_EQ(polls.load(), 2);
    LoopPoller::instance().remove(id);
}

TEST(LoopPollerTest, StartAndPollWithoutApplicationDoesNothing)
{
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    ran.clear();
    // With an entry registered, a poll run inline would leave a mark in ran; an empty table would
    // hide it.
    ASSERT_TRUE(registerDispatchEntry(&standIn<102>));
    startNotifyWatchAndPoll();
    EXPECT_FALSE(NotifyWatch::instance().isActive());
    EXPECT_FALSE(notifyFifoExists());
    EXPECT_TRUE(ran.empty()) << "nothing ran inline and nothing was posted";
    unregisterDispatchEntry(&standIn<102>);
}
