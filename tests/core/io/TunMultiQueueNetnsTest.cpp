// RyTun's queues on the kernel's multi-queue TUN, in the private namespace
// main() made: the kernel keeps each outbound flow on one queue and moves it
// to the queue its inbound packets were written on, returned leases close
// their queues, and a close ends every lease and the interface.
#include "core/io/RyTun.h"
#include "core/io/RyTunFlowHash.h"
#include "core/io/RyTunLease.h"

#include "core/platform/tun/TunDevice.h"
#include "support/loop/LoopFixture.h"
#include "tests/core/io/TunNetnsSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Named, so its helpers stay apart from the other files of the program.
namespace tun_multi_queue_netns_test {

namespace tun = ry::plat::tun;
using ry::test::runInLoop;
using ry::test::UdpSocket;

// The interface gets kLocal with a 24-bit prefix, which covers kRemote as well, so the kernel
// routes datagrams for kRemote into the TUN.
constexpr const char* kLocal = "198.18.0.1";
constexpr const char* kRemote = "198.18.0.2";
constexpr std::uint16_t kRemotePort = 9000;
// Flow i uses port 40000 + i, so the first group ends at 40015; the second test binds its later
// group from 40016 on.
constexpr std::uint16_t kFirstFlowPort = 40000;
constexpr int kFlows = 16;
constexpr std::size_t kQueues = 4;
// A datagram the kernel dropped before the interface (a link still coming
// up) is sent again after this long without its packet; not a verdict.
constexpr int kResendAfterMs = 2000;
// Together with the resend time this bounds one sendAndLocate call to about 10 seconds.
constexpr int kSendAttempts = 5;

bool linkGone(const std::string& ifname)
{
    // The name may still resolve for a moment after the last descriptor is closed, so it is polled
    // for up to five seconds rather than checked once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::if_nametoindex(ifname.c_str()) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The UDP source port of an IPv4 packet from kLocal to kRemote:kRemotePort,
// 0 for anything else (the kernel's own IPv6 packets on a fresh link).
std::uint16_t flowPortOf(const std::uint8_t* packet, std::size_t size)
{
    // 28 bytes are the shortest IPv4 header (20) plus the UDP header (8). The high half of byte 0
    // is the version, and byte 9 is the protocol, 17 for UDP.
    if (size < 28 || (packet[0] >> 4) != 4 || packet[9] != 17)
        return 0;
    // The low half of byte 0 counts 32-bit words: 0x45 gives 5 * 4 = 20. With options the header
    // is longer, which is why the size is tested again below before the ports are read.
    const std::size_t header = (packet[0] & 0x0Fu) * 4u;
    in_addr remote{};
    ::inet_pton(AF_INET, kRemote, &remote);
    // inet_pton writes network byte order, the order of the packet's destination address at bytes
    // 16 to 19, so memcmp needs no conversion. The port is put together high byte first: 0x23,
    // 0x28 is 9000.
    if (size < header + 8 || std::memcmp(packet + 16, &remote, 4) != 0
        || (packet[header + 2] << 8 | packet[header + 3]) != kRemotePort)
        return 0;
    return static_cast<std::uint16_t>(packet[header] << 8 | packet[header + 1]);
}

// The outbound packets of the flows as the queues read them.
class QueueReader {
public:
    // Only a reference is kept, so the vector has to outlive the reader, and leases removed from
    // it are no longer read.
    explicit QueueReader(std::vector<RyTunLease>& leases) : leases_(leases) {}

    // Sends one datagram of flow `port` and answers the queue whose lease
    // read it, -1 when it never arrived. Packets of other flows are kept.
    int sendAndLocate(UdpSocket& socket, std::uint16_t port)
    {
        for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
            if (!socket.sendTo(kRemote, kRemotePort, "flow " + std::to_string(port)))
                return -1;
            const auto resendAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResendAfterMs);
            while (std::chrono::steady_clock::now() < resendAt) {
                // Draining covers every lease, since the queue the kernel picked is the very thing
                // to be found out. Packets of other flows seen on the way are stored under their
                // own port.
                drain_();
                const auto found = pending_.find(port);
                // An entry stays in the map after its last queue number was taken, so being found
                // is not enough.
                if (found != pending_.end() && !found->second.empty()) {
                    const int queue = found->second.front();
                    found->second.erase(found->second.begin());
                    return queue;
                }
                waitReadable_();
            }
        }
        return -1;
    }

private:
    void waitReadable_()
    {
        // Waits on all queues at once. The 100 ms limit brings the caller back to its resend
        // deadline, and the result can be ignored because drain_ tries every lease anyway.
        std::vector<pollfd> fds;
        for (RyTunLease& lease : leases_)
            fds.push_back(pollfd{lease.descriptor(), POLLIN, 0});
        (void)::poll(fds.data(), fds.size(), 100);
    }

