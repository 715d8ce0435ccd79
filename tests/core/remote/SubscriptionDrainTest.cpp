// The pumps (queue and signal drains over raw slots) and the subscription
// handles made by connect.
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/Encoder.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/Registry.h"
#include "core/remote/RingQueue.h"
#include "core/remote/Signal.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/remote/SubscriptionConnect.h"
#include "core/remote/SubscriptionDrain.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/types/CapturedLogLines.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ry::ipc;
using DrainRequestQueue = RingQueue<10, std::uint64_t, std::uint32_t, RyString>;

using ry::test::spinUntil;

// Encodes one record as the queue's signature lays it out: 8 bytes of id, 4 of pid, a 4-byte text
// count and the text. The buffer starts at full payload size and is cut to what was used, so a
// client of "c" gives 17 bytes.
std::vector<std::uint8_t> request(std::uint64_t id, std::uint32_t pid, const std::string& client)
{
    std::vector<std::uint8_t> bytes(4096);
    detail::Encoder e(bytes.data(), bytes.size());
    e.writeU64(id);
    e.writeU32(pid);
    e.writeString(RyString(client));
    bytes.resize(e.used());
    return bytes;
}

// Writes record `sequence` raw into its slot, as a peer would.
template <typename Layout>
void writeSlot(Layout& q, std::uint64_t slotSequence, std::uint64_t index, const std::vector<std::uint8_t>& bytes,
               std::uint32_t length)
{
    // The index wraps by the capacity, so index 10 lands in slot 0. The stamped sequence is a
    // separate argument, which lets a caller leave a slot whose stamp does not belong to its
    // position.
    auto& slot = q.slots[index % Layout::kCapacity];
    slot.sequence = slotSequence;
    // The stored length is independent of the bytes copied, so a slot can claim fewer or more
    // bytes than it was given.
    slot.length = length;
    std::memcpy(slot.payload, bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
}

struct Seen {
    std::vector<std::uint64_t> ids;
};

// Runs drainQueue directly on a queue's mapping, without connect and without an event loop. The
// callback captures this, so the fixture has to stay at its address for as long as state is in
// use. As the last member, state is also destroyed first, before the vector its callback writes
// to.
struct DrainQueueFixture {
    Registry owner{RyString(ry::test::uniqueIpcName("drain")), RyString("obj")};
    DrainRequestQueue queue{owner, RyString("q")};
    Seen seen;
    using Callback = std::function<void(std::uint64_t, std::uint32_t, RyString)>;
    std::shared_ptr<detail::QueueState<10, Callback>> state;

    DrainQueueFixture()
    {
        state = std::make_shared<detail::QueueState<10, Callback>>(
            queue.mapping(), [this](std::uint64_t id, std::uint32_t, RyString) { seen.ids.push_back(id); }, false);
        // The state is built by hand, so the mutex guarding the queue has to be opened here too,
        // before the first drain.
        state->mutex = detail::tryOpenSubscriptionMutex(queue.shmName());
    }
    auto& layout() { return *queue.mapping()->layout(); }
    // The types after Callback are the record's fields in order; they decide how the payload is
    // decoded.
    void drain() { detail::drainQueue<10, Callback, std::uint64_t, std::uint32_t, RyString>(state); }
};

}  // namespace

