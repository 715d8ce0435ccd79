#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"

#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"
#include "support/wait/Arrives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ry::atomic::Thread;
using ry::test::arrives;

// The address of a record that lived and died; never dereferenced.
Thread* deadRecord()
{
    auto* record = new Thread("dead");
    volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(record);
    delete record;
    return reinterpret_cast<Thread*>(address);
}

// Runs `work` on `thread`'s loop and waits for it.
void onThread(RyThread& thread, const std::function<void()>& work)
{
    std::promise<void> ran;
    thread.post([&] {
        work();
        ran.set_value();
    });
    auto future = ran.get_future();
    arrives(future, "work posted to the other thread");
}

// Re-posts itself on the calling thread's loop `rounds` times (each round lets
// the loop take other work, posted events included), then calls `then`.
void afterLoopRounds(int rounds, std::function<void()> then)
{
    RyCoreApplication::instance()->postEvent([rounds, then] {
        if (rounds <= 0) {
            then();
        } else {
            afterLoopRounds(rounds - 1, then);
        }
    });
}

// Runs `then` when an event it is sent arrives: posted events are FIFO, so
// it runs after every event queued before it.
class EventTrigger : public RyObject {
public:
    std::function<void()> then;
    bool event(RyEvent* event) override
    {
        if (event->type() == 100) {
            then();
            return true;
        }
        return RyObject::event(event);
    }
};

// After `rounds` loop rounds (so deleters posted earlier have run), queues an
// event behind every event queued so far and runs `then` when it arrives.
void afterQueuedEvents(int rounds, std::function<void()> then)
{
    auto* trigger = new EventTrigger;
    trigger->then = [trigger, then] {
        then();
        trigger->deleteLater();
    };
    afterLoopRounds(rounds, [trigger] {
        RyCoreApplication::instance()->sendPostedEvent(trigger, new RyEvent(100), 0);
    });
}

// Exposes the protected blocking call.
class Caller : public RyObject {
public:
    void block(Thread* target, std::function<void()> callable)
    {
        executeBlockingOnThread(target, std::move(callable));
    }
};

class Counted : public RyObject {
public:
    explicit Counted(std::atomic<int>* deletions, std::thread::id* deletedOn = nullptr)
        : deletions_(deletions), deletedOn_(deletedOn)
    {
    }
    ~Counted() override
    {
        *deletions_ += 1;
        if (deletedOn_ != nullptr) {
            *deletedOn_ = std::this_thread::get_id();
        }
    }

private:
    std::atomic<int>* deletions_;
    std::thread::id* deletedOn_;
};

