/*
 * Checks the per-device traffic records: attach hands out a shared record for a device, counters
 * and setters change it through that handle, and snapshotOf or snapshot copies the values out for
 * reading. The tests fix that a device keeps one record until it is detached, that null handles
 * are tolerated, and that snapshots may overlap with attaching and counting on other threads. Each
 * test detaches its own devices at the end, because the records are reached through free functions
 * and not through an object that the test owns.
 */
#include "core/io/RySocketTrafficMonitor.h"

#include "core/io/RyIODevice.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace traffic = ry::io::traffic;

TEST(RySocketTrafficMonitorTest, AttachReturnsTheExistingRecordAndDetachRemovesIt)
{
    RyIODevice device;
    const auto first = traffic::attach(&device);
    ASSERT_TRUE(first);
    // Getting the same handle matters because a second record would split one device's counts.
    EXPECT_EQ(traffic::attach(&device), first);
    EXPECT_FALSE(traffic::attach(nullptr));

    traffic::RecordSnapshot s;
    ASSERT_TRUE(traffic::snapshotOf(&device, s));
    EXPECT_EQ(s.className, "RyIODevice");
    EXPECT_EQ(s.kind, traffic::kKindTcp);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.bytesRead, 0u);
    EXPECT_EQ(s.lastActivityNs, 0);

    // The UDP form sets the kind and clears connected on the same record.
    traffic::setConnected(first, true);
    EXPECT_EQ(traffic::attach(&device, traffic::kKindUdp), first);
    ASSERT_TRUE(traffic::snapshotOf(&device, s));
    EXPECT_EQ(s.kind, traffic::kKindUdp);
    EXPECT_FALSE(s.connected);

    traffic::detach(&device);
    EXPECT_FALSE(traffic::snapshotOf(&device, s));
    // The record lives on with its holder.
    traffic::addBytesRead(first, 5);
    EXPECT_EQ(first->bytesRead.load(), 5u);
}

TEST(RySocketTrafficMonitorTest, CountersEndpointsAndNullRecords)
{
    RyIODevice device;
    const auto record = traffic::attach(&device);
    traffic::addBytesRead(record, 0);
    // The time has to stay at its initial 0, so that 0 keeps meaning that no bytes have moved yet.
    EXPECT_EQ(record->lastActivityNs.load(), 0) << "a zero count stamped activity";
    traffic::addBytesRead(record, 10);
    traffic::addBytesWritten(record, 7);
    EXPECT_GT(record->lastActivityNs.load(), 0);
    traffic::setEndpoints(record, "127.0.0.1", 4000, "::1", 5000);
    traffic::setKind(record, traffic::kKindSsl);

    traffic::RecordSnapshot s;
    ASSERT_TRUE(traffic::snapshotOf(&device, s));
    EXPECT_EQ(s.bytesRead, 10u);
    EXPECT_EQ(s.bytesWritten, 7u);
    EXPECT_EQ(s.localAddress, "127.0.0.1");
    EXPECT_EQ(s.localPort, 4000);
    EXPECT_EQ(s.peerAddress, "::1");
    EXPECT_EQ(s.peerPort, 5000);
    EXPECT_EQ(s.kind, traffic::kKindSsl);

    // Null records are ignored.
    traffic::setEndpoints(nullptr, "x", 1, "y", 2);
    traffic::setKind(nullptr, 1);
    traffic::addBytesRead(nullptr, 1);
    traffic::addBytesWritten(nullptr, 1);
    traffic::setConnected(nullptr, true);
    traffic::detach(&device);
}

TEST(RySocketTrafficMonitorTest, SnapshotWhileOtherThreadsAttachAndCount)
{
    std::vector<std::unique_ptr<RyIODevice>> devices;
    for (int i = 0; i < 4; ++i)
        devices.push_back(std::make_unique<RyIODevice>());
    std::vector<std::thread> workers;
    for (auto& d : devices) {
        RyIODevice* device = d.get();
        // The raw pointer is captured by value; the devices outlive the threads because the joins
        // below come before the vector is destroyed.
        workers.emplace_back([device] {
            const auto record = traffic::attach(device);
            for (int i = 0; i < 1000; ++i) {
                traffic::addBytesWritten(record, 1);
                // Rewriting the endpoints on each pass makes the snapshots overlap with string
                // changes too, not just with counter additions.
                traffic::setEndpoints(record, "127.0.0.1", static_cast<std::uint16_t>(i), "", 0);
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        (void)traffic::snapshot();
    for (auto& w : workers)
        w.join();
    // The counts are final once the threads are joined: 4 devices with 1000 additions of one byte
    // each give 4000. Records of other devices add 0.
    std::uint64_t total = 0;
    for (const auto& s : traffic::snapshot()) {
        for (auto& d : devices)
            total += s.device == d.get() ? s.bytesWritten : 0;
    }
    EXPECT_EQ(total, 4000u);
    for (auto& d : devices)
        traffic::detach(d.get());
}
