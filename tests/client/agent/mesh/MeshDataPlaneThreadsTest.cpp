// The packet threads over real devices: A's relay socket is a loopback UDP
// socket talking to a relay the test plays, A's adapter a RyTun over a fake
// device. In stepping mode no thread runs and the test calls each worker's
// batch itself; then the three threads run for real and carry every flow in
// order, across rekeys and over the offline LAN worker.
#include "client/agent/mesh/MeshDataPlaneThreads.h"

#include "MeshDataPlaneThreadsRig.h"

#include "client/agent/mesh/MeshPacketPool.h"
#include "client/agent/mesh/MeshSendSequencer.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/UdpMeshDatagramSocket.h"
#include "core/io/RyTun.h"
#include "core/io/RyTunFlowHash.h"
#include "core/io/RyUdpSocket.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "core/platform/sock/DatagramBatch.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "support/loop/LoopFixture.h"
#include "support/mesh/MeshSessionRig.h"
#include "support/net/SocketTestLoop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Worker = MeshDataPlane::Worker;
namespace tun = ry::plat::tun;

using threadstest::ThreadsRelay;
using threadstest::ThreadsRig;
using threadstest::threadsNothingWaits;
using threadstest::threadsPacket;
using threadstest::threadsSealed;
using threadstest::threadsTake;
using threadstest::threadsTakeWaiting;
using threadstest::threadsWrite;

}  // namespace

TEST(MeshDataPlaneThreadsTest, SteppedBatchesOverLeasedDevices)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(false));
        EXPECT_TRUE(rig.threads().lent(Worker::Tun));
        EXPECT_TRUE(rig.threads().lent(Worker::Relay));
        EXPECT_FALSE(rig.threads().lent(Worker::Lan)) << "no offline socket is open";
        EXPECT_EQ(rig.adapter.readWatchId(), 0u) << "the adapter still reads for itself";

        // Outbound: three packets read in one batch leave as three frames,
        // each the very bytes the agent's own seal gives for its counter.
        std::vector<RyByteArray> sent;
        for (std::uint32_t i = 1; i <= 3; ++i) {
            sent.push_back(threadsPacket("10.0.0.1", "10.0.0.2", i, 100 + i));
            threadsWrite(rig.device->peerFd, sent.back());
        }
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), 3u);
        for (std::uint64_t counter = 1; counter <= 3; ++counter) {
            const RyByteArray frame = threadsTake(rig.relay.fd);
            EXPECT_EQ(frame, threadsSealed(*rig.sessionOnA(), "agent-a", counter, sent[counter - 1]));
            EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
        }
        EXPECT_EQ(rig.plane().txFrames(), 3u);
        ASSERT_EQ(rig.contextB.tunPackets.size(), 3u);
        EXPECT_EQ(rig.contextB.tunPackets[2], sent[2]);

        // A run of equal frames leaves as one segmented send, a shorter
        // last one included: on the wire still one datagram per frame, in
        // order, each as the agent would seal it.
        sent.clear();
        constexpr std::uint32_t kRunLength = MeshDataPlaneThreads::kTunReadsPerBatch;
        for (std::uint32_t i = 0; i < kRunLength; ++i) {
            sent.push_back(threadsPacket("10.0.0.1", "10.0.0.2", 20 + i, i + 1 == kRunLength ? 300 : 1300));
            threadsWrite(rig.device->peerFd, sent.back());
        }
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), kRunLength);
        for (std::uint64_t i = 0; i < kRunLength; ++i)
            EXPECT_EQ(threadsTake(rig.relay.fd), threadsSealed(*rig.sessionOnA(), "agent-a", 4 + i, sent[i]))
                << "frame " << i;
        EXPECT_EQ(rig.plane().txFrames(), 3u + kRunLength);

        // A packet for nobody in the mesh ends silently (its line needs a
        // verbosity that keeps it on the agent's thread); one that is not
        // IPv4 goes to the adapter's own queue, where the agent's thread
        // takes it.
        threadsWrite(rig.device->peerFd, threadsPacket("10.0.0.1", "10.0.0.9", 9));
        RyByteArray notIpv4 = threadsPacket("10.0.0.1", "10.0.0.2", 10);
        notIpv4.data()[0] = 0x60;
        threadsWrite(rig.device->peerFd, notIpv4);
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), 2u);
        EXPECT_EQ(rig.adapter.readPacket(), notIpv4);
        EXPECT_FALSE(rig.adapter.hasPendingPackets());
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));

        // Inbound: two frames in one receive reach the adapter in order; a
        // replay of the first is dropped with the agent's line.
        rig.relay.sendToAgent(rig.frameFromB(1, 11));
        rig.relay.sendToAgent(rig.frameFromB(2, 12, 1200));
        // Loopback delivers at once, so both wait when the batch starts.
        EXPECT_EQ(rig.threads().runBatch(Worker::Relay, 0), 2u);
        EXPECT_EQ(rig.plane().rxFrames(), 2u);
        EXPECT_EQ(threadsTake(rig.device->peerFd), threadsPacket("10.0.0.2", "10.0.0.1", 11));
        EXPECT_EQ(threadsTake(rig.device->peerFd), threadsPacket("10.0.0.2", "10.0.0.1", 12, 1200));
        rig.relay.sendToAgent(rig.frameFromB(1, 11));
        EXPECT_EQ(rig.threads().runBatch(Worker::Relay, 0), 1u);
        rig.contextA.runPosted();
        EXPECT_EQ(rig.contextA.countStartingWith(
                      "Mesh V2 dropped frame from peer agent-b due to replay/sequence window validation"),
                  1);
        EXPECT_TRUE(threadsNothingWaits(rig.device->peerFd));

        // A datagram that is no frame goes to the socket's own queue and
        // through the relay's drain on the agent's thread.
        RyUdpSocket* relaySocket = rig.a->udpRelay().socket().leasableSocket();
        ASSERT_NE(relaySocket, nullptr);
        const std::uint64_t queuedBefore = relaySocket->datagramsReceived();
        rig.relay.sendToAgent(RyByteArray("{\"type\":\"x\"}"));
        EXPECT_EQ(rig.threads().runBatch(Worker::Relay, 0), 1u);
        EXPECT_EQ(relaySocket->datagramsReceived(), queuedBefore + 1);

        // Closing a device takes its lease back; the next publish lends the
        // reopened adapter again.
        rig.adapter.close();
        EXPECT_FALSE(rig.threads().lent(Worker::Tun));
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), 0u);
        ASSERT_TRUE(rig.adapter.open("RyVPN", "10.0.0.1", 24));
        rig.plane().publish();
        EXPECT_TRUE(rig.threads().lent(Worker::Tun));
        rig.plane().stopThreads();
        EXPECT_FALSE(rig.threads().lent(Worker::Tun));
        EXPECT_NE(rig.adapter.readWatchId(), 0u) << "the adapter's reads were not given back";
        EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
    });
}