TEST(SubscriptionDrainTest, QueueTable)
{
    struct Row {
        const char* name;
        std::function<void(DrainQueueFixture&)> write;  // read sequence starts at 4
        std::vector<std::uint64_t> delivered;
        std::uint64_t readAfter;
    };
    const std::vector<Row> rows = {
        {"5, 6, 7 in order",
         [](DrainQueueFixture& f) {
             // The ids are ten times the sequence, so 50, 60, 70 in the result can only come from
             // the decoded payloads.
             for (std::uint64_t s = 5; s <= 7; ++s) {
                 auto r = request(s * 10, 1, "c");
                 writeSlot(f.layout(), s, s, r, static_cast<std::uint32_t>(r.size()));
             }
             f.layout().writeSequence = 7;
         },
         {50, 60, 70}, 7},
        {"stale slot skipped",
         [](DrainQueueFixture& f) {
             auto r = request(50, 1, "c");
             // The argument converts to 2^64 - 5, one lap of ten below 5 in unsigned arithmetic.
             // The stamp in slot 5 is therefore not the 5 the reader expects, and the record is
             // passed over without stopping at it: 6 is still delivered.
             writeSlot(f.layout(), 5 - 10, 5, r, static_cast<std::uint32_t>(r.size()));  // from an earlier lap
             auto r6 = request(60, 1, "c");
             writeSlot(f.layout(), 6, 6, r6, static_cast<std::uint32_t>(r6.size()));
             f.layout().writeSequence = 6;
         },
         {60}, 6},
        {"11 bytes consumed, not delivered",
         [](DrainQueueFixture& f) {
             auto r = request(50, 1, "c");
             // The id and pid alone need 12 bytes, so decoding runs out in the pid. The read
             // sequence still moves on to 5, otherwise one bad record would block the queue for
             // good.
             writeSlot(f.layout(), 5, 5, r, 11);
             f.layout().writeSequence = 5;
         },
         {}, 5},
        {"text count past the end",
         [](DrainQueueFixture& f) {
             auto r = request(50, 1, "abc");
             // Byte 12 follows the id and the pid and is the lowest byte of the text count. The
             // record is only 19 bytes long, so a count of 200 reaches beyond it and the record is
             // dropped.
             r[12] = 200;  // count 200, three bytes present
             writeSlot(f.layout(), 5, 5, r, static_cast<std::uint32_t>(r.size()));
             f.layout().writeSequence = 5;
         },
         {}, 5},
        {"trailing bytes delivered",
         [](DrainQueueFixture& f) {
             auto r = request(50, 1, "c");
             const auto n = static_cast<std::uint32_t>(r.size());
             // Two bytes are left over once the three fields are read. They do not make the record
             // invalid, so 19 bytes deliver the same id as 17.
             r.push_back(9);
             r.push_back(9);
             writeSlot(f.layout(), 5, 5, r, n + 2);
             f.layout().writeSequence = 5;
         },
         {50}, 5},
        {"length 5000 consumed",
         [](DrainQueueFixture& f) {
             auto r = request(50, 1, "c");
             // A length of 5000 is beyond the 4096-byte payload. The record has to be consumed
             // without being decoded, since reading that far would run past the slot.
             writeSlot(f.layout(), 5, 5, r, 5000);
             f.layout().writeSequence = 5;
         },
         {}, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DrainQueueFixture f;
        // Equal sequences mean an empty queue, so the first record a drain looks at is 5. Both are
        // set before the row writes, because each row then raises writeSequence itself.
        f.layout().writeSequence = 4;
        f.layout().readSequence = 4;
        row.write(f);
        f.drain();
        EXPECT_EQ(f.seen.ids, row.delivered);
        EXPECT_EQ(f.layout().readSequence, row.readAfter);
        // A busy flag left set would turn away the next drain, so it has to be cleared after bad
        // records as well.
        EXPECT_FALSE(f.state->busy.load());
    }
}

TEST(SubscriptionDrainTest, CorruptedHeadersReturnAtOnceAndTheNextPushIsDelivered)
{
    struct Row {
        const char* name;
        std::uint64_t write;
        std::uint64_t read;
    };
    // In both rows the unsigned distance from read to write is far above the capacity of 10: 2^63
    // in the first, and 20 - 25 = 2^64 - 5 in the second. Walking it record by record would
    // practically never end.
    for (const Row& row : {Row{"w = 2^63, r = 0", 1ULL << 63, 0}, Row{"r = w + 5", 20, 25}}) {
        SCOPED_TRACE(row.name);
        DrainQueueFixture f;
        f.layout().writeSequence = row.write;
        f.layout().readSequence = row.read;
        f.drain();  // a hang here fails the whole test by its time-out
        EXPECT_TRUE(f.seen.ids.empty());
        // The subtraction is unsigned, so it also fails for a read sequence above write. It passes
        // only if the drain moved read to at most ten records behind write.
        EXPECT_LE(row.write - f.layout().readSequence, 10u);
        // The push needs a sane distance to find room, so it doubles as a check that the header
        // was repaired. Only 99 may arrive, nothing from the skipped range.
        ASSERT_TRUE(f.queue.push(99, 1, RyString("c")));
        f.drain();
        EXPECT_EQ(f.seen.ids, (std::vector<std::uint64_t>{99}));
    }
}

TEST(SubscriptionDrainTest, ThrowingCallbackLogsOnceAndTheOtherRecordsAreDelivered)
{
    CapturedLogLines log("ry.core.remote.subscriptiondrain");
    Registry owner{RyString(ry::test::uniqueIpcName("throw")), RyString("obj")};
    DrainRequestQueue queue{owner, RyString("q")};
    std::vector<std::uint64_t> seen;
    using Callback = std::function<void(std::uint64_t, std::uint32_t, RyString)>;
    auto state = std::make_shared<detail::QueueState<10, Callback>>(
        queue.mapping(),
        [&](std::uint64_t id, std::uint32_t, RyString) {
            // The middle one of three records throws, so the result shows both that an earlier
            // delivery stands and that the drain goes on to the next record.
            if (id == 2) {
                throw std::runtime_error("boom");
            }
            seen.push_back(id);
        },
        false);
    state->mutex = detail::tryOpenSubscriptionMutex(queue.shmName());
    for (std::uint64_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(queue.push(id, 1, RyString("c")));
    }
    detail::drainQueue<10, Callback, std::uint64_t, std::uint32_t, RyString>(state);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(log.onlyLineContains("[ry::ipc] Subscription callback failed: boom"));
    EXPECT_FALSE(state->busy.load());
    // A further record shows that the failed drain left the state usable. Record 2 is not tried
    // again: it was consumed although its callback threw.
    ASSERT_TRUE(queue.push(4, 1, RyString("c")));
    detail::drainQueue<10, Callback, std::uint64_t, std::uint32_t, RyString>(state);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 3, 4}));
}