TEST(RyObjectCrossThreadTest, QueuedRunsOnTheTargetAfterTheCallerReturned)
{
    RyThread worker("queued-target");
    ASSERT_TRUE(worker.start());
    // The call waits for a gate the caller opens only after executeQueuedOnThread
    // returned: a caller that waited for the call would leave the gate shut.
    std::promise<void> gate;
    std::shared_future<void> gateOpened = gate.get_future().share();
    std::promise<std::thread::id> ranOn;
    RyObject::executeQueuedOnThread(worker.record(), [&, gateOpened] {
        EXPECT_EQ(gateOpened.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the caller waited for the queued call instead of returning";
        ranOn.set_value(std::this_thread::get_id());
    });
    gate.set_value();
    auto future = ranOn.get_future();
    ASSERT_TRUE(arrives(future, "the queued call on the target thread"));
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(RyObjectCrossThreadTest, QueuedWithoutLiveTargetRunsOnTheCallersLoop)
{
    std::thread::id loopThread = std::this_thread::get_id();
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead target" : "null target");
        std::thread::id ranOn;
        ry::test::runInLoopAsync([&](std::function<void()> done) {
            Thread* target = dead ? deadRecord() : nullptr;
            RyObject::executeQueuedOnThread(target, [&ranOn, done] {
                ranOn = std::this_thread::get_id();
                done();
            });
        });
        EXPECT_EQ(ranOn, loopThread);
    }
}

TEST(RyObjectCrossThreadTest, QueuedFromAPlainThreadRunsOnTheFallbackThread)
{
    std::promise<std::string> ranOn;
    std::thread plain([&] {
        RyObject::executeQueuedOnThread(nullptr, [&ranOn] {
            Thread* here = Thread::currentThread();
            ranOn.set_value(here != nullptr ? here->name() : "no record");
        });
    });
    plain.join();
    auto future = ranOn.get_future();
    ASSERT_TRUE(arrives(future, "the queued call on the fallback thread"));
    EXPECT_EQ(future.get(), "RyFallbackCoreThread");
}

TEST(RyObjectCrossThreadTest, BlockingRunsAtOnceWhenItCannotRunElsewhere)
{
    RyThread worker("blocking-table");
    ASSERT_TRUE(worker.start());
    Thread notStarted("never-started");
    Thread* dead = deadRecord();
    Caller caller;
    struct Case {
        const char* name;
        Thread* target;
    };
    const Case cases[] = {
        {"null target", nullptr},
        {"dead target", dead},
        {"target not started", &notStarted},
        {"the caller's own thread", caller.thread()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread::id ranOn;
        caller.block(c.target, [&ranOn] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
    // An object living on the worker blocks into the worker: the same native id.
    std::thread::id ranOn;
    onThread(worker, [&] {
        Caller local;
        local.block(worker.record(), [&ranOn] { ranOn = std::this_thread::get_id(); });
    });
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(RyObjectCrossThreadTest, BlockingWaitsForTheOtherThread)
{
    RyThread worker("blocking-target");
    ASSERT_TRUE(worker.start());
    Caller caller;
    std::atomic<bool> finished{false};
    std::thread::id ranOn;
    caller.block(worker.record(), [&] {
        std::this_thread::sleep_for(5ms);
        ranOn = std::this_thread::get_id();
        finished = true;
    });
    EXPECT_TRUE(finished.load()) << "the blocking call returned before the callable finished";
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(RyObjectCrossThreadTest, BlockingCallerIsReleasedOnThrow)
{
    RyThread worker("blocking-failures");
    ASSERT_TRUE(worker.start());
    Caller caller;
    // Returns only if the throwing callable released the caller.
    caller.block(worker.record(), [] { throw std::runtime_error("thrown on the target"); });
}

TEST(RyObjectCrossThreadTest, BlockingCallerIsReleasedOnRefusal)
{
    RyThread worker("blocking-refusal");
    ASSERT_TRUE(worker.start());
    Caller caller;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The item shrinks the pool to one fiber from inside, so it is the one
    // occupying it. (Shrinking first from an earlier item would race: that
    // item still holds the only fiber for a moment after it reported, and a
    // post arriving then is refused by admission, as it should be.) The
    // blocking call is made only once the item runs, since a lane-0 request
    // queued beside it would be served first.
    std::promise<void> occupy;
    auto occupied = occupy.get_future();
    ASSERT_TRUE(worker.post([released, &occupy] {
        RyCoreApplication::instance()->fiberPool().setConfig(RyFiberPool::Config{1, 1, 0, 64 * 1024});
        occupy.set_value();
        (void)released.wait_for(10s);
    }));
    ASSERT_TRUE(arrives(occupied, "the item occupying the only fiber"));
    bool ran = false;
    caller.block(worker.record(), [&ran] { ran = true; });  // refused by the full pool
    EXPECT_FALSE(ran);
    release.set_value();
}

TEST(RyObjectCrossThreadTest, BlockingCallsRacingQuitNeverHang)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto worker = std::make_unique<RyThread>("racing-quit");
        ASSERT_TRUE(worker->start());
        std::atomic<bool> stop{false};
        std::thread caller([&] {
            Caller local;
            while (!stop.load()) {
                local.block(worker->record(), [] {});
            }
        });
        std::this_thread::sleep_for(1ms);
        worker->quit();
        worker->wait();
        stop = true;
        caller.join();
        worker.reset();
    }
}

TEST(RyObjectCrossThreadTest, DeleteLaterFromAnotherThreadDeletesOnTheObjectsThread)
{
    RyThread worker("owner");
    ASSERT_TRUE(worker.start());
    std::atomic<int> deletions{0};
    std::thread::id deletedOn;
    Counted* object = nullptr;
    onThread(worker, [&] { object = new Counted(&deletions, &deletedOn); });
    // Hold the owner's loop until both requests are made: a deletion delivered
    // between them would leave the second call on a freed object.
    std::promise<void> gate;
    std::shared_future<void> gateOpened = gate.get_future().share();
    worker.post([gateOpened] { (void)gateOpened.wait_for(10s); });
    object->deleteLater();
    object->deleteLater();
    gate.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (deletions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(deletions.load(), 1) << "the object was never deleted later";
    onThread(worker, [] {});  // the second deleter has run meanwhile
    EXPECT_EQ(deletions.load(), 1) << "deleteLater twice deleted twice";
    EXPECT_NE(deletedOn, std::this_thread::get_id());
}

TEST(RyObjectCrossThreadTest, DeleteLaterOfAnObjectWhoseThreadDied)
{
    std::atomic<int> deletions{0};
    Counted* orphan = nullptr;
    {
        RyThread worker("short");
        ASSERT_TRUE(worker.start());
        onThread(worker, [&] { orphan = new Counted(&deletions); });
    }
    ASSERT_EQ(orphan->thread(), nullptr);
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        orphan->deleteLater();
        afterQueuedEvents(3, done);
    });
    EXPECT_EQ(deletions.load(), 1) << "the orphan was not deleted through the caller's loop";
}

// One link of a chain of lane-2 items, each posting the next before it ends.
struct BusyChain {
    std::atomic<int>* deletions = nullptr;
    int deletedAfter = -1;
    int length = 0;
    std::function<void()> done;
};

void runChainLink(const std::shared_ptr<BusyChain>& chain, int n)
{
    if (chain->deletions->load() == 1 && chain->deletedAfter < 0)
        chain->deletedAfter = n;
    if (n == chain->length) {
        chain->done();
        return;
    }
    RyCoreApplication::instance()->postEvent([chain, n] { runChainLink(chain, n + 1); });
}

TEST(RyObjectCrossThreadTest, DeleteLaterIsNotHeldBackByABusyPool)
{
    // The chain always has its next item queued, so the pool is never idle,
    // as under a server's steady load: the deletion must still happen while
    // the chain runs, not only once the loop falls idle.
    std::atomic<int> deletions{0};
    auto chain = std::make_shared<BusyChain>();
    chain->deletions = &deletions;
    chain->length = 1000;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        chain->done = std::move(done);
        (new Counted(&deletions))->deleteLater();
        runChainLink(chain, 0);
    });
    ASSERT_EQ(deletions.load(), 1);
    EXPECT_GE(chain->deletedAfter, 0) << "the deletion waited for the whole chain";
    EXPECT_LT(chain->deletedAfter, 100);
}

TEST(RyObjectCrossThreadTest, StaleDeleterSparesANewObjectAtTheSameAddress)
{
    std::atomic<int> deletions{0};
    ry::test::runInLoopAsync([&deletions](std::function<void()> done) {
        auto* first = new Counted(&deletions);
        first->deleteLater();
        delete first;
        auto* second = new Counted(&deletions);
        afterQueuedEvents(3, [&deletions, second, done] {
            EXPECT_EQ(deletions.load(), 1) << "a stale deleter deleted a new object";
            delete second;
            done();
        });
    });
}

TEST(RyObjectCrossThreadTest, QueuedAndBlockingConnectionsRunOnTheReceiversThread)
{
    struct Sender : RyObject {
        void ping() { emitSignalByNameAndKey("ping", RySignalKey::of(&Sender::ping)); }
    };
    RyThread senderThread("sender");
    RyThread receiverThread("receiver");
    ASSERT_TRUE(senderThread.start());
    ASSERT_TRUE(receiverThread.start());
    RyObject* receiver = nullptr;
    std::unique_ptr<Sender> sender;
    std::thread::id receiverId;
    onThread(receiverThread, [&] {
        receiver = new RyObject;
        receiverId = std::this_thread::get_id();
    });
    onThread(senderThread, [&] { sender = std::make_unique<Sender>(); });

    std::promise<std::thread::id> queuedOn;
    std::thread::id blockingOn;
    std::thread::id ownOn;
    RyObject::connectWithContext(sender.get(), &Sender::ping, receiver,
                                 [&queuedOn] { queuedOn.set_value(std::this_thread::get_id()); },
                                 RyConnectionType::Queued);
    RyObject::connectWithContext(sender.get(), &Sender::ping, receiver,
                                 [&blockingOn] { blockingOn = std::this_thread::get_id(); },
                                 RyConnectionType::Blocking);
    std::thread::id senderId;
    onThread(senderThread, [&] {
        senderId = std::this_thread::get_id();
        RyObject::connectWithContext(sender.get(), &Sender::ping, sender.get(),
                                     [&ownOn] { ownOn = std::this_thread::get_id(); }, RyConnectionType::Blocking);
        sender->ping();
        EXPECT_EQ(blockingOn, receiverId) << "the blocking slot had not run on the receiver when emit returned";
        EXPECT_EQ(ownOn, senderId) << "a blocking slot to the emitter's own thread did not run directly";
    });
    auto future = queuedOn.get_future();
    ASSERT_TRUE(arrives(future, "the queued slot on the receiver's thread"));
    EXPECT_EQ(future.get(), receiverId);
    onThread(senderThread, [&] { sender.reset(); });
    onThread(receiverThread, [&] { delete receiver; });
}

}  // namespace