TEST(MeshDataPlaneThreadsTest, RunningThreadsCarryBothWaysAndStopCleanly)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(true));
        ASSERT_TRUE(rig.threads().running());
        // In runs of 16, so neither the test's relay socket nor the fake
        // adapter's pair overflows while the test is not reading.
        constexpr std::uint32_t kPackets = 256;
        constexpr std::uint32_t kRun = 16;
        const auto size = [](std::uint32_t i) { return std::size_t{60} + (i * 37) % 1300; };
        for (std::uint32_t first = 0; first < kPackets; first += kRun) {
            std::vector<RyByteArray> sent;
            for (std::uint32_t i = first; i < first + kRun; ++i) {
                sent.push_back(threadsPacket("10.0.0.1", "10.0.0.2", i, size(i)));
                threadsWrite(rig.device->peerFd, sent.back());
            }
            for (std::uint32_t i = first; i < first + kRun; ++i)
                EXPECT_EQ(threadsTake(rig.relay.fd), threadsSealed(*rig.sessionOnA(), "agent-a", i + 1, sent[i - first]))
                    << "frame " << i;
            for (std::uint32_t i = first; i < first + kRun; ++i)
                rig.relay.sendToAgent(rig.frameFromB(i + 1, i, size(i)));
            for (std::uint32_t i = first; i < first + kRun; ++i)
                EXPECT_EQ(threadsTake(rig.device->peerFd), threadsPacket("10.0.0.2", "10.0.0.1", i, size(i)))
                    << "packet " << i;
        }
        // A sender counts its frame once its send returned, which may be
        // after the relay read it.
        EXPECT_TRUE(ry::test::loopUntil([&] { return rig.plane().txFrames() >= kPackets; }, "frames counted"));
        EXPECT_EQ(rig.plane().txFrames(), kPackets);
        EXPECT_EQ(rig.plane().rxFrames(), kPackets);
        EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped"), 0);

        // The relay socket closes under the running threads: its lease is
        // revoked and nothing touches it again; the adapter's close the same.
        rig.a->udpRelay().resetMeshUdpRelay();
        EXPECT_FALSE(rig.threads().lent(Worker::Relay));
        rig.adapter.close();
        EXPECT_FALSE(rig.threads().lent(Worker::Tun));
        rig.plane().stopThreads();
        EXPECT_FALSE(rig.threads().running());
        EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
    });
}