TEST(SubscriptionDrainTest, SignalLatestValueInitialDrainAndEmptySize)
{
    Registry owner{RyString(ry::test::uniqueIpcName("sig")), RyString("obj")};
    Signal<std::uint64_t, RyString> signal(owner, RyString("s"));
    using Callback = std::function<void(std::uint64_t, RyString)>;
    std::vector<std::string> seen;
    // Builds a signal state over the shared slot. Its lastSequence is the slot's current sequence,
    // so a value published earlier counts as seen unless initial is set. The mutex has to be
    // opened before the first drain.
    auto make = [&](bool initial) {
        auto state = std::make_shared<detail::SignalState<Callback>>(
            signal.mapping(), [&](std::uint64_t id, RyString t) { seen.push_back(std::to_string(id) + t.toStdString()); },
            initial);
        state->mutex = detail::tryOpenSubscriptionMutex(signal.shmName());
        state->lastSequence = signal.mapping()->layout()->sequence;
        return state;
    };
    auto drain = [](const std::shared_ptr<detail::SignalState<Callback>>& s) {
        detail::drainSignal<Callback, std::uint64_t, RyString>(s);
    };
    {
        SCOPED_TRACE("never published: nothing, also with the initial drain");
        // The initial drain is asked for, but no value was ever published, so it must not call
        // back with an empty slot.
        auto s = make(true);
        drain(s);
        EXPECT_TRUE(seen.empty());
    }
    {
        SCOPED_TRACE("two publishes between drains: only the second");
        auto s = make(false);
        // The slot keeps only the latest message, so "1a" is overwritten before a drain sees it.
        // The second drain finds the sequence unchanged and delivers nothing more.
        signal.publish(1, RyString("a"));
        signal.publish(2, RyString("b"));
        drain(s);
        drain(s);
        EXPECT_EQ(seen, (std::vector<std::string>{"2b"}));
    }
    seen.clear();
    {
        SCOPED_TRACE("initial drain: the current value exactly once");
        // This state is made after both publishes, so its lastSequence already matches the slot.
        // Only the initial flag lets "2b" through, and initialDone keeps the second drain from
        // repeating it.
        auto s = make(true);
        drain(s);
        drain(s);
        EXPECT_EQ(seen, (std::vector<std::string>{"2b"}));
        EXPECT_TRUE(s->initialDone);
    }
    seen.clear();
    {
        SCOPED_TRACE("size 0: nothing, lastSequence advances");
        auto s = make(false);
        auto& slot = *signal.mapping()->layout();
        // The header is changed directly: the raised sequence makes the drain look at the slot,
        // and the zero size gives it nothing to decode. lastSequence has to advance all the same,
        // or the empty message would count as new on each drain.
        slot.size = 0;
        slot.sequence += 1;
        drain(s);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(s->lastSequence, slot.sequence);
    }
}