namespace {

// Receives numbered events (type 1000 + n) and records the numbers.
class Numbered : public RyObject {
public:
    std::vector<int> seen;
    bool event(RyEvent* event) override
    {
        if (event->type() >= 1000) {
            seen.push_back(event->type() - 1000);
            return true;
        }
        return RyObject::event(event);
    }
};

}  // namespace

// Slot calls with arguments and events sent from another thread while the
// receiver's pool is full are neither refused nor reordered: each is kept
// in its stream and all arrive, in order, once the pool drains.
TEST(RyObjectCrossThreadTest, CallsAndEventsMetByAFullPoolArriveInOrderOnceItDrains)
{
    struct Sender : RyObject {
        void value(int v) { emitSignalByNameAndKey("value", RySignalKey::of(&Sender::value), v); }
    };
    constexpr int kEach = 40;
    RyThread senderThread("sender");
    ASSERT_TRUE(senderThread.start());
    std::unique_ptr<Sender> sender;
    onThread(senderThread, [&] { sender = std::make_unique<Sender>(); });
    ry::test::runInLoop([&] {
        RyCoreApplication* app = RyCoreApplication::instance();
        Numbered receiver;
        std::vector<int> calls;
        RyObject::connectWithContext(sender.get(), &Sender::value, &receiver, [&calls](int v) { calls.push_back(v); },
                                     RyConnectionType::Queued);
        {
            ry::test::FullPool full(885000);
            onThread(senderThread, [&] {
                for (int i = 0; i < kEach; ++i) {
                    sender->value(i);
                    RyCoreApplication::instance()->sendPostedEvent(&receiver, new RyEvent(1000 + i), 0);
                }
            });
            EXPECT_EQ(app->TEST_keptInOrderCount(RyCoreApplication::kSlotCallStream), std::size_t{kEach});
            EXPECT_EQ(app->TEST_keptInOrderCount(RyCoreApplication::kPostedEventStream), std::size_t{kEach});
            EXPECT_TRUE(calls.empty() && receiver.seen.empty()) << "kept work ran without a fiber";
        }
        ry::test::loopUntil([&] { return calls.size() == kEach && receiver.seen.size() == kEach; },
                            "every kept call and event");
        std::vector<int> expected(kEach);
        for (int i = 0; i < kEach; ++i)
            expected[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(receiver.seen, expected);
        EXPECT_GE(app->loopStatistics().keptHighWater(RyCoreApplication::kSlotCallStream), std::size_t{kEach});
        EXPECT_GE(app->loopStatistics().keptHighWater(RyCoreApplication::kPostedEventStream), std::size_t{kEach});
        EXPECT_EQ(app->TEST_keptInOrderCount(RyCoreApplication::kSlotCallStream), 0u);
    });
    onThread(senderThread, [&] { sender.reset(); });
}

// Callables posted from another thread (postEvent, postEventOnLane,
// postCallable) while the loop's pool is full are kept, not refused, and
// run in the order they were posted (per lane) once the pool drains.
TEST(RyObjectCrossThreadTest, CallablesPostedFromAnotherThreadOnAFullPoolRunInOrderOnceItDrains)
{
    constexpr int kPosts = 30;
    ry::test::runInLoop([&] {
        RyCoreApplication* app = RyCoreApplication::instance();
        std::vector<int> events;
        std::vector<int> calls;
        const auto rejected = app->fiberPool().stats().rejected;
        {
            ry::test::FullPool full(888000);
            std::thread poster([&] {
                for (int i = 0; i < kPosts; ++i) {
                    if (i % 2 == 0)
                        app->postEvent([&events, i] { events.push_back(i); });
                    else
                        app->postEventOnLane([&events, i] { events.push_back(i); }, 2);
                    app->postCallable([&calls, i] { calls.push_back(i); });
                }
            });
            poster.join();
            EXPECT_TRUE(events.empty()) << "kept work ran without a fiber";
        }
        ry::test::loopUntil([&] { return events.size() == kPosts && calls.size() == kPosts; },
                            "every posted callable");
        std::vector<int> expected(kPosts);
        for (int i = 0; i < kPosts; ++i)
            expected[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(events, expected);
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(app->fiberPool().stats().rejected, rejected) << "a post was refused";
    });
}