// With four workers the adapter is lent as four queues, each read by its
// worker: a packet that arrives on an attached queue is sealed and sent, an
// opened packet is written through the queue its flow hashes to, and
// stopping the threads closes the attached queues and gives the first back.
TEST(MeshDataPlaneThreadsTest, EachWorkerReadsAQueueOfItsOwnAndTheExtraQueuesCloseWithTheirLeases)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(true, 4, true));
        ASSERT_TRUE(rig.adapter.offloadActive());
        ASSERT_EQ(rig.threads().queuesLent(), 4u);
        const std::vector<std::shared_ptr<tun::FakeTunState>> queues = rig.device->attachedQueues();
        ASSERT_EQ(queues.size(), 3u);
        EXPECT_EQ(rig.device->openAttachedQueues(), 3u);
        const auto body = [](const RyByteArray& written) {
            return written.size() <= static_cast<std::int64_t>(tun::TunVnetHeader::kSize)
                       ? RyByteArray()
                       : RyByteArray(written.data() + tun::TunVnetHeader::kSize,
                                     written.size() - static_cast<std::int64_t>(tun::TunVnetHeader::kSize));
        };
        // Out through each attached queue in turn: only its worker reads it.
        for (std::uint32_t i = 0; i < 3; ++i) {
            const RyByteArray packet = threadsPacket("10.0.0.1", "10.0.0.2", i, 200);
            ASSERT_TRUE(queues[i]->sendToDeviceWithHeader(tun::TunVnetHeader{},
                                                          std::string(packet.data(), static_cast<std::size_t>(packet.size()))));
            EXPECT_EQ(threadsTake(rig.relay.fd), threadsSealed(*rig.sessionOnA(), "agent-a", i + 1, packet))
                << "queue " << i + 1;
        }
        // In: each flow (its ports follow the sequence number) through the
        // queue its hash names.
        for (std::uint32_t i = 0; i < 8; ++i) {
            rig.relay.sendToAgent(rig.frameFromB(i + 1, i, 120));
            const RyByteArray expected = threadsPacket("10.0.0.2", "10.0.0.1", i, 120);
            const std::size_t queue = RyTunFlowHash::queueFor(reinterpret_cast<const std::uint8_t*>(expected.data()),
                                                              static_cast<std::size_t>(expected.size()), 4);
            const int peer = queue == 0 ? rig.device->peerFd : queues[queue - 1]->peerFd;
            EXPECT_EQ(body(threadsTake(peer)), expected) << "frame " << i << " through queue " << queue;
        }
        EXPECT_TRUE(ry::test::loopUntil([&] { return rig.plane().txFrames() >= 3u; }, "frames counted"));
        EXPECT_EQ(rig.plane().txFrames(), 3u);
        EXPECT_EQ(rig.plane().rxFrames(), 8u);
        rig.plane().stopThreads();
        EXPECT_EQ(rig.device->openAttachedQueues(), 0u);
        EXPECT_FALSE(rig.adapter.leased());
        EXPECT_EQ(rig.threads().queuesLent(), 0u);
        EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
        EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
    });
}

namespace {

// A packet of flow `flow` (its UDP ports fixed) carrying `number` in its
// payload.
RyByteArray threadsFlowPacket(const char* source, const char* destination, std::uint32_t flow, std::uint32_t number)
{
    RyByteArray packet = threadsPacket(source, destination, (flow + 1) << 16 | 4789, 200);
    for (int i = 0; i < 4; ++i)
        packet.data()[28 + i] = static_cast<char>(number >> (24 - 8 * i));
    return packet;
}

std::uint32_t threadsFlowNumber(const RyByteArray& packet)
{
    std::uint32_t number = 0;
    for (int i = 0; i < 4; ++i)
        number = number << 8 | static_cast<unsigned char>(packet.data()[28 + i]);
    return number;
}

std::uint32_t threadsFlowOf(const RyByteArray& packet)
{
    return (static_cast<unsigned char>(packet.data()[20]) << 8 | static_cast<unsigned char>(packet.data()[21])) - 1;
}

}  // namespace

