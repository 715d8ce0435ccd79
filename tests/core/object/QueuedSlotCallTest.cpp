#include "core/object/QueuedSlotCall.h"

#include "ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

using objtest::HandOverEntry;
using objtest::RecordFixture;
using objtest::RecordingHandOver;
using objtest::ScopedCurrentRecord;
using ry::atomic::Thread;

namespace {

// Records what a delivery saw when its slot ran.
struct Seen {
    int calls = 0;
    RyObject* currentSender = reinterpret_cast<RyObject*>(1);
};

}  // namespace

// Every delivery here is queued to another record and kept by the recording
// hand-over, so the test decides when it runs or whether it is dropped.
class QueuedSlotCallTest : public RecordFixture {
protected:
    void SetUp() override
    {
        RecordFixture::SetUp();
        RecordingHandOver::install();
        other_ = objtest::recordOfAnotherThread("receiver thread");
    }
    void TearDown() override
    {
        RecordingHandOver::uninstall();
        other_.reset();
        RecordFixture::TearDown();
    }

    // A receiver living on the other record.
    std::unique_ptr<RyObject> makeReceiver()
    {
        ScopedCurrentRecord scope(other_.get());
        return std::make_unique<RyObject>();
    }

    // Connects a counting slot with `receiver` as context; `token` is owned by
    // the slot, so its use count shows whether the slot still exists.
    static void connectCounting(TestSender* sender, RyObject* receiver, Seen* seen,
                                const std::shared_ptr<int>& token)
    {
        RyObject::connectWithContext(sender, &TestSender::number, receiver, [seen, receiver, token](int) {
            ++seen->calls;
            seen->currentSender = receiver->currentSender();
        });
    }

    std::unique_ptr<Thread> other_;
};

TEST_F(QueuedSlotCallTest, RunsLaterWithTheSender)
{
    TestSender sender;
    auto receiver = makeReceiver();
    Seen seen;
    auto token = std::make_shared<int>();
    connectCounting(&sender, receiver.get(), &seen, token);
    sender.number(1);
    std::vector<HandOverEntry> handed = RecordingHandOver::take();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].target, other_.get());
    EXPECT_EQ(seen.calls, 0);
    handed[0].callable();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.currentSender, &sender);
}

TEST_F(QueuedSlotCallTest, DeferredDeliveryCases)
{
    struct Case {
        const char* name;
        bool destroyReceiverFirst;
        bool destroySenderFirst;
        bool run;  // else the delivery is dropped unrun
        int expectedCalls;
    };
    const Case cases[] = {
        {"receiver destroyed before the delivery runs", true, false, true, 0},
        {"sender destroyed first: the slot runs without sender", false, true, true, 1},
        {"delivery dropped unrun", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = std::make_unique<TestSender>();
        auto receiver = makeReceiver();
        Seen seen;
        auto token = std::make_shared<int>();
        connectCounting(sender.get(), receiver.get(), &seen, token);
        sender->number(2);
        std::vector<HandOverEntry> handed = RecordingHandOver::take();
        ASSERT_EQ(handed.size(), 1u);
        // The table entry is dropped (by the receiver's or the sender's
        // destructor, or here) so only the delivery still holds the slot.
        if (c.destroyReceiverFirst) {
            receiver.reset();
        } else if (c.destroySenderFirst) {
            sender.reset();
        } else {
            RyObject::disconnect(sender.get(), receiver.get());
        }
        EXPECT_EQ(token.use_count(), 2);
        if (c.run) {
            handed[0].callable();
        }
        EXPECT_EQ(seen.calls, c.expectedCalls);
        if (c.expectedCalls > 0) {
            EXPECT_EQ(seen.currentSender, nullptr);
        }
        handed.clear();
        EXPECT_EQ(token.use_count(), 1);
    }
}

TEST_F(QueuedSlotCallTest, ReceiverReplacedAtTheSameAddress)
{
    TestSender sender;
    alignas(RyObject) unsigned char storage[sizeof(RyObject)];
    RyObject* first = nullptr;
    {
        ScopedCurrentRecord scope(other_.get());
        first = new (storage) RyObject;
    }
    Seen seen;
    auto token = std::make_shared<int>();
    connectCounting(&sender, first, &seen, token);
    sender.number(3);
    std::vector<HandOverEntry> handed = RecordingHandOver::take();
    ASSERT_EQ(handed.size(), 1u);

    first->~RyObject();
    RyObject* second = nullptr;
    {
        ScopedCurrentRecord scope(other_.get());
        second = new (storage) RyObject;
    }
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    handed[0].callable();
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(second->currentSender(), nullptr);

    // The dead receiver's connections went with it: the new object at its
    // address gets nothing from a new emission either.
    sender.number(4);
    EXPECT_TRUE(RecordingHandOver::take().empty());
    EXPECT_EQ(seen.calls, 0);
    second->~RyObject();
}

TEST_F(QueuedSlotCallTest, BuiltDirectly)
{
    RyObject receiver;
    RyObject sender;
    int calls = 0;
    auto owner = std::shared_ptr<ISlotBase>(
        new SlotFunctionReceiver<RyObject, int>(&receiver, [&](int value) { calls += value; }));
    QueuedSlotCall<int> call(owner.get(), owner, &receiver, receiver.serial(), &sender, sender.serial(), 5);
    call();
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(receiver.currentSender(), &sender);

    // A slot over another argument list does nothing; so does a stale serial.
    QueuedSlotCall<RyString> wrongArgs(owner.get(), owner, &receiver, receiver.serial(), &sender, sender.serial(),
                                       RyString("x"));
    wrongArgs();
    QueuedSlotCall<int> staleReceiver(owner.get(), owner, &receiver, receiver.serial() + 1000, &sender,
                                      sender.serial(), 1);
    staleReceiver();
    EXPECT_EQ(calls, 5);
}