TEST(SubscriptionConnectTest, TagsWithoutAnApplicationCountPerQueueClass)
{
    // Without an application connect uses the poll form, which gives each handle a numbered tag.
    // With one, the tag stays empty, so this precondition decides what the test sees.
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    Registry owner{RyString(ry::test::uniqueIpcName("tags")), RyString("obj")};
    DrainRequestQueue a(owner, RyString("a"));
    // The capacity is part of the type, so 25 makes this a different queue class with its own tag
    // count.
    RingQueue<25, std::uint64_t, std::uint32_t, RyString> b(owner, RyString("b"));
    const std::string prefix = "__rqsub__" + std::to_string(ry::plat::currentProcessId()) + "|";
    auto callback = [](std::uint64_t, std::uint32_t, RyString) {};
    auto first = a.connect(callback);
    auto second = a.connect(callback);
    auto other = b.connect(callback);
    // Each lambda expression has a type of its own, so this connect starts counting at 1 again
    // although queue a has already given out 1 and 2. The count thus depends on the callback type
    // as well as on the queue class.
    auto otherCallback = a.connect([](std::uint64_t, std::uint32_t, RyString) {});
    EXPECT_EQ(first.tag, RyString(prefix + "1"));
    EXPECT_EQ(second.tag, RyString(prefix + "2"));
    EXPECT_EQ(other.tag, RyString(prefix + "1"));
    EXPECT_EQ(otherCallback.tag, RyString(prefix + "1"));
    // The poll form is driven by a poll task, so pollTaskId is set and there is no dispatcher wait
    // to remember.
    EXPECT_NE(first.pollTaskId, 0u);
    EXPECT_EQ(first.waitId, 0u);
}

TEST(SubscriptionConnectTest, WithAnApplicationTheTagIsEmptyAndDrainNowRunsAfterConnect)
{
    ry::test::runInLoop([] {
        Registry owner{RyString(ry::test::uniqueIpcName("app")), RyString("obj")};
        DrainRequestQueue queue(owner, RyString("q"));
        // Pushed before anybody is connected, so the record is there for the initial drain to
        // find.
        ASSERT_TRUE(queue.push(5, 1, RyString("waiting")));
        std::vector<std::uint64_t> seen;
        std::thread::id ranOn;
        // The handle is declared after seen and ranOn and is therefore destroyed before the locals
        // its callback writes to.
        auto handle = queue.connect(
            [&](std::uint64_t id, std::uint32_t, RyString) {
                seen.push_back(id);
                ranOn = std::this_thread::get_id();
            },
            true, 0);
        EXPECT_TRUE(seen.empty());  // not inside connect
        EXPECT_TRUE(handle.tag.isEmpty());
        EXPECT_NE(handle.waitId, 0u);
        spinUntil([&] { return !seen.empty(); }, "the initial drain");
        EXPECT_EQ(seen, (std::vector<std::uint64_t>{5}));
        // Delivery belongs on the thread that called connect, which is the one running this loop.
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        // A later push arrives through the watched event.
        ASSERT_TRUE(queue.push(6, 1, RyString("later")));
        spinUntil([&] { return seen.size() == 2; }, "the pushed record");
    });
}

TEST(SubscriptionConnectTest, StopTwiceUnregistersOnceAndMoveStopsTheTarget)
{
    ry::test::runInLoop([] {
        Registry owner{RyString(ry::test::uniqueIpcName("stop")), RyString("obj")};
        DrainRequestQueue queue(owner, RyString("q"));
        auto cb = [](std::uint64_t, std::uint32_t, RyString) {};
        auto pids = [&] { return detail::subscriberPids(owner.domain(), owner.object(), RyString("q")).size(); };
        // With an application the tag is empty for both, so the two handles meet in a single
        // subscriber entry with two shares.
        auto one = queue.connect(cb);
        auto two = queue.connect(cb);  // the same entry, refCount 2
        EXPECT_EQ(pids(), 1u);
        one.stop();
        // The first stop lowers the count from 2 to 1. If the second lowered it again, the entry
        // would vanish while two is still subscribed.
        one.stop();
        EXPECT_EQ(pids(), 1u);  // two still holds it
        two.stop();
        EXPECT_EQ(pids(), 0u);

        // The same template arguments as queue give handles of one type, which the move assignment
        // below needs. The other channel name keeps the two entries apart.
        RingQueue<10, std::uint64_t, std::uint32_t, RyString> other(owner, RyString("r"));
        auto target = other.connect(cb);
        auto source = queue.connect(cb);
        EXPECT_EQ(detail::subscriberPids(owner.domain(), owner.object(), RyString("r")).size(), 1u);
        // The move has to release target's share of "r" before it takes over the one of "q". The
        // source is left with waitId 0 and registered false, so stopping or destroying it takes
        // nothing away from target.
        target = std::move(source);  // the target's subscription ends first
        EXPECT_EQ(detail::subscriberPids(owner.domain(), owner.object(), RyString("r")).size(), 0u);
        EXPECT_EQ(source.waitId, 0u);
        EXPECT_FALSE(source.registered);
        EXPECT_EQ(pids(), 1u);
    });
}