// Running threads under load, with one worker and with four: eight flows
// each way, each written through the adapter queue its hash names (as the
// kernel steers it). Every packet arrives once and each flow in order, the
// counters on the wire rise strictly, and every buffer is back afterwards.
namespace {

// Refuses every segmented send while it lives, as a kernel without UDP
// segmentation does.
struct SegmentedSendsRefused {
    explicit SegmentedSendsRefused(bool on) : on_(on) { ry::plat::sock::TEST_refuseSegmentedSends(on_); }
    ~SegmentedSendsRefused() { ry::plat::sock::TEST_refuseSegmentedSends(false); }
    SegmentedSendsRefused(const SegmentedSendsRefused&) = delete;
    SegmentedSendsRefused& operator=(const SegmentedSendsRefused&) = delete;
    bool on_;
};

}  // namespace

TEST(MeshDataPlaneThreadsTest, EightFlowsEachWayArriveOnceAndInOrderWithAndWithoutOffloads)
{
    static constexpr std::uint32_t kFlows = 8;
    static constexpr std::uint32_t kPerFlowAndRound = 4;
    static constexpr std::uint32_t kRounds = 150;
    struct Case {
        const char* name;
        std::size_t workers;
        bool offload;           // the adapter in the offload mode (a virtio-net header on each packet)
        bool segmentedRefused;  // every segmented send refused: runs of frames go one by one
    };
    const Case cases[] = {
        {"one worker, offloads", 1, true, false},
        {"four workers, offloads", 4, true, false},
        {"one worker, plain adapter", 1, false, false},
        {"four workers, plain adapter", 4, false, false},
        {"four workers, offloads, segmented sends refused", 4, true, true},
        {"one worker, plain adapter, segmented sends refused", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SegmentedSendsRefused refusal(c.segmentedRefused);
        ry::test::runInLoop([&c] {
            ThreadsRig rig;
            ASSERT_TRUE(rig.setUp(true, c.workers, c.offload));
            const std::size_t queues = rig.threads().queuesLent();
            // A plain adapter has one queue only.
            ASSERT_EQ(queues, c.offload ? c.workers : 1u);
            const std::vector<std::shared_ptr<tun::FakeTunState>> attached = rig.device->attachedQueues();
            const auto queueOf = [&](const RyByteArray& packet) {
                return RyTunFlowHash::queueFor(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                               static_cast<std::size_t>(packet.size()), queues);
            };
            const auto stateOf = [&](std::size_t queue) { return queue == 0 ? rig.device : attached[queue - 1]; };
            const std::size_t headerBytes = c.offload ? tun::TunVnetHeader::kSize : 0;
            std::uint64_t lastCounter = 0;
            std::uint64_t nextFromB = 1;
            std::vector<std::uint32_t> seenAtB(kFlows, 0);
            std::vector<std::uint32_t> seenAtA(kFlows, 0);
            for (std::uint32_t round = 0; round < kRounds; ++round) {
                // Out: A's adapter to the relay, then into B's data path.
                for (std::uint32_t k = 0; k < kPerFlowAndRound; ++k) {
                    for (std::uint32_t flow = 0; flow < kFlows; ++flow) {
                        const RyByteArray packet =
                            threadsFlowPacket("10.0.0.1", "10.0.0.2", flow, round * kPerFlowAndRound + k);
                        const std::string bytes(packet.data(), static_cast<std::size_t>(packet.size()));
                        const std::shared_ptr<tun::FakeTunState> state = stateOf(queueOf(packet));
                        ASSERT_TRUE(c.offload ? state->sendToDeviceWithHeader(tun::TunVnetHeader{}, bytes)
                                              : state->sendToDevice(bytes));
                    }
                }
                for (std::uint32_t i = 0; i < kFlows * kPerFlowAndRound; ++i) {
                    const RyByteArray frame = threadsTake(rig.relay.fd);
                    ASSERT_GT(frame.size(), 19);
                    std::uint64_t counter = 0;
                    for (int b = 11; b < 19; ++b)
                        counter = counter << 8 | static_cast<unsigned char>(frame.data()[b]);
                    EXPECT_GT(counter, lastCounter) << "counters must rise on the wire";
                    lastCounter = counter;
                    const std::size_t before = rig.contextB.tunPackets.size();
                    EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
                    ASSERT_EQ(rig.contextB.tunPackets.size(), before + 1);
                    const RyByteArray& packet = rig.contextB.tunPackets.back();
                    const std::uint32_t flow = threadsFlowOf(packet);
                    ASSERT_LT(flow, kFlows);
                    EXPECT_EQ(threadsFlowNumber(packet), seenAtB[flow]) << "flow " << flow << " out of order";
                    ++seenAtB[flow];
                }
                // In: B's frames through the relay to A's adapter queues.
                std::vector<std::size_t> expectedOn(queues, 0);
                for (std::uint32_t k = 0; k < kPerFlowAndRound; ++k) {
                    for (std::uint32_t flow = 0; flow < kFlows; ++flow) {
                        const RyByteArray packet =
                            threadsFlowPacket("10.0.0.2", "10.0.0.1", flow, round * kPerFlowAndRound + k);
                        ++expectedOn[queueOf(packet)];
                        rig.relay.sendToAgent(threadsSealed(*rig.sessionOnB(), "agent-b", nextFromB++, packet));
                    }
                }
                for (std::size_t queue = 0; queue < queues; ++queue) {
                    for (std::size_t i = 0; i < expectedOn[queue]; ++i) {
                        const RyByteArray written = threadsTake(stateOf(queue)->peerFd);
                        ASSERT_GT(written.size(), static_cast<std::int64_t>(headerBytes));
                        const RyByteArray packet(written.data() + headerBytes,
                                                 written.size() - static_cast<std::int64_t>(headerBytes));
                        const std::uint32_t flow = threadsFlowOf(packet);
                        ASSERT_LT(flow, kFlows);
                        EXPECT_EQ(queueOf(packet), queue) << "flow " << flow << " on another queue";
                        EXPECT_EQ(threadsFlowNumber(packet), seenAtA[flow]) << "flow " << flow << " out of order";
                        ++seenAtA[flow];
                    }
                }
            }
            const std::uint64_t total = std::uint64_t{kFlows} * kPerFlowAndRound * kRounds;
            EXPECT_TRUE(ry::test::loopUntil([&] { return rig.plane().txFrames() >= total; }, "frames counted"));
            EXPECT_EQ(rig.plane().txFrames(), total);
            EXPECT_EQ(rig.plane().rxFrames(), total);
            EXPECT_EQ(rig.plane().transientDrops(), 0u) << "a refused segmented send must fall back, not drop";
            for (std::size_t queue = 0; queue < queues; ++queue)
                EXPECT_TRUE(threadsNothingWaits(stateOf(queue)->peerFd)) << "queue " << queue;
            EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped"), 0);
            rig.plane().stopThreads();
            if (MeshPacketPool* pool = rig.plane().packetPool()) {
                EXPECT_EQ(pool->outstanding(), 0u);
            }
            EXPECT_EQ(rig.device->openAttachedQueues(), 0u);
            EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
        });
    }
}

// With two workers and one flow, which the kernel steers to the second
// queue: the first queue's reader, idle on its own queue, still takes the
// sealing jobs the other one queues, so the flow has both sealers. Each
// round's packets are all queued (held), and the frames still leave in
// order.
TEST(MeshDataPlaneThreadsTest, TheFirstQueuesReaderSealsForAFlowOnAnotherQueue)
{
    static constexpr std::uint32_t kPerRound = 8;
    static constexpr std::uint32_t kRounds = 400;
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(true, 2, true));
        ASSERT_EQ(rig.threads().queuesLent(), 2u);
        const std::vector<std::shared_ptr<tun::FakeTunState>> attached = rig.device->attachedQueues();
        ASSERT_EQ(attached.size(), 1u);
        MeshCryptoWorkers& workers = *rig.plane().cryptoWorkers();
        workers.TEST_holdJobs(true);
        std::uint32_t flow = 0;
        const auto queueOf = [](const RyByteArray& packet) {
            return RyTunFlowHash::queueFor(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                           static_cast<std::size_t>(packet.size()), 2);
        };
        while (queueOf(threadsFlowPacket("10.0.0.1", "10.0.0.2", flow, 0)) != 1)
            ++flow;
        std::uint64_t counter = 0;
        for (std::uint32_t round = 0; round < kRounds && workers.jobsRun()[0] == 0; ++round) {
            std::vector<RyByteArray> sent;
            for (std::uint32_t k = 0; k < kPerRound; ++k) {
                sent.push_back(threadsFlowPacket("10.0.0.1", "10.0.0.2", flow, round * kPerRound + k));
                ASSERT_EQ(queueOf(sent.back()), 1u);
                ASSERT_TRUE(attached[0]->sendToDeviceWithHeader(
                    tun::TunVnetHeader{},
                    std::string(sent.back().data(), static_cast<std::size_t>(sent.back().size()))));
            }
            for (const RyByteArray& packet : sent) {
                ++counter;
                ASSERT_EQ(threadsTake(rig.relay.fd), threadsSealed(*rig.sessionOnA(), "agent-a", counter, packet))
                    << "frame " << counter;
            }
        }
        const std::vector<std::uint64_t> runs = workers.jobsRun();
        EXPECT_GT(runs[0], 0u) << "the first queue's reader sealed nothing";
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));
        workers.TEST_holdJobs(false);
        rig.plane().stopThreads();
        EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
        EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
    });
}