    void drain_()
    {
        for (RyTunLease& lease : leases_) {
            // The batch covers all reads of this lease and ends with the loop step; an inactive
            // one means the lease may not be read, so it is passed over.
            RyTunLease::Batch batch(lease);
            if (!batch.active())
                continue;
            for (;;) {
                tun::TunVnetHeader header;
                const tun::IoResult r = batch.read(header, buffer_.data(), buffer_.size());
                // Reads until the queue has no more to give, and any other status ends this
                // lease's turn as well.
                if (r.status != tun::IoStatus::Done)
                    break;
                // The queue number comes from the lease that did the reading, not from anything in
                // the packet. Port 0 marks packets that belong to no flow, and they are dropped.
                if (const std::uint16_t port = flowPortOf(buffer_.data(), r.bytes); port != 0)
                    pending_[port].push_back(static_cast<int>(lease.queue()));
            }
        }
    }

    std::vector<RyTunLease>& leases_;
    std::map<std::uint16_t, std::vector<int>> pending_;  // flow port -> queues, oldest first
    // Large enough for the longest IPv4 packet, 65535 bytes. The vector is spelled out because a
    // member initialiser cannot use parentheses, and braces would be taken as a list of elements.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

struct Flow {
    std::uint16_t port = 0;
    UdpSocket socket;
};

// Call it only once the interface is open: binding to kLocal fails while no interface has that
// address. A failed bind is an EXPECT, since ASSERT cannot be used in a function that returns a
// value.
std::vector<std::unique_ptr<Flow>> bindFlows(int count, std::uint16_t firstPort)
{
    std::vector<std::unique_ptr<Flow>> flows;
    for (int i = 0; i < count; ++i) {
        auto flow = std::make_unique<Flow>();
        flow->port = static_cast<std::uint16_t>(firstPort + i);
        EXPECT_TRUE(flow->socket.bind(kLocal, flow->port)) << flow->port;
        flows.push_back(std::move(flow));
    }
    return flows;
}

// An inbound packet of flow `port`, as a peer's answer.
std::string inboundOf(std::uint16_t port)
{
    // Addresses and ports are the mirror image of what the flow sends, which is how the kernel
    // recognises both directions as one flow.
    return ry::test::ipv4UdpPacket(kRemote, kRemotePort, kLocal, port, "answer " + std::to_string(port));
}

bool openOffloadTun(RyTun& device, const char* name)
{
    // The mode is chosen before open. A successful open is not enough for the callers, because a
    // device without offload lends one queue only, as the last test shows.
    device.setOffloadMode(true);
    return device.open(name, kLocal, 24) && device.offloadActive();
}

TEST(TunMultiQueueNetnsTest, FlowsStayOnOneQueueAndFollowTheQueueTheirAnswersUse)
{
    RY_REQUIRE_TUN_NAMESPACE();
    runInLoop([&] {
        RyTun device;
        ASSERT_TRUE(openOffloadTun(device, "rymq0"));
        std::vector<RyTunLease> leases = device.leaseQueues(kQueues, [](std::size_t) {});
        ASSERT_EQ(leases.size(), kQueues);
        ASSERT_EQ(device.queueCount(), kQueues);
        // Position and queue number agree, and the second test relies on this when it keeps
        // leases[0] as queue 0.
        for (std::size_t i = 0; i < leases.size(); ++i)
            EXPECT_EQ(leases[i].queue(), i);
        std::vector<std::unique_ptr<Flow>> flows = bindFlows(kFlows, kFirstFlowPort);
        QueueReader reader(leases);

        // The kernel's own choice, before any answer was written.
        std::set<int> used;
        for (const std::unique_ptr<Flow>& flow : flows) {
            SCOPED_TRACE("flow " + std::to_string(flow->port));
            // Three sends must leave one value in the set. Three lost datagrams would do so too,
            // with -1, so that is ruled out separately.
            std::set<int> seen;
            for (int n = 0; n < 3; ++n)
                seen.insert(reader.sendAndLocate(flow->socket, flow->port));
            ASSERT_EQ(seen.size(), 1u) << "a flow was read on several queues";
            ASSERT_NE(*seen.begin(), -1) << "the flow's packets never arrived";
            used.insert(*seen.begin());
        }
        // More than one is all that is asked: with 16 flows on 4 queues the kernel does not
        // promise that every queue gets some.
        EXPECT_GT(used.size(), 1u) << "every flow went to one queue";

        // An answer through the flow's hashed queue moves its later packets there.
        int moved = 0;
        for (const std::unique_ptr<Flow>& flow : flows) {
            SCOPED_TRACE("flow " + std::to_string(flow->port));
            const std::string answer = inboundOf(flow->port);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
            // Picks the queue from the inbound packet itself, so all answers of one flow are
            // written on the same queue.
            const std::size_t queue = RyTunFlowHash::queueFor(bytes, answer.size(), device.queueCount());
            // Has to be read before the answer is written, as the write is what may move the flow.
            const int before = reader.sendAndLocate(flow->socket, flow->port);
            ASSERT_TRUE(device.writePacketWithHeader(queue, tun::TunVnetHeader{}, bytes, answer.size()));
            EXPECT_EQ(flow->socket.receive(), "answer " + std::to_string(flow->port));
            for (int n = 0; n < 3; ++n)
                EXPECT_EQ(reader.sendAndLocate(flow->socket, flow->port), static_cast<int>(queue));
            // A flow that was already on its hashed queue stays there with or without the answer
            // and proves nothing, so only the others count.
            moved += before != static_cast<int>(queue) ? 1 : 0;
        }
        EXPECT_GT(moved, 0) << "no flow needed moving, so nothing was shown";
        device.close();
    });
}

TEST(TunMultiQueueNetnsTest, ReturnedLeasesCloseTheExtraQueuesAndFlowsReachTheFirst)
{
    RY_REQUIRE_TUN_NAMESPACE();
    runInLoop([&] {
        RyTun device;
        ASSERT_TRUE(openOffloadTun(device, "rymq1"));
        std::vector<RyTunLease> leases = device.leaseQueues(kQueues, [](std::size_t) {});
        ASSERT_EQ(leases.size(), kQueues);
        std::vector<std::unique_ptr<Flow>> flows = bindFlows(kFlows, kFirstFlowPort);
        {
            // Every queue holds flows before the leases go back.
            QueueReader reader(leases);
            // The answers spread the flows by their hash, so the kernel has flows tied to queues
            // that are about to go. Only arrival is checked here, not the queue.
            for (const std::unique_ptr<Flow>& flow : flows) {
                const std::string answer = inboundOf(flow->port);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
                ASSERT_TRUE(device.writePacketWithHeader(RyTunFlowHash::queueFor(bytes, answer.size(), kQueues),
                                                         tun::TunVnetHeader{}, bytes, answer.size()));
                EXPECT_NE(reader.sendAndLocate(flow->socket, flow->port), -1);
            }
        }
        // Starts at 1 so that queue 0 stays lent.
        for (std::size_t i = 1; i < leases.size(); ++i)
            leases[i].release();
        // Drops the returned leases from the vector, so the next reader polls and reads queue 0
        // alone.
        leases.resize(1);
        EXPECT_EQ(device.queueCount(), 1u);
        EXPECT_TRUE(device.leased());
        // Nothing more is lent until the last lease is back, and a refusal is an empty vector.
        EXPECT_TRUE(device.leaseQueues(2, [](std::size_t) {}).empty()) << "lent again while queue 0 is out";

        // Old flows and new ones: all on queue 0.
        std::vector<std::unique_ptr<Flow>> later = bindFlows(kFlows, kFirstFlowPort + kFlows);
        // A fresh reader starts with no stored packets, so no queue number from before the release
        // can be taken for a current one.
        QueueReader reader(leases);
        for (const auto* group : {&flows, &later}) {
            for (const std::unique_ptr<Flow>& flow : *group) {
                SCOPED_TRACE("flow " + std::to_string(flow->port));
                // The old flows were tied to queues that are gone, the later ones were never seen;
                // both kinds must end up here.
                EXPECT_EQ(reader.sendAndLocate(flow->socket, flow->port), 0);
            }
        }
        // A write for a queue that went back takes the first.
        const std::string answer = inboundOf(flows.front()->port);
        // Queue 3 no longer exists, but a writer may have worked it out from an older queue count.
        // The packet must still get through.
        EXPECT_TRUE(device.writePacketWithHeader(kQueues - 1, tun::TunVnetHeader{},
                                                 reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
        EXPECT_EQ(flows.front()->socket.receive(), "answer " + std::to_string(flows.front()->port));

        // The first lease back: the owner's watch reads the interface again.
        leases.front().release();
        EXPECT_FALSE(device.leased());
        ASSERT_TRUE(flows.back()->socket.sendTo(kRemote, kRemotePort, "to the owner"));
        // The watch reports through the event loop, so the loop has to run before the packet can
        // show up.
        ry::test::loopUntil([&] { return device.hasPendingPackets(); }, "a packet through the owner's watch");
        device.close();
    });
}

TEST(TunMultiQueueNetnsTest, CloseRevokesEveryLeaseAndRemovesTheInterface)
{
    RY_REQUIRE_TUN_NAMESPACE();
    runInLoop([&] {
        RyTun device;
        ASSERT_TRUE(openOffloadTun(device, "rymq2"));
        std::mutex wakesLock;
        // A multiset, so a queue woken twice would show as an extra entry and fail the comparison
        // at the end.
        std::multiset<std::size_t> wakes;
        std::vector<RyTunLease> leases = device.leaseQueues(kQueues, [&](std::size_t queue) {
            std::lock_guard<std::mutex> hold(wakesLock);
            wakes.insert(queue);
        });
        ASSERT_EQ(leases.size(), kQueues);
        // The borrowers' threads, each in a batch of its queue when the close comes.
        std::vector<std::thread> borrowers;
        std::atomic<int> inBatch{0};
        // Each thread holds a reference to its lease, so the vector must not change until all of
        // them are joined.
        for (RyTunLease& lease : leases) {
            borrowers.emplace_back([&] {
                // The flag makes each thread count itself once, however many batches it goes
                // through; otherwise one busy thread could reach the expected total alone.
                for (bool counted = false;;) {
                    // A new batch in every round gives the close a point between two of them to
                    // take effect.
                    RyTunLease::Batch batch(lease);
                    // The only way out of the loop: if the close did not revoke a lease, the join
                    // below would wait for ever.
                    if (!batch.active())
                        return;
                    if (!counted) {
                        counted = true;
                        ++inBatch;
                    }
                    std::vector<std::uint8_t> buffer(2048);
                    tun::TunVnetHeader header;
                    (void)batch.read(header, buffer.data(), buffer.size());
                    // The wait happens inside the batch, so its 10 ms limit also bounds how long
                    // one batch lasts when no packet comes.
                    pollfd fd{lease.descriptor(), POLLIN, 0};
                    (void)::poll(&fd, 1, 10);
                }
            });
        }
        // Its result is not asserted, because leaving the lambda with unjoined threads would end
        // the program in std::terminate.
        ry::test::loopUntil([&] { return inBatch.load() == static_cast<int>(kQueues); }, "every borrower reading");
        device.close();
        for (std::thread& borrower : borrowers)
            borrower.join();
        EXPECT_EQ(wakes, (std::multiset<std::size_t>{0, 1, 2, 3}));
        // The lease objects outlive their queues and can still be asked for their state and
        // number.
        for (const RyTunLease& lease : leases)
            EXPECT_TRUE(lease.revoked()) << lease.queue();
        EXPECT_EQ(device.queueCount(), 0u);
        EXPECT_TRUE(linkGone("rymq2")) << "the interface outlived its queues";
    });
}

TEST(TunMultiQueueNetnsTest, PlainModeHasOneQueue)
{
    RY_REQUIRE_TUN_NAMESPACE();
    std::unique_ptr<tun::TunDevice> plain = tun::makeKernelDevice();
    ASSERT_TRUE(plain->open("rymq3").ok());
    // The two error values keep the cases apart: an open plain device that has no further queue to
    // give, and a device that is closed.
    EXPECT_EQ(plain->attachQueue().error, 50);
    plain->close();
    EXPECT_EQ(plain->attachQueue().error, 6);
    ASSERT_TRUE(linkGone("rymq3"));

    std::unique_ptr<tun::TunDevice> offload = tun::makeKernelDevice();
    ASSERT_EQ(offload->open("rymq4", tun::TunOpenMode::Offload).mode, tun::TunOpenMode::Offload);
    tun::AttachResult queue = offload->attachQueue();
    ASSERT_TRUE(queue.ok()) << queue.error;
    EXPECT_EQ(queue.device->interfaceName(), "rymq4");
    EXPECT_EQ(queue.device->offloads(), offload->offloads());
    // Same interface and same offloads, but a descriptor of its own, which is what makes it a
    // separate queue.
    EXPECT_NE(queue.device->descriptor(), offload->descriptor());
    // The interface stays while any queue does.
    offload->close();
    EXPECT_NE(::if_nametoindex("rymq4"), 0u);
    // This was the last open queue, so now the interface goes as well.
    queue.device->close();
    EXPECT_TRUE(linkGone("rymq4"));

    runInLoop([&] {
        RyTun device;
        ASSERT_TRUE(device.open("rymq5", kLocal, 24));
        std::vector<RyTunLease> leases = device.leaseQueues(kQueues, [](std::size_t) {});
        // Offload mode was not set, so asking for four queues is not refused but answered with the
        // one there is.
        ASSERT_EQ(leases.size(), 1u);
        EXPECT_FALSE(leases.front().offloadActive());
        EXPECT_EQ(device.queueCount(), 1u);
        device.close();
    });
}

}  // namespace tun_multi_queue_netns_test