TEST(SubscriptionConnectTest, AutoUnsubscribeThenStopRemovesTheSharedEntryOnce)
{
    ry::test::runInLoop([] {
        Registry owner{RyString(ry::test::uniqueIpcName("autostop")), RyString("obj")};
        DrainRequestQueue queue(owner, RyString("q"));
        auto cb = [](std::uint64_t, std::uint32_t, RyString) {};
        auto pids = [&] { return detail::subscriberPids(owner.domain(), owner.object(), RyString("q")).size(); };
        // keeper and timed share one entry, so its count of 2 shows whose share is given back and
        // when.
        auto keeper = queue.connect(cb);
        auto timed = queue.connect(cb, false, 5);
        // The flag is awaited instead of a fixed delay, since the timer needs the loop to run.
        // autoDone is a pointer and is tested before it is read.
        spinUntil([&] { return timed.autoDone && timed.autoDone->load(); }, "the auto-unsubscribe timer");
        EXPECT_EQ(pids(), 1u);
        // The timer has already lowered the count from 2 to 1. This stop must notice that and
        // leave it, or keeper's entry would be removed with keeper still connected.
        timed.stop();
        EXPECT_EQ(pids(), 1u);  // keeper's share stays
        keeper.stop();
        EXPECT_EQ(pids(), 0u);
    });
}

TEST(SubscriptionConnectTest, FailingKernelObjectsThrowTheTextAndRegisterNothing)
{
    struct Row {
        const char* name;
        bool application;
        ry::plat::IpcObjectKind kind;
        const char* text;
    };
    // The form follows from whether an application exists, and each form reports a failed mutex
    // with its own text.
    const std::vector<Row> rows = {
        {"mutex, dispatcher form", true, ry::plat::IpcObjectKind::Mutex, "CreateMutex (sub) failed"},
        {"event, dispatcher form", true, ry::plat::IpcObjectKind::Event, "CreateEvent (sub) failed"},
        {"mutex, poll form", false, ry::plat::IpcObjectKind::Mutex, "CreateMutex (loop sub) failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto body = [&] {
            Registry owner{RyString(ry::test::uniqueIpcName("fail")), RyString("obj")};
            DrainRequestQueue queue(owner, RyString("q"));
            // Armed after the queue is built, because its constructor opens kernel objects too and
            // would use up the single failure meant for connect.
            ry::plat::TEST_failNextIpcOpen(row.kind);
            try {
                auto handle = queue.connect([](std::uint64_t, std::uint32_t, RyString) {});
                ADD_FAILURE() << "connect did not throw";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), row.text);
            }
            // A throwing connect hands out no handle that could unregister later, so it must not
            // leave a subscriber entry behind.
            EXPECT_TRUE(detail::subscriberPids(owner.domain(), owner.object(), RyString("q")).empty());
        };
        // The same body runs in both branches; only the application that runInLoop provides makes
        // connect choose the dispatcher form.
        if (row.application) {
            ry::test::runInLoop(body);
        } else {
            body();
        }
    }
}

TEST(SubscriptionDrainTest, NestedDrainIsRerunAfterTheHandlerReturns)
{
    ry::test::runInLoop([] {
        Registry owner{RyString(ry::test::uniqueIpcName("nest")), RyString("obj")};
        DrainRequestQueue queue(owner, RyString("q"));
        std::vector<std::uint64_t> seen;
        auto handle = queue.connect([&](std::uint64_t id, std::uint32_t, RyString) {
            seen.push_back(id);
            // The handler for record 1 pushes record 2 and runs a loop of its own while the drain
            // that called it is still on the stack.
            if (id == 1) {
                EXPECT_TRUE(queue.push(2, 1, RyString("second")));
                RyEventLoop nested;
                nested.exec(50);  // the drain the push causes finds busy set
                // Record 2 must not be delivered inside the handler for record 1, even though the
                // nested loop has had time to react to the push.
                EXPECT_EQ(seen.size(), 1u);
            }
        });
        ASSERT_TRUE(queue.push(1, 1, RyString("first")));
        // No further push follows, so the notification that met the busy state has to be
        // remembered and lead to another drain once the handler is back.
        spinUntil([&] { return seen.size() == 2; }, "the second record without a third push");
        EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    });
}