// The agent's thread seals on the workers' session too (a rekey's hand-over
// packet, a queued packet): with more frames still being sealed than the
// peer's window spans, its frame must still leave after them, in counter
// order, or the peer refuses the older ones.
TEST(MeshDataPlaneThreadsTest, TheAgentsOwnSealWaitsItsTurnBehindTheWorkersFrames)
{
    static constexpr std::uint32_t kInFlight = 100;  // past the 64-counter window
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(false, 4));
        MeshCryptoWorkers& workers = *rig.plane().cryptoWorkers();
        workers.TEST_holdJobs(true);
        for (std::uint32_t i = 0; i < kInFlight; ++i)
            threadsWrite(rig.device->peerFd, threadsPacket("10.0.0.1", "10.0.0.2", i));
        std::size_t read = 0;
        while (read < kInFlight) {
            const std::size_t taken = rig.threads().runBatch(Worker::Tun, rig.contextA.steady);
            ASSERT_GT(taken, 0u);
            read += taken;
        }
        ASSERT_EQ(workers.queued(), kInFlight);
        RyString transport;
        EXPECT_TRUE(rig.a->dataPath().sendTunPacketToPeer(threadsPacket("10.0.0.1", "10.0.0.2", kInFlight), transport));
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd)) << "the agent's frame overtook the ones sealed before it";
        rig.plane().TEST_runQueuedJobs(50);

        std::uint64_t lastCounter = 0;
        for (std::uint32_t i = 0; i <= kInFlight; ++i) {
            const RyByteArray frame = threadsTake(rig.relay.fd);
            ASSERT_GT(frame.size(), 19);
            std::uint64_t counter = 0;
            for (int b = 11; b < 19; ++b)
                counter = counter << 8 | static_cast<unsigned char>(frame.data()[b]);
            EXPECT_EQ(counter, lastCounter + 1) << "frame " << i;
            lastCounter = counter;
            EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
        }
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));
        ASSERT_EQ(rig.contextB.tunPackets.size(), kInFlight + 1u);
        EXPECT_EQ(rig.contextB.tunPackets.back(), threadsPacket("10.0.0.1", "10.0.0.2", kInFlight));
        EXPECT_EQ(rig.contextB.countStartingWith("Mesh V2 dropped"), 0);
        EXPECT_EQ(rig.plane().txFrames(), kInFlight + 1u);
        rig.plane().stopThreads();
        EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
    });
}

