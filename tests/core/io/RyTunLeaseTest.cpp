// The read side of a RyTun lent to a thread: a close waits for the batch in
// flight and nothing touches the device afterwards, injected packets join the
// owner's queue with one coalesced "packetReceived", and a returned lease
// hands the reads back to the owner's watch. Lent as several queues, each
// lease reads its own, writes pick theirs by index, a returned queue closes
// and a close ends them all.
#include "core/io/RyTun.h"
#include "core/io/RyTunLease.h"

#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "core/base/RyLogger.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Gives the coalescing test a view of notifyPending_. While that flag is set a packetReceived
// delivery may still be on its way, so a count of signals is final only once it is clear.
class RyTunLeaseTestAccess {
public:
    static bool notifyPending(const RyTun& tun) { return tun.notifyPending_.load(); }
};

namespace {

namespace tun = ry::plat::tun;

// A one-shot gate any thread opens and any thread waits on.
class LeaseGate {
public:
    void open()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // The predicate covers a gate opened before the wait began as well as spurious wake-ups.
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_ and never set back, so a late waiter passes straight through.
    bool open_ = false;
};

}  // namespace

TEST(RyTunLeaseTest, CloseWaitsForTheBatchInFlightAndNothingTouchesTheDeviceAfter)
{
    tun::ScopedFakeTun fake;
    ry::plat::proc::ScopedFakeCommandRunner runner;
    ry::test::runInLoop([&] {
        RyTun device;
        ASSERT_TRUE(device.open("RyVPN", "10.9.0.2", 24));
        std::shared_ptr<tun::FakeTunState> state = fake.last();
        LeaseGate inBatch;
        LeaseGate revoked;
        std::atomic<bool> firstRead{true};
        // Holds the first read inside its batch until the lease is revoked. The exchange lets
        // exactly one read block; later ones pass.
        state->readHook = [&] {
            if (firstRead.exchange(false)) {
                inBatch.open();
                revoked.wait();
            }
        };
        // The callback is what frees the blocked read, so close() has to call it before it waits
        // for the batch. The other order would deadlock this test.
        RyTunLease lease = device.leaseQueue([&] { revoked.open(); });
        ASSERT_TRUE(lease.valid());
        EXPECT_EQ(device.readWatchId(), 0u) << "the owner still watches a lent device";
        EXPECT_FALSE(device.leaseQueue([] {}).valid()) << "lent twice";

        // -1 means that no batch has recorded a value yet.
        std::atomic<int> closesSeenInBatch{-1};
        std::atomic<int> inactiveBatches{0};
        std::thread borrower([&] {
            for (;;) {
                RyTunLease::Batch batch(lease);
                if (!batch.active()) {
                    // Keeps trying, as a thread that missed its wake-up would.
                    if (++inactiveBatches == 1000)
                        return;
                    continue;
                }
                tun::TunVnetHeader header;
                char buffer[256];
                (void)batch.read(header, buffer, sizeof buffer);
                // Recorded while the batch is still active and after the blocked read was let go,
                // so close() is already under way. The count has to be 0 because the device may
                // close only when this batch ends.
                if (closesSeenInBatch.load() < 0)
                    closesSeenInBatch = state->closes;
            }
        });
        // Closing earlier could revoke the lease before any read, and then there would be no batch
        // in flight to wait for.
        inBatch.wait();
        device.close();
        borrower.join();
        EXPECT_EQ(closesSeenInBatch.load(), 0) << "the device closed under a batch";
        EXPECT_EQ(state->closes, 1);
        EXPECT_EQ(state->accessesWhileClosed.load(), 0u);
        EXPECT_TRUE(lease.revoked());
        EXPECT_FALSE(device.injectPacket(RyByteArray("late", 4)));
        // The lease is returned after the close, when there is no device left to watch.
        lease.release();
        EXPECT_EQ(device.readWatchId(), 0u) << "a revoked lease restarted a watch";
    });
}