TEST(SubscriptionDrainTest, TryLockLostToAnotherHolderIsRetried)
{
    ry::test::runInLoop([] {
        Registry owner{RyString(ry::test::uniqueIpcName("held")), RyString("obj")};
        DrainRequestQueue queue(owner, RyString("q"));
        std::vector<std::uint64_t> seen;
        auto handle = queue.connect([&](std::uint64_t id, std::uint32_t, RyString) { seen.push_back(id); });
        // locked tells this thread that the record is written and the mutex taken; release tells
        // the holder when to give it up.
        std::promise<void> locked, release;
        auto released = release.get_future().share();
        // The lock has to belong to another thread, so that the loop on this one keeps turning
        // while its drain cannot get it.
        std::thread holder([&, released] {
            ry::plat::NamedMutex mutex;
            // Opened by name, so this is a second handle to the very mutex the drain tries to
            // take.
            ASSERT_TRUE(mutex.open((queue.shmName() + "_mtx").view()).ok());
            ASSERT_TRUE(ry::plat::lockHeld(mutex.lock()));
            auto& q = *queue.mapping()->layout();
            auto r = request(7, 1, "c");
            writeSlot(q, 1, 1, r, static_cast<std::uint32_t>(r.size()));
            q.writeSequence = 1;
            // The event is set while the mutex is held, so the drain it triggers fails its
            // try-lock. Nothing is signalled after the unlock, so the record arrives only if the
            // drain retries by itself.
            queue.event()->set();  // the only notification
            locked.set_value();
            released.wait();
            mutex.unlock();
        });
        locked.get_future().wait();
        // More than 30 turns have to pass while the lock is held. A drain that waited for the
        // mutex would stop the loop here, and the test would never reach the release.
        int turns = 0;
        spinUntil([&] { return ++turns > 30; }, "loop turns while the lock is held");  // other work runs
        EXPECT_TRUE(seen.empty());
        release.set_value();
        holder.join();
        spinUntil([&] { return !seen.empty(); }, "the value after the release");
        EXPECT_EQ(seen, (std::vector<std::uint64_t>{7}));
    });
}

namespace {

// The peer takes the endpoint's "_mtx", writes its pid as a record, sets the
// one notification and holds the lock; the release notifies nobody.
template <typename Endpoint>
void peerHoldRow(bool queue)
{
    SCOPED_TRACE(queue ? "queue" : "signal");
    ry::test::runInLoop(
        [queue] {
            const RyString domain(ry::test::uniqueIpcName("peerhold"));
            Registry owner{domain, RyString("obj")};
            Endpoint endpoint(owner, RyString("chan"));
            std::vector<std::string> events;
            auto handle = endpoint.connect([&](std::uint64_t value) { events.push_back("value " + std::to_string(value)); });
            auto& layout = *endpoint.mapping()->layout();
            std::uint64_t* written = nullptr;
            // A queue counts its records in writeSequence, a signal in sequence. The branch is
            // chosen at compile time, because naming the member the layout lacks would not
            // compile.
            if constexpr (requires { layout.writeSequence; })
                written = &layout.writeSequence;
            else
                written = &layout.sequence;
            // Read before the peer starts, so that the peer's own write is the single step
            // expected at the end.
            const std::uint64_t before = detail::sharedU64(*written).load();
            std::vector<std::string> args{"hold", domain.toStdString(), "obj", "chan", "1500"};
            if (queue)
                args.push_back("queue");
            ry::test::IpcPeer peer(args);
            ASSERT_TRUE(peer.started());
            // From this line on the peer has written its record and holds the lock, so the drain
            // cannot get through yet.
            ASSERT_EQ(peer.readLine(), "HELD");
            // Posted after the peer reported the lock and yet expected first in events: the loop
            // has to run other work while the drain is waiting for its turn.
            RyCoreApplication::instance()->postCallable([&] { events.push_back("work"); });
            spinUntil([&] { return events.size() == 2; }, "the held value after the release");
            EXPECT_EQ(events, (std::vector<std::string>{"work", "value " + std::to_string(peer.pid())}));
            EXPECT_EQ(peer.readLine(), "RELEASED");
            // Exactly one step shows that the value came from the write under the lock, not from a
            // later one that would have brought a notification of its own.
            EXPECT_EQ(detail::sharedU64(*written).load(), before + 1);  // no further publish or push
            handle.stop();
            EXPECT_EQ(peer.finish(), 0);
        },
        60000ms);
}

}  // namespace

TEST(SubscriptionDrainTest, PeerHolderThatDoesNotNotifyIsDeliveredAfterTheRelease)
{
    peerHoldRow<Signal<std::uint64_t>>(false);
    peerHoldRow<RingQueue<10, std::uint64_t>>(true);
}