// At a rekey the new session's first frames reach A's agent thread (the
// threads do not know it yet); the first promotes it and publishes it while
// the rest still wait in the socket's queue. The relay worker then meets the
// session's next frames: taken at once, their counters would enter the
// window before the queued ones', which the agent would then refuse as more
// than 64 behind. The worker leaves them until the agent's drain is through.
TEST(MeshDataPlaneThreadsTest, ANewSessionsFramesWaitForTheAgentsDrainOfTheOnesHandedOverBefore)
{
    static constexpr std::uint64_t kHandedOver = 100;
    static constexpr std::uint64_t kAfter = 100;  // the last 64 of them are past every queued one
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        ry::test::runInLoop([workers] {
            ThreadsRig rig;
            ASSERT_TRUE(rig.setUp(false, workers));
            RyUdpSocket* socket = rig.a->udpRelay().socket().leasableSocket();
            ASSERT_NE(socket, nullptr);
            // B's "session-ready" is lost, so A promotes on B's first frame.
            rig.bus.filter = [](FakeSignalBus::Message& message) {
                return message.action() != RyString("session-ready");
            };
            rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
            rig.bus.pump();
            rig.contextA.runPosted();
            ASSERT_NE(rig.sessionOnA(), nullptr);
            ASSERT_NE(rig.sessionOnA()->rekey, nullptr) << "A holds the new keys as its shadow";
            const RyString newId = rig.sessionOnA()->rekey->sessionId;
            const MeshSession* onB =
                rig.sessionOnB()->sessionId == newId ? rig.sessionOnB() : rig.sessionOnB()->rekey.get();
            ASSERT_NE(onB, nullptr);
            ASSERT_EQ(onB->sessionId, newId);
            const auto frameOnNew = [onB](std::uint64_t counter) {
                return threadsSealed(*onB, "agent-b", counter,
                                     threadsPacket("10.0.0.2", "10.0.0.1", static_cast<std::uint32_t>(counter)));
            };
            // Each batch on a thread of its own, as the worker's: hand-overs
            // wait in the queue for the agent's loop.
            const auto step = [&rig] {
                std::size_t taken = 0;
                std::thread([&] { taken = rig.threads().runBatch(Worker::Relay, 0); }).join();
                return taken;
            };

            for (std::uint64_t counter = 1; counter <= kHandedOver; ++counter)
                rig.relay.sendToAgent(frameOnNew(counter));
            std::uint64_t handedOver = 0;
            while (handedOver < kHandedOver) {
                const std::size_t taken = step();
                ASSERT_GT(taken, 0u);
                handedOver += taken;
            }
            ASSERT_EQ(socket->pendingCount(), kHandedOver) << "the shadow's frames are the agent's";

            // Inside the agent's drain, after the promotion: the worker meets
            // the next frames while the agent still holds most of the first.
            std::size_t takenDuringDrain = 0;
            bool stepped = false;
            rig.contextA.tunWritten = [&] {
                if (stepped || rig.contextA.tunPackets.size() != 2)
                    return;
                stepped = true;
                ASSERT_EQ(rig.sessionOnA()->sessionId, newId);
                for (std::uint64_t counter = kHandedOver + 1; counter <= kHandedOver + kAfter; ++counter)
                    rig.relay.sendToAgent(frameOnNew(counter));
                takenDuringDrain = step();
            };
            ASSERT_TRUE(ry::test::loopUntil([&] { return stepped && socket->pendingCount() == 0; }, "the agent's drain"));
            rig.contextA.tunWritten = nullptr;
            EXPECT_EQ(takenDuringDrain, 0u) << "the worker took frames ahead of the agent's";
            EXPECT_EQ(rig.contextA.rxFrames, kHandedOver);

            std::uint64_t opened = takenDuringDrain;
            std::size_t written = threadsTakeWaiting(rig.device->peerFd);
            while (opened < kAfter) {
                const std::size_t taken = step();
                ASSERT_GT(taken, 0u) << "the worker did not go on after the drain";
                opened += taken;
                written += threadsTakeWaiting(rig.device->peerFd);
            }
            rig.contextA.runPosted();
            EXPECT_EQ(rig.plane().rxFrames(), kAfter);
            EXPECT_EQ(written, kAfter);
            EXPECT_EQ(rig.contextA.tunPackets.size(), kHandedOver);
            EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped"), 0);
            rig.plane().stopThreads();
            if (rig.plane().packetPool() != nullptr) {
                EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
            }
        });
    }
}

