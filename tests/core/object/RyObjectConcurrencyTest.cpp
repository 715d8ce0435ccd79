// Many threads connect, emit, disconnect and destroy at once; the sanitizer
// build checks that no freed object or record is touched, and the final
// bookkeeping must match the connections left.

#include "core/object/RyObject.h"

#include "ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using objtest::RecordFixture;
using objtest::ScopedCurrentRecord;
using ry::atomic::Thread;

namespace {

constexpr int kSenders = 3;
constexpr int kOwnerThreads = 3;
constexpr int kEmitterThreads = 2;
constexpr int kRounds = 150;

// Gives the calling worker thread its own adopted record for its lifetime.
class WorkerRecord {
public:
    explicit WorkerRecord(const char* name) : record_(nullptr, name, true) { record_.registerCurrentThread_(); }
    ~WorkerRecord() { record_.unregisterCurrentThread_(); }
    Thread* get() { return &record_; }

private:
    Thread record_;
};

RyConnectionType typeFor(unsigned n)
{
    return n % 2 == 0 ? RyConnectionType::Direct : RyConnectionType::Auto;
}

}  // namespace

class RyObjectConcurrencyTest : public RecordFixture {};

TEST_F(RyObjectConcurrencyTest, ConnectEmitDisconnectAndDestroyAtOnce)
{
    std::vector<std::unique_ptr<TestSender>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<TestSender>());
    }
    std::atomic<long> deliveries{0};
    std::atomic<bool> stop{false};

    // Receivers that survive the run, per owner thread, for the final check.
    std::mutex survivorsMutex;
    std::vector<std::unique_ptr<RyObject>> survivors;

    // Owners make context objects on their own record, connect them to random
    // senders, disconnect some and destroy most of them again.
    auto owner = [&](unsigned seed) {
        WorkerRecord record("owner");
        std::mt19937 random(seed);
        std::vector<std::unique_ptr<RyObject>> mine;
        for (int round = 0; round < kRounds; ++round) {
            auto receiver = std::make_unique<RyObject>();
            for (int c = 0; c < 4; ++c) {
                TestSender* sender = senders[random() % kSenders].get();
                RyObject::connectWithContext(sender, &TestSender::number, receiver.get(),
                                             [&deliveries](int) { deliveries.fetch_add(1, std::memory_order_relaxed); },
                                             typeFor(random()));
            }
            if (random() % 3 == 0) {
                RyObject::disconnect(senders[random() % kSenders].get(), receiver.get());
            }
            mine.push_back(std::move(receiver));
            if (mine.size() > 4) {
                mine.erase(mine.begin() + static_cast<long>(random() % mine.size()));
            }
        }
        // The survivors move to the test thread, which checks and destroys
        // them after every worker has stopped.
        std::lock_guard<std::mutex> hold(survivorsMutex);
        for (auto& receiver : mine) {
            survivors.push_back(std::move(receiver));
        }
    };

    // Emitters emit on the shared senders and connect, disconnect and destroy
    // context objects of their own.
    auto emitter = [&](unsigned seed) {
        WorkerRecord record("emitter");
        std::mt19937 random(seed);
        while (!stop.load()) {
            for (auto& sender : senders) {
                sender->number(1);
            }
            auto context = std::make_unique<RyObject>();
            TestSender* sender = senders[random() % kSenders].get();
            RyObject::connectWithContext(sender, &TestSender::number, context.get(), [](int) {},
                                         RyConnectionType::Direct);
            sender->number(2);
            if (random() % 2 == 0) {
                RyObject::disconnect(sender, context.get());
            }
        }
    };

    // A record dies while the objects made under it die on other threads.
    auto recordKiller = [&] {
        for (int round = 0; round < kRounds / 3; ++round) {
            auto* doomed = new Thread(nullptr, "doomed", true);
            std::vector<RyObject*> objects;
            {
                ScopedCurrentRecord scope(doomed);
                for (int i = 0; i < 4; ++i) {
                    objects.push_back(new RyObject);
                }
            }
            std::thread destroyer([objects] {
                for (RyObject* object : objects) {
                    delete object;
                }
            });
            delete doomed;
            destroyer.join();
        }
    };

    std::vector<std::thread> emitters;
    for (int i = 0; i < kEmitterThreads; ++i) {
        emitters.emplace_back(emitter, 100u + static_cast<unsigned>(i));
    }
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwnerThreads; ++i) {
        owners.emplace_back(owner, 1u + static_cast<unsigned>(i));
    }
    std::thread killer(recordKiller);
    for (std::thread& thread : owners) {
        thread.join();
    }
    killer.join();
    stop.store(true);
    for (std::thread& thread : emitters) {
        thread.join();
    }

    EXPECT_GT(deliveries.load(), 0);
    ASSERT_FALSE(survivors.empty());
    for (const auto& receiver : survivors) {
        std::map<RyObject*, int> expected;
        for (const auto& sender : senders) {
            const std::size_t count = sender->connectionCountTo(receiver.get());
            if (count > 0) {
                expected[sender.get()] = static_cast<int>(count);
            }
        }
        EXPECT_EQ(receiver->senderCounts(), expected);
    }
    survivors.clear();

    // Every context object is gone, and so is every connection to one.
    const long before = deliveries.load();
    for (const auto& sender : senders) {
        sender->number(3);
    }
    EXPECT_EQ(deliveries.load(), before);
}

// A sender and its receiver die at once on two threads: the receiver's
// destructor visits the sender while the sender's destructor runs.
TEST_F(RyObjectConcurrencyTest, SenderAndReceiverDestroyedAtOnce)
{
    for (int round = 0; round < 300; ++round) {
        auto* sender = new TestSender;
        auto* receiver = new RyObject;
        for (int i = 0; i < 3; ++i) {
            RyObject::connectWithContext(sender, &TestSender::number, receiver, [](int) {});
        }
        RyObject::connectWithContext(receiver, &RyObject::destroyed, sender, [] {});
        std::atomic<int> ready{0};
        auto destroy = [&ready](RyObject* object) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            delete object;
        };
        std::thread first(destroy, sender);
        std::thread second(destroy, receiver);
        first.join();
        second.join();
    }
}