TEST(SubscriptionConnectTest, PeerPushIsDeliveredOnTheSubscribingThread)
{
    ry::test::runInLoop(
        [] {
            const RyString domain(ry::test::uniqueIpcName("peerpush"));
            Registry owner{domain, RyString("obj")};
            RingQueue<10, std::uint64_t> queue(owner, RyString("chan"));
            std::vector<std::uint64_t> values;
            std::vector<std::thread::id> threads;
            auto handle = queue.connect([&](std::uint64_t value) {
                values.push_back(value);
                threads.push_back(std::this_thread::get_id());
            });
            // The text lists the payload bytes in memory order. Read as a little-endian integer,
            // 08 07 06 05 04 03 02 01 becomes 0x0102030405060708.
            ry::test::IpcPeer peer({"push", domain.toStdString(), "obj", "chan", "0807060504030201"});
            ASSERT_TRUE(peer.started());
            ASSERT_EQ(peer.readLine(), "PUSHED");
            spinUntil([&] { return !values.empty(); }, "the pushed record");
            EXPECT_EQ(values, std::vector<std::uint64_t>{0x0102030405060708ULL});
            // One thread id also means one call: the record is delivered once, on the thread that
            // connected.
            EXPECT_EQ(threads, std::vector<std::thread::id>{std::this_thread::get_id()});
            handle.stop();
            EXPECT_EQ(peer.finish(), 0);
        },
        60000ms);
}

namespace {

// Fills `lane` of the calling thread's application until a post is refused;
// the items run once this fiber lets the loop go on.
void saturateLane(int lane = 0)
{
    RyCoreApplication* app = RyCoreApplication::instance();
    // The counter covers the whole life of the pool, so a refusal is recognised by a change from
    // this value.
    const auto before = app->fiberPool().stats().rejected;
    // The upper bound ends the loop if the lane never fills up; the check after it then fails with
    // the lane's number.
    for (int i = 0; i < 100000 && app->fiberPool().stats().rejected == before; ++i) {
        (void)app->tryPostOnLane([] {}, lane, false);
    }
    ASSERT_GT(app->fiberPool().stats().rejected, before) << "lane " << lane << " never refused a post";
}

}  // namespace

