// Signal and RingQueue endpoints: publish and push on the shared layouts,
// notify events of subscriber processes, construction failures and their
// undo order, endpoints sharing one channel.
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/NotifyProcess.h"
#include "core/remote/RingQueue.h"
#include "core/remote/Signal.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ry::ipc;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

// Counts the names under /proc/self/fd that do not start with a dot. The descriptor that opendir
// holds during the scan is part of the result, so a single count is one too high, but it cancels
// out when two counts are compared. If the directory cannot be opened the result is 0.
int openDescriptorCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] == '.' ? 0 : 1;
        ::closedir(dir);
    }
    return count;
}

class SignalTest : public ::testing::Test {
protected:
    void SetUp() override { detail::TEST_setHeartbeatsPaused(true); }
    // GoogleTest builds a new fixture object for each test, so each test gets a domain of its own
    // and starts with no endpoints or subscribers from the others.
    Registry owner_{RyString(uniqueIpcName("sig")), "obj"};
};

using RingQueueTest = SignalTest;

}  // namespace

TEST_F(SignalTest, SecondPublishReplacesTheFirst)
{
    Signal<std::uint64_t, RyString> signal(owner_, "value");
    auto* slot = signal.mapping()->layout();
    const std::uint64_t before = detail::sharedU64(slot->sequence).load();
    EXPECT_TRUE(signal.publish(7, RyString("first")));
    EXPECT_TRUE(signal(8, RyString("second")));
    // publish and the call operator both go through the same sequence, one step per message.
    EXPECT_EQ(detail::sharedU64(slot->sequence).load(), before + 2);
    // The integer takes 8 bytes, the text count 4 and "second" 6, which makes 18. The text
    // therefore starts at offset 12, and the size is that of the last message, not a sum of both.
    ASSERT_EQ(slot->size, 8u + 4u + 6u);
    std::uint64_t value = 0;
    std::memcpy(&value, slot->payload, 8);
    EXPECT_EQ(value, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot->payload + 12), 6), "second");
}

TEST_F(SignalTest, OversizedMessageChangesNothingAndWakesNobody)
{
    Signal<RyString> signal(owner_, "text");
    const std::uint32_t own = ry::plat::currentProcessId();
    ry::plat::NamedEvent notify;
    ASSERT_TRUE(notify.open(detail::notifyEventName(own).view()).ok());
    // The own process is entered as a subscriber by hand, so the failed publish below would have
    // somebody to wake if it got that far.
    detail::addSubscriber(owner_.domain(), owner_.object(), "text", own, "");
    auto* slot = signal.mapping()->layout();
    const std::uint64_t before = detail::sharedU64(slot->sequence).load();
    // The 4-byte text count plus 4093 characters makes 4097 bytes, one more than the 4096-byte
    // payload. With 4092 characters the message fills it exactly and is accepted.
    EXPECT_FALSE(signal.publish(RyString(std::string(4093, 'x'))));
    EXPECT_EQ(detail::sharedU64(slot->sequence).load(), before);
    EXPECT_FALSE(notify.consume());
    EXPECT_TRUE(signal.publish(RyString(std::string(4092, 'x'))));
    EXPECT_TRUE(notify.consume()) << "the own process is notified too";
}

TEST_F(SignalTest, ThreeEntriesOfOnePidGiveOneWrite)
{
    Signal<std::uint64_t> signal(owner_, "tick");
    const std::uint32_t own = ry::plat::currentProcessId();
    ry::plat::NamedEvent notify;
    ASSERT_TRUE(notify.open(detail::notifyEventName(own).view()).ok());
    // The tags differ, so the table holds three entries, yet they name one process and publish has
    // to notify it once.
    for (const char* tag : {"a", "b", "c"})
        detail::addSubscriber(owner_.domain(), owner_.object(), "tick", own, tag);
    ASSERT_EQ(detail::subscriberPids(owner_.domain(), owner_.object(), "tick").size(), 3u);
    ASSERT_TRUE(signal.publish(1));
    char bytes[4];
    // Four bytes are asked for so that a second or third notification would show up as a larger
    // count.
    const ssize_t got = ::read(notify.fd(), bytes, sizeof bytes);
    EXPECT_EQ(got, 1) << "exactly one byte in the FIFO";
}