TEST(RyTunLeaseTest, InjectedPacketsJoinTheQueueWithOneCoalescedSignal)
{
    tun::ScopedFakeTun fake;
    ry::plat::proc::ScopedFakeCommandRunner runner;
    ry::test::runInLoop([&] {
        RyTun device;
        int signals = 0;
        RyObject::connectLambda(&device, &RyTun::packetReceived, [&] { ++signals; });
        // Four packets go into a queue of three, so the oldest is dropped: "inject 1" is lost and
        // 2 to 4 remain, in order.
        device.setMaxPacketQueue(3);
        ASSERT_TRUE(device.open("RyVPN", "10.9.0.2", 24));
        RyTunLease lease = device.leaseQueue([] {});
        ASSERT_TRUE(lease.valid());
        // From another thread while the loop cannot run: one delivery.
        std::thread injector([&] {
            for (int i = 1; i <= 4; ++i)
                EXPECT_TRUE(device.injectPacket(RyByteArray("inject " + std::to_string(i))));
            EXPECT_FALSE(device.injectPacket(RyByteArray())) << "empty packet taken";
            // A packet of exactly kMaxPacketSize bytes is refused too, so the limit itself is
            // already too large.
            EXPECT_FALSE(device.injectPacket(RyByteArray(std::string(RyTun::kMaxPacketSize, 'x'))));
        });
        // The join blocks the loop thread until all packets are in, so no delivery can run between
        // two of them. That makes exactly one signal the expected result.
        injector.join();
        // Waiting for the flag as well as the count makes sure that no second delivery is pending
        // when the signals are checked again below.
        ry::test::loopUntil([&] { return signals == 1 && !RyTunLeaseTestAccess::notifyPending(device); },
                            "the coalesced packetReceived");
        // Received counts the packet that was dropped later, but not the two that were refused.
        EXPECT_EQ(device.packetsReceived(), 4u);
        EXPECT_EQ(device.packetsDropped(), 1u);
        std::vector<std::string> queued;
        while (device.hasPendingPackets())
            queued.push_back(device.readPacket().data());
        EXPECT_EQ(queued, (std::vector<std::string>{"inject 2", "inject 3", "inject 4"}));
        EXPECT_EQ(signals, 1);

        // Given back, the owner's watch drains the device again.
        lease.release();
        // Returning the only lease starts the owner's read watch again, without another open.
        EXPECT_NE(device.readWatchId(), 0u);
        ASSERT_TRUE(fake.last()->sendToDevice("from the interface"));
        ry::test::loopUntil([&] { return device.hasPendingPackets(); }, "a packet through the owner's watch");
        EXPECT_EQ(device.readPacket().data(), std::string("from the interface"));
        EXPECT_TRUE(device.leaseQueue([] {}).valid()) << "no second lease after the return";
    });
}