TEST(SubscriptionConnectTest, ExecutorPostMetByAFullLaneIsKeptAndDeliveredOnceItHasRoom)
{
    ry::test::runInLoop(
        [] {
            Registry owner{RyString(ry::test::uniqueIpcName("refexec")), RyString("obj")};
            DrainRequestQueue queue(owner, RyString("q"));
            std::vector<std::uint64_t> seen;
            auto handle = queue.connect([&](std::uint64_t id, std::uint32_t, RyString) { seen.push_back(id); });
            RyCoreApplication* app = RyCoreApplication::instance();
            // The lane is filled before the push, so the post that should start the drain finds no
            // room.
            saturateLane();
            // Read after the lane was filled, because filling it ends with a refusal that must not
            // count against the delivery.
            const auto rejected = app->fiberPool().stats().rejected;
            ASSERT_TRUE(queue.push(1, 1, RyString("c")));  // one push only
            // The limit of 20 s lies below the 30 s given to the whole loop, so this message
            // appears before the general time-out does.
            const auto limit = std::chrono::steady_clock::now() + 20s;
            while (app->TEST_keptDeliveryCount() == 0) {  // the executor's post is kept
                ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the executor's post was never kept";
                // Sleeping holds up the loop's own thread. The queued items cannot run and make
                // room meanwhile, so the post really meets a full lane.
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(seen.empty());
            // Spinning lets the loop go on, so the filler items drain away and the kept post gets
            // its turn.
            spinUntil([&] { return !seen.empty(); }, "the request after the lane freed");
            EXPECT_EQ(seen, (std::vector<std::uint64_t>{1}));
            EXPECT_EQ(app->fiberPool().stats().rejected, rejected) << "the executor's post was refused";
        },
        std::chrono::milliseconds(30000), RyFiberPool::Config{2, 2, 0, 256 * 1024});
}

TEST(SubscriptionConnectTest, RefusedInitialDrainStillServesTheWaitingRecord)
{
    ry::test::runInLoop(
        [] {
            Registry owner{RyString(ry::test::uniqueIpcName("refinit")), RyString("obj")};
            DrainRequestQueue queue(owner, RyString("q"));
            // A record that waits from before, its event long consumed.
            auto& q = *queue.mapping()->layout();
            // The record is written into the slot directly instead of being pushed, so no event is
            // set and only the initial drain can find it.
            auto r = request(3, 1, "c");
            writeSlot(q, 1, 1, r, static_cast<std::uint32_t>(r.size()));
            q.writeSequence = 1;
            std::vector<std::uint64_t> seen;
            // The lane is full before connect is called, so the first attempt to post the initial
            // drain meets no room and has to be made good later.
            saturateLane();
            auto handle = queue.connect([&](std::uint64_t id, std::uint32_t, RyString) { seen.push_back(id); }, true, 0);
            spinUntil([&] { return !seen.empty(); }, "the waiting record");
            EXPECT_EQ(seen, (std::vector<std::uint64_t>{3}));
        },
        std::chrono::milliseconds(30000), RyFiberPool::Config{2, 2, 0, 256 * 1024});
}

TEST(SubscriptionConnectTest, RefusedFirstPollStillDeliversTheCurrentSignalValue)
{
    ry::test::runInLoop(
        [] {
            Registry owner{RyString(ry::test::uniqueIpcName("refpoll")), RyString("obj")};
            Signal<std::uint64_t, RyString> signal(owner, RyString("s"));
            ASSERT_TRUE(signal.publish(5, RyString("before")));  // sets no event for a later subscriber
            std::vector<std::string> seen;
            // Lane 2 is filled instead of the default lane, before connect, so that the first poll
            // of the signal meets the refusal.
            saturateLane(2);
            // The value was published before the subscription and counts as seen, so the initial
            // delivery asked for by the last argument is its only way to the callback.
            auto handle = signal.connect(
                [&](std::uint64_t id, RyString text) { seen.push_back(std::to_string(id) + text.toStdString()); },
                true);
            spinUntil([&] { return !seen.empty(); }, "the value published before the subscription");
            EXPECT_EQ(seen, (std::vector<std::string>{"5before"}));
        },
        std::chrono::milliseconds(30000), RyFiberPool::Config{4, 4, 0, 256 * 1024});
}

TEST(SubscriptionConnectTest, RefusedWatchIsLoggedAndTheEntryIsKept)
{
    CapturedLogLines log("ry.core.remote.subscriptionconnect");
    ry::test::runInLoop([&] {
        Registry owner{RyString(ry::test::uniqueIpcName("refwatch")), RyString("obj")};
        DrainRequestQueue queue(owner, RyString("q"));
        RyCoreApplication::instance()->ioDispatcher().stop();  // refuses every later watch
        auto handle = queue.connect([](std::uint64_t, std::uint32_t, RyString) {});
        // connect does not throw when the watch is refused. It returns a handle without a wait,
        // and its subscriber entry stays in the table.
        EXPECT_EQ(handle.waitId, 0u);
        EXPECT_EQ(detail::subscriberPids(owner.domain(), owner.object(), RyString("q")).size(), 1u);
        EXPECT_TRUE(log.onlyLineContains("[ry::ipc] Dispatcher refused the watch of " + queue.shmName().toStdString() +
                                         "_evt"));
    });
}

// Subscriptions made while the loop's pool is full: each first poll meets a
// full pool and is kept (none refused); every current value arrives once the
// pool drains.
TEST(SubscriptionConnectTest, SignalsSubscribedOnAFullPoolDeliverEveryValueOnceItDrains)
{
    ry::test::runInLoop(
        [] {
            constexpr int kSignals = 10;
            Registry owner{RyString(ry::test::uniqueIpcName("fullsig")), RyString("obj")};
            std::vector<std::unique_ptr<Signal<std::uint64_t>>> signals;
            for (int i = 0; i < kSignals; ++i) {
                signals.push_back(std::make_unique<Signal<std::uint64_t>>(owner, RyString("s" + std::to_string(i))));
                // The values 100 to 109 are distinct and published before anybody subscribes, so a
                // lost or doubled delivery can be told from the result.
                ASSERT_TRUE(signals.back()->publish(static_cast<std::uint64_t>(100 + i)));
            }
            RyCoreApplication* app = RyCoreApplication::instance();
            std::vector<std::uint64_t> seen;
            std::vector<detail::SignalSubscriptionRecord> handles;
            const auto rejected = app->fiberPool().stats().rejected;
            {
                // The pool stays full until this block ends. The handles are kept in a vector
                // outside it, so the subscriptions are still alive when the pool drains.
                ry::test::FullPool full(887000);
                for (auto& signal : signals)
                    handles.push_back(signal->connect([&](std::uint64_t value) { seen.push_back(value); }, true));
                EXPECT_TRUE(seen.empty());
            }
            ry::test::loopUntil([&] { return seen.size() == kSignals; }, "every current value");
            // An unchanged count shows that the first polls were kept while the pool was full, not
            // refused and posted again.
            EXPECT_EQ(app->fiberPool().stats().rejected, rejected) << "a delivery was refused";
            // The order of arrival is not fixed. Sorted, ten values that match 100 to 109 one by
            // one mean that each signal delivered exactly once.
            std::sort(seen.begin(), seen.end());
            for (int i = 0; i < kSignals; ++i)
                EXPECT_EQ(seen[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(100 + i));
        });
}