TEST_F(SignalTest, PeerSubscriberIsNotifiedPushIsNot)
{
    IpcPeer peer({"join", owner_.domain().toStdString(), owner_.object().toStdString(), "peerchan"});
    // The publish below finds the peer only if its subscriber entry exists by then, so its READY
    // line is awaited first.
    ASSERT_EQ(peer.readLine(), "READY");
    const std::uint32_t peerPid = static_cast<std::uint32_t>(peer.pid());
    // Stand in for the peer's notify watch: a holder of its FIFO.
    ry::plat::NamedEvent peerNotify;
    ASSERT_TRUE(peerNotify.open(detail::notifyEventName(peerPid).view()).ok());
    Signal<std::uint64_t> signal(owner_, "peerchan");
    ASSERT_TRUE(signal.publish(5));
    // Consuming the notification here also clears it, so the check after the push speaks for the
    // push alone.
    EXPECT_TRUE(peerNotify.consume());

    RingQueue<10, std::uint64_t> queue(owner_, "peerqueue");
    // The peer is listed for the queue's channel too, so a missing notification cannot be put down
    // to a missing subscriber.
    detail::addSubscriber(owner_.domain(), owner_.object(), "peerqueue", peerPid, "");
    ASSERT_TRUE(queue.push(1));
    EXPECT_FALSE(peerNotify.consume()) << "a push sets only the queue's own event";
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(RingQueueTest, TenSlotsWithoutConsumer)
{
    RingQueue<10, std::uint64_t> queue(owner_, "calls");
    auto* layout = queue.mapping()->layout();
    for (std::uint64_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(queue.push(i));
        EXPECT_TRUE(queue.event()->consume()) << "each push leaves _evt set";
    }
    // A record goes to slot sequence % 10: record 1 to slot 1 and record 10 to slot 0.
    EXPECT_EQ(layout->slots[1].sequence, 1u);
    EXPECT_EQ(layout->slots[0].sequence, 10u);
    std::uint64_t value = 0;
    std::memcpy(&value, layout->slots[0].payload, 8);
    EXPECT_EQ(value, 10u);
    // With write at 10 and read at 0 the ten slots are taken, so the push is refused and must
    // leave writeSequence alone.
    EXPECT_FALSE(queue.push(11));
    EXPECT_EQ(layout->writeSequence, 10u);
    // Stands in for a consumer that took one record. Record 11 then fits and reuses slot 11 % 10 =
    // 1.
    detail::sharedU64(layout->readSequence).fetch_add(1);
    EXPECT_TRUE(queue.push(11));
    EXPECT_EQ(layout->slots[1].sequence, 11u);
}

TEST_F(RingQueueTest, SecondSignatureFailsAndKeepsNoHandle)
{
    IpcPeer peer({"endpoint", owner_.domain().toStdString(), "obj", "shared", "u64"});
    ASSERT_EQ(peer.readLine(), "READY");
    RingQueue<10, RyString> warm(owner_, "warm");  // the scope's own descriptors
    const int before = openDescriptorCount();
    try {
        // The peer still holds "shared" with an integer signature, so opening it for text has to
        // throw from the constructor.
        RingQueue<10, RyString> queue(owner_, "shared");
        FAIL() << "constructed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SHM type mismatch (subscriber/publisher types differ)");
    }
    EXPECT_EQ(openDescriptorCount(), before);
    // The same mismatch seen from another process, while the first peer keeps the channel open.
    IpcPeer second({"endpoint", owner_.domain().toStdString(), "obj", "shared", "text"});
    EXPECT_EQ(second.readLine(), "ERROR SHM type mismatch (subscriber/publisher types differ)");
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(RingQueueTest, FailedKernelObjectsAreUndone)
{
    struct Case {
        const char* name;
        ry::plat::IpcObjectKind failing;
        const char* text;
    };
    const Case cases[] = {
        {"semaphore", ry::plat::IpcObjectKind::Semaphore, "CreateSemaphore failed"},
        {"event", ry::plat::IpcObjectKind::Event, "CreateEvent failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString channel = RyString("undo_") + c.name;
        {
            // Every kernel object of the channel exists already, so the check
            // below sees what the failed endpoint kept open.
            RingQueue<10, std::uint64_t> warm(owner_, channel);
        }
        const int before = openDescriptorCount();
        // Armed only after warm is gone, since the failure hits the next open of that kind and
        // would otherwise strike warm's constructor.
        ry::plat::TEST_failNextIpcOpen(c.failing);
        try {
            RingQueue<10, std::uint64_t> queue(owner_, channel);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        EXPECT_EQ(openDescriptorCount(), before);
        // The entry can stem from warm as well, so this shows that the failing constructor does
        // not take it out again.
        const auto entries = detail::RegistryTable::open(owner_.domain())->table();
        bool registered = false;
        for (std::uint32_t i = 0; i < entries->count; ++i)
            registered |= entries->entries[i].key == detail::registryKey(owner_.domain(), "obj", channel);
        EXPECT_TRUE(registered) << "the registry entry stays";
    }
}

TEST_F(RingQueueTest, TwoEndpointsAndAKeptMapping)
{
    auto first = std::make_unique<RingQueue<10, std::uint64_t>>(owner_, "twice");
    RingQueue<10, std::uint64_t> second(owner_, "twice");
    // The mapping is held separately from the endpoint, so resetting first leaves this view
    // usable. It then sees the push made through second, which continues the same sequence from 1
    // to 2.
    auto kept = first->mapping();
    ASSERT_TRUE(first->push(1));
    first.reset();
    EXPECT_TRUE(second.push(2));
    EXPECT_EQ(kept->layout()->writeSequence, 2u) << "the kept view still reads the queue";

    auto signal = std::make_unique<Signal<std::uint64_t>>(owner_, "twice_sig");
    Signal<std::uint64_t> other(owner_, "twice_sig");
    auto slot = signal->mapping();
    signal.reset();
    EXPECT_TRUE(other.publish(9));
    std::uint64_t value = 0;
    std::memcpy(&value, slot->layout()->payload, 8);
    EXPECT_EQ(value, 9u);
}