TEST(MeshDataPlaneThreadsTest, OfflineFramesCrossTheLanWorker)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(false));
        // A's offline socket and B's endpoint on the local network (a plain
        // loopback socket the test plays); the session runs offline.
        ASSERT_TRUE(rig.a->offlineSocket().bind(0, 0));
        rig.contextA.offlineSocket = true;
        ThreadsRelay lanPeer;
        MeshSession& session = *rig.sessionOnA();
        session.offlineTransport = true;
        session.offlineEndpointKnown = true;
        session.offlineHost = "127.0.0.1";
        session.offlinePort = lanPeer.port;
        rig.plane().publish();
        ASSERT_TRUE(rig.threads().lent(Worker::Lan));
        lanPeer.agent.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &lanPeer.agent.sin_addr);
        lanPeer.agent.sin_port = htons(rig.a->offlineSocket().localPort());

        // Outbound: the adapter's packets leave on the offline socket to the
        // session's endpoint, sealed as the agent would, nothing through
        // the agent's own send.
        const RyByteArray out = threadsPacket("10.0.0.1", "10.0.0.2", 1, 200);
        threadsWrite(rig.device->peerFd, out);
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), 1u);
        sockaddr_in from{};
        EXPECT_EQ(threadsTake(lanPeer.fd, &from), threadsSealed(session, "agent-a", 1, out));
        EXPECT_EQ(ntohs(from.sin_port), rig.a->offlineSocket().localPort());
        EXPECT_TRUE(rig.contextA.offlineDatagrams.empty());
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));
        EXPECT_EQ(rig.plane().txFrames(), 1u);

        // Inbound from the session's endpoint: opened on the Lan worker and
        // written to the adapter.
        lanPeer.sendToAgent(rig.frameFromB(1, 31, 300));
        EXPECT_EQ(rig.threads().runBatch(Worker::Lan, 0), 1u);
        EXPECT_EQ(threadsTake(rig.device->peerFd), threadsPacket("10.0.0.2", "10.0.0.1", 31, 300));
        EXPECT_EQ(rig.plane().rxFrames(), 1u);

        // From another address, and anything that is not a frame: the
        // agent's, through the socket's own queue.
        RyUdpSocket* lanSocket = rig.a->offlineSocket().leasableSocket();
        ASSERT_NE(lanSocket, nullptr);
        const std::uint64_t queued = lanSocket->datagramsReceived();
        ThreadsRelay stranger;
        stranger.agent = lanPeer.agent;
        stranger.sendToAgent(rig.frameFromB(2, 32));
        lanPeer.sendToAgent(RyByteArray("{\"type\":\"offline\"}"));
        std::size_t taken = 0;
        while (taken < 2)
            taken += rig.threads().runBatch(Worker::Lan, 0);
        EXPECT_EQ(lanSocket->datagramsReceived(), queued + 2);
        EXPECT_EQ(rig.plane().rxFrames(), 1u);
        EXPECT_TRUE(threadsNothingWaits(rig.device->peerFd));

        // The offline socket closes: its lease goes with it.
        rig.a->offlineSocket().close();
        rig.contextA.offlineSocket = false;
        rig.plane().publish();
        EXPECT_FALSE(rig.threads().lent(Worker::Lan));
        rig.plane().stopThreads();
        EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
    });
}