TEST(RyTunLeaseTest, QueuesAreLentApartWrittenByIndexAndCloseOnReturn)
{
    tun::ScopedFakeTun fake;
    ry::plat::proc::ScopedFakeCommandRunner runner;
    ry::test::runInLoop([&] {
        RyTun device;
        // Several queues are granted in offload mode only; plain mode would yield one lease.
        device.setOffloadMode(true);
        ASSERT_TRUE(device.open("RyVPN", "10.9.0.2", 24));
        std::shared_ptr<tun::FakeTunState> root = fake.last();
        std::vector<RyTunLease> leases = device.leaseQueues(4, [](std::size_t) {});
        ASSERT_EQ(leases.size(), 4u);
        EXPECT_EQ(device.queueCount(), 4u);
        EXPECT_TRUE(device.leased());
        EXPECT_EQ(device.readWatchId(), 0u);
        EXPECT_TRUE(device.leaseQueues(2, [](std::size_t) {}).empty()) << "lent twice";
        EXPECT_FALSE(device.leaseQueue([] {}).valid()) << "lent twice";
        // Queue 0 is the device opened first, so four leases need just three attached queues, and
        // queue q is attached[q - 1].
        const std::vector<std::shared_ptr<tun::FakeTunState>> attached = root->attachedQueues();
        ASSERT_EQ(attached.size(), 3u);
        // Indexed by queue number, so peers[q] is the interface side of leases[q].
        std::vector<tun::FakeTunState*> peers = {root.get(), attached[0].get(), attached[1].get(), attached[2].get()};

        // Each lease reads its own queue, and a write by index reaches that queue.
        for (std::size_t q = 0; q < leases.size(); ++q) {
            SCOPED_TRACE(q);
            EXPECT_EQ(leases[q].queue(), q);
            EXPECT_TRUE(leases[q].offloadActive());
            const std::string packet = "queue " + std::to_string(q);
            ASSERT_TRUE(peers[q]->sendToDeviceWithHeader(tun::TunVnetHeader{}, packet));
            // Every lease is read, not just the addressed one, to show that the packet appears on
            // its own queue and nowhere else.
            for (std::size_t other = 0; other < leases.size(); ++other) {
                RyTunLease::Batch batch(leases[other]);
                ASSERT_TRUE(batch.active());
                char buffer[64];
                tun::TunVnetHeader header;
                const tun::IoResult r = batch.read(header, buffer, sizeof buffer);
                if (other == q) {
                    ASSERT_EQ(r.status, tun::IoStatus::Done);
                    EXPECT_EQ(std::string(buffer, r.bytes), packet);
                } else {
                    EXPECT_EQ(r.status, tun::IoStatus::WouldBlock) << other;
                }
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
            EXPECT_TRUE(device.writePacketWithHeader(q, tun::TunVnetHeader{}, bytes, packet.size()));
            for (std::size_t other = 0; other < peers.size(); ++other) {
                // Draining also empties the peer, so the next round starts without leftovers.
                const std::vector<std::string> written = peers[other]->drainPeer();
                EXPECT_EQ(written.size(), other == q ? 1u : 0u) << other;
            }
        }

        // A queue whose lease returns closes; the count keeps the highest open one.
        leases[2].release();
        // attached[1] is queue 2. Its close mark is the only entry, since the writes of the loop
        // above were drained there.
        EXPECT_EQ(attached[1]->drainPeer(), std::vector<std::string>{tun::FakeTunState::kCloseMark});
        // The count is the highest open index plus one: queue 3 is still open, so the gap at 2
        // does not lower it.
        EXPECT_EQ(device.queueCount(), 4u);
        const std::string late = "for a returned queue";
        const auto* lateBytes = reinterpret_cast<const std::uint8_t*>(late.data());
        // Index 2 is still below the count but its queue is closed. The write succeeds by going to
        // queue 0, so a sender with an outdated index loses nothing.
        EXPECT_TRUE(device.writePacketWithHeader(2, tun::TunVnetHeader{}, lateBytes, late.size()));
        EXPECT_EQ(root->drainPeer().size(), 1u) << "a write for a returned queue is not on the first";
        leases[3].release();
        // With 3 closed as well, the highest open queue is 1, so the count falls from 4 to 2 in
        // one step.
        EXPECT_EQ(device.queueCount(), 2u);
        leases[1].release();
        EXPECT_EQ(device.queueCount(), 1u);
        EXPECT_EQ(root->openAttachedQueues(), 0u);
        // Queue 0 stays open while its lease is out, and the owner's watch restarts only when that
        // last lease returns.
        EXPECT_TRUE(device.leased()) << "queue 0 went back with the others";
        EXPECT_EQ(device.readWatchId(), 0u);

        leases[0].release();
        EXPECT_FALSE(device.leased());
        EXPECT_NE(device.readWatchId(), 0u);
        // Lent again after every return.
        EXPECT_EQ(device.leaseQueues(2, [](std::size_t) {}).size(), 2u);
    });
}

TEST(RyTunLeaseTest, QueuesGrantedAreBoundedAndCloseRevokesThemAll)
{
    struct Case {
        const char* label;
        bool offload;
        std::size_t maxQueues;  // the fake's limit, the first queue included
        std::size_t asked;
        // The number of leases expected, and also the number of wake-ups at close, one for each
        // index from 0 up to it.
        std::size_t granted;
        // Set only where the device itself refuses a queue. Stopping at kMaxQueues or in plain
        // mode makes no failing attach, so nothing is logged.
        bool attachLogged;
    };
    const std::vector<Case> cases = {
        {"plain mode: one queue", false, 256, 4, 1, false},
        {"refused past the limit", true, 3, 8, 3, true},
        {"at most kMaxQueues", true, 256, 100, RyTun::kMaxQueues, false},
        {"none asked", true, 256, 0, 0, false},
    };
    // The attach line is DEBUG: on for this test, the process's rules after.
    struct DebugLines {
        DebugLines() { RyLogger::instance().parseRules("ry.core.io.rytun.debug=true"); }
        // Runs on an early return from a failed ASSERT too, so the debug rule does not leak into
        // later tests. RY_LOGGING_RULES wins if it is set and not empty, otherwise RY_DEBUG_RULES
        // is used.
        ~DebugLines()
        {
            const char* rules = std::getenv("RY_LOGGING_RULES");
            RyLogger::instance().parseRules(rules != nullptr && rules[0] != '\0' ? rules : std::getenv("RY_DEBUG_RULES"));
        }
    } debugLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tun::ScopedFakeTun fake;
        // Set before open(), so the limit holds for the device this case creates. With a limit of
        // 3 and 8 asked, queue 0 and two attached ones are granted and the next attach fails.
        fake.script.maxQueues = c.maxQueues;
        ry::plat::proc::ScopedFakeCommandRunner runner;
        CapturedLogLines log("ry.core.io.rytun");
        ry::test::runInLoop([&] {
            RyTun device;
            device.setOffloadMode(c.offload);
            ASSERT_TRUE(device.open("RyVPN", "10.9.0.2", 24));
            std::mutex wakesLock;
            // A multiset keeps repeats, so a queue woken twice fails the comparison just as one
            // never woken does.
            std::multiset<std::size_t> wakes;
            std::vector<RyTunLease> leases = device.leaseQueues(c.asked, [&](std::size_t queue) {
                std::lock_guard<std::mutex> hold(wakesLock);
                wakes.insert(queue);
            });
            ASSERT_EQ(leases.size(), c.granted);
            // Asking for no queues lends nothing, yet the device still has its own first queue
            // open.
            EXPECT_EQ(device.queueCount(), c.granted == 0 ? 1u : c.granted);
            bool logged = false;
            for (const std::string& line : log.lines())
                logged = logged || line.find("[RyTun] Queue attach failed (err=87)") != std::string::npos;
            EXPECT_EQ(logged, c.attachLogged);

            // The leases are still held here, so the close has to revoke them itself. They are
            // declared after the device and so are destroyed before it.
            device.close();
            std::multiset<std::size_t> expected;
            for (std::size_t q = 0; q < c.granted; ++q)
                expected.insert(q);
            EXPECT_EQ(wakes, expected);
            for (const RyTunLease& lease : leases)
                EXPECT_TRUE(lease.revoked()) << lease.queue();
            // 0 rather than 1: the first queue is closed along with the attached ones.
            EXPECT_EQ(device.queueCount(), 0u);
            std::shared_ptr<tun::FakeTunState> root = fake.last();
            EXPECT_EQ(root->openAttachedQueues(), 0u);
            for (const std::shared_ptr<tun::FakeTunState>& queue : root->attachedQueues())
                EXPECT_EQ(queue->accessesWhileClosed.load(), 0u);
        });
    }
}
