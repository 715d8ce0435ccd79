// The read side of a RyTun lent to a thread: a close waits for the batch in
// flight and nothing touches the device afterwards, injected packets join the
// owner's queue with one coalesced "packetReceived", and a returned lease
// hands the reads back to the owner's watch.
#include "core/io/RyTun.h"
#include "core/io/RyTunLease.h"

#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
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
        state->readHook = [&] {
            if (firstRead.exchange(false)) {
                inBatch.open();
                revoked.wait();
            }
        };
        RyTunLease lease = device.leaseQueue([&] { revoked.open(); });
        ASSERT_TRUE(lease.valid());
        EXPECT_EQ(device.readWatchId(), 0u) << "the owner still watches a lent device";
        EXPECT_FALSE(device.leaseQueue([] {}).valid()) << "lent twice";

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
                if (closesSeenInBatch.load() < 0)
                    closesSeenInBatch = state->closes;
            }
        });
        inBatch.wait();
        device.close();
        borrower.join();
        EXPECT_EQ(closesSeenInBatch.load(), 0) << "the device closed under a batch";
        EXPECT_EQ(state->closes, 1);
        EXPECT_EQ(state->accessesWhileClosed.load(), 0u);
        EXPECT_TRUE(lease.revoked());
        EXPECT_FALSE(device.injectPacket(RyByteArray("late", 4)));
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
        device.setMaxPacketQueue(3);
        ASSERT_TRUE(device.open("RyVPN", "10.9.0.2", 24));
        RyTunLease lease = device.leaseQueue([] {});
        ASSERT_TRUE(lease.valid());
        // From another thread while the loop cannot run: one delivery.
        std::thread injector([&] {
            for (int i = 1; i <= 4; ++i)
                EXPECT_TRUE(device.injectPacket(RyByteArray("inject " + std::to_string(i))));
            EXPECT_FALSE(device.injectPacket(RyByteArray())) << "empty packet taken";
            EXPECT_FALSE(device.injectPacket(RyByteArray(std::string(RyTun::kMaxPacketSize, 'x'))));
        });
        injector.join();
        ry::test::loopUntil([&] { return signals == 1 && !RyTunLeaseTestAccess::notifyPending(device); },
                            "the coalesced packetReceived");
        EXPECT_EQ(device.packetsReceived(), 4u);
        EXPECT_EQ(device.packetsDropped(), 1u);
        std::vector<std::string> queued;
        while (device.hasPendingPackets())
            queued.push_back(device.readPacket().data());
        EXPECT_EQ(queued, (std::vector<std::string>{"inject 2", "inject 3", "inject 4"}));
        EXPECT_EQ(signals, 1);

        // Given back, the owner's watch drains the device again.
        lease.release();
        EXPECT_NE(device.readWatchId(), 0u);
        ASSERT_TRUE(fake.last()->sendToDevice("from the interface"));
        ry::test::loopUntil([&] { return device.hasPendingPackets(); }, "a packet through the owner's watch");
        EXPECT_EQ(device.readPacket().data(), std::string("from the interface"));
        EXPECT_TRUE(device.leaseQueue([] {}).valid()) << "no second lease after the return";
    });
}