TEST(MeshDataPlaneThreadsTest, TheEnvironmentNamesThePath)
{
    struct Row {
        const char* value;  // null: unset
        MeshDataPlaneMode fallback;
        MeshDataPlaneMode expected;
    };
    const Row rows[] = {
        {"threads", MeshDataPlaneMode::OneThread, MeshDataPlaneMode::Threads},
        {"loop", MeshDataPlaneMode::Threads, MeshDataPlaneMode::OneThread},
        {"spec", MeshDataPlaneMode::Threads, MeshDataPlaneMode::OneThread},
        {"Threads", MeshDataPlaneMode::OneThread, MeshDataPlaneMode::OneThread},
        {" threads", MeshDataPlaneMode::OneThread, MeshDataPlaneMode::OneThread},
        {"", MeshDataPlaneMode::Threads, MeshDataPlaneMode::Threads},
        {nullptr, MeshDataPlaneMode::OneThread, MeshDataPlaneMode::OneThread},
    };
    const char* before = std::getenv("RY_MESH_DATA_PATH");
    const std::string kept = before != nullptr ? before : "";
    for (const Row& row : rows) {
        if (row.value != nullptr)
            ::setenv("RY_MESH_DATA_PATH", row.value, 1);
        else
            ::unsetenv("RY_MESH_DATA_PATH");
        EXPECT_EQ(meshDataPlaneModeFromEnvironment(row.fallback), row.expected)
            << (row.value != nullptr ? row.value : "(unset)");
    }
    if (before != nullptr)
        ::setenv("RY_MESH_DATA_PATH", kept.c_str(), 1);
    else
        ::unsetenv("RY_MESH_DATA_PATH");
}
