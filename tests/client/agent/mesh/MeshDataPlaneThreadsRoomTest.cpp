// The packet threads when room runs out: a reader with no ring slot, jobs the
// queue lets go, a frame too big for the ring, a device closed under a waiting
// thread, and hand-overs that wait for the agent's drain.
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

using threadstest::ThreadsRig;
using threadstest::threadsBlockedInPoll;
using threadstest::threadsCounterOf;
using threadstest::threadsFeedAdapter;
using threadstest::threadsNothingWaits;
using threadstest::threadsPacket;
using threadstest::threadsTake;
using threadstest::threadsTakeWaiting;
using threadstest::threadsWrite;

}  // namespace

// A reader that finds no ring slot (or buffer) however long it helps hands
// the packet to the agent's thread rather than sealing it ahead of the ring;
// the agent, finding no room either, counts a transient drop and seals
// nothing. The ring stays full while a drainer holds it: every slot but the
// head waits for its job, and the head's frames wait in the drainer's send.
TEST(MeshDataPlaneThreadsTest, AReaderWithNoRoomHandsThePacketOverAndTheAgentWithNoneCountsADrop)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(false, 4));
        MeshCryptoWorkers& workers = *rig.plane().cryptoWorkers();
        workers.TEST_holdJobs(true);
        MeshSessionCrypto* kept = rig.plane().keptCrypto(*rig.sessionOnA());
        ASSERT_NE(kept, nullptr);
        const std::shared_ptr<MeshSendSequencer> sender = kept->sendSequencer();
        ASSERT_NE(sender, nullptr);
        const std::uint32_t slots = static_cast<std::uint32_t>(sender->capacity());
        threadsFeedAdapter(rig.threads(), *rig.device, rig.contextA.steady, 0, slots);
        ASSERT_EQ(sender->inFlight(), slots);
        ASSERT_EQ(workers.queued(), slots);

        // A drainer that waits inside its first send until told.
        struct HeldSink final : MeshSendSequencer::Sink {
            void send(MeshSendSequencer::Job* const* jobs, std::size_t count) override
            {
                for (std::size_t i = 0; i < count; ++i)
                    counters.push_back(jobs[i]->counter);
                std::unique_lock<std::mutex> hold(lock);
                entered = true;
                changed.notify_all();
                changed.wait(hold, [this] { return released; });
            }
            void handOver(MeshSendSequencer::Job&) override { ++handedOver; }
            void dropped(MeshSendSequencer::Job&) override { ++droppedJobs; }
            std::mutex lock;
            std::condition_variable changed;
            bool entered = false;
            bool released = false;
            std::vector<std::uint64_t> counters;
            int handedOver = 0;
            int droppedJobs = 0;
        } sink;
        ASSERT_TRUE(sender->seal(0, MeshCryptoSlot::Agent));
        std::thread drainer([&] { (void)sender->drain(sink); });
        {
            std::unique_lock<std::mutex> hold(sink.lock);
            sink.changed.wait(hold, [&] { return sink.entered; });
        }

        const RyByteArray extra = threadsPacket("10.0.0.1", "10.0.0.2", slots);
        threadsWrite(rig.device->peerFd, extra);
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), 1u);
        EXPECT_EQ(rig.adapter.readPacket(), extra) << "the reader did not hand the packet over";
        EXPECT_EQ(workers.queued(), 0u) << "the reader helped with every job first";
        EXPECT_EQ(sender->inFlight(), slots);
        RyString transport;
        (void)rig.a->dataPath().sendTunPacketToPeer(extra, transport);
        EXPECT_EQ(rig.a->dataPath().transientDrops(), 1u);
        EXPECT_EQ(kept->nextSendCounter(), slots + 1u) << "a counter was taken for a frame never sealed";

        {
            std::lock_guard<std::mutex> hold(sink.lock);
            sink.released = true;
        }
        sink.changed.notify_all();
        drainer.join();
        ASSERT_EQ(sink.counters.size(), slots);
        for (std::uint32_t i = 0; i < slots; ++i)
            EXPECT_EQ(sink.counters[i], i + 1u) << "frame " << i;
        EXPECT_EQ(sink.handedOver + sink.droppedJobs, 0);
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));
        EXPECT_FALSE(rig.adapter.hasPendingPackets());
        rig.plane().stopThreads();
        EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
    });
}

// A burst past the queue's bound with the workers held: the oldest jobs go,
// their slots end dropped so the ring moves past them, and they count where
// "stats" reads the adapter's drops, from the last clearCounters.
TEST(MeshDataPlaneThreadsTest, JobsTheQueueLetsGoAreCountedWithTheAdaptersDrops)
{
    static constexpr std::uint32_t kBound = 8;
    static constexpr std::uint32_t kBurst = 20;
    ry::test::runInLoop([] {
        ThreadsRig rig;
        rig.adapter.setMaxPacketQueue(kBound);
        ASSERT_TRUE(rig.setUp(false, 4));
        MeshCryptoWorkers& workers = *rig.plane().cryptoWorkers();
        workers.TEST_holdJobs(true);
        EXPECT_EQ(rig.plane().queueDrops(), 0u);
        threadsFeedAdapter(rig.threads(), *rig.device, rig.contextA.steady, 0, kBurst);
        EXPECT_EQ(workers.queued(), kBound);
        EXPECT_EQ(rig.plane().queueDrops(), kBurst - kBound);
        EXPECT_EQ(rig.plane().TEST_runQueuedJobs(7), kBound);

        // The newest leave, in counter order, and the peer takes them all.
        for (std::uint32_t i = 0; i < kBound; ++i) {
            const RyByteArray frame = threadsTake(rig.relay.fd);
            EXPECT_EQ(threadsCounterOf(frame), kBurst - kBound + 1 + i) << "frame " << i;
            EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
        }
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));
        EXPECT_EQ(rig.contextB.tunPackets.size(), kBound);
        EXPECT_EQ(rig.contextB.countStartingWith("Mesh V2 dropped"), 0);
        rig.plane().clearCounters();
        EXPECT_EQ(rig.plane().queueDrops(), 0u);
        rig.plane().stopThreads();
        EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
    });
}

// A frame too big for a super buffer (a plain adapter with a near-64 KiB
// MTU) is sealed outside the ring, ahead of frames still in it; it cannot
// overtake them, since it is also past the largest UDP payload and no send
// puts it on the wire. What leaves is still in counter order and accepted.
TEST(MeshDataPlaneThreadsTest, AFrameTooBigForASuperBufferNeverOvertakesTheRing)
{
    static constexpr std::uint32_t kBefore = 4;
    static constexpr std::uint32_t kAfter = 4;
    static constexpr std::size_t kHuge = 65500;
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(false, 4));
        MeshCryptoWorkers& workers = *rig.plane().cryptoWorkers();
        workers.TEST_holdJobs(true);
        MeshSessionCrypto* kept = rig.plane().keptCrypto(*rig.sessionOnA());
        ASSERT_NE(kept, nullptr);
        ASSERT_GT(kept->frameSize(kHuge), MeshPacketPool::kSuperBufferSize);
        threadsFeedAdapter(rig.threads(), *rig.device, rig.contextA.steady, 0, kBefore);
        threadsWrite(rig.device->peerFd, threadsPacket("10.0.0.1", "10.0.0.2", 999, kHuge));
        EXPECT_EQ(rig.threads().runBatch(Worker::Tun, rig.contextA.steady), 1u);
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd)) << "the big frame left";
        threadsFeedAdapter(rig.threads(), *rig.device, rig.contextA.steady, kBefore, kAfter);
        EXPECT_EQ(rig.plane().TEST_runQueuedJobs(3), kBefore + kAfter);

        std::vector<std::uint64_t> counters;
        for (std::uint32_t i = 0; i < kBefore + kAfter; ++i) {
            const RyByteArray frame = threadsTake(rig.relay.fd);
            counters.push_back(threadsCounterOf(frame));
            EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
        }
        EXPECT_TRUE(threadsNothingWaits(rig.relay.fd));
        const std::vector<std::uint64_t> expected{1, 2, 3, 4, 6, 7, 8, 9};
        EXPECT_EQ(counters, expected) << "the big frame took counter 5 and nothing else";
        EXPECT_EQ(rig.contextB.tunPackets.size(), kBefore + kAfter);
        EXPECT_EQ(rig.contextB.countStartingWith("Mesh V2 dropped"), 0);
        rig.plane().stopThreads();
        EXPECT_EQ(rig.plane().packetPool()->outstanding(), 0u);
    });
}

// A poll keeps the file behind its descriptor alive until it returns, so a
// device closed under a thread's bare wait would outlive its close(): a
// TUN with its old addresses, which the next open of the name joins, a
// socket with its port bound. The close must wait for the wait to let go.
TEST(MeshDataPlaneThreadsTest, ADeviceClosedUnderAWaitingThreadIsGoneWhenCloseReturns)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(true));
        ASSERT_TRUE(rig.threads().running());
        const std::uint16_t relayPort = ntohs(rig.relay.agent.sin_port);
        ASSERT_TRUE(ry::test::loopUntil(
            [] { return threadsBlockedInPoll("RyMeshTun") && threadsBlockedInPoll("RyMeshRelay"); },
            "the adapter and relay threads waiting"));

        rig.adapter.close();
        pollfd peer{rig.device->peerFd, POLLIN, 0};
        (void)::poll(&peer, 1, 0);
        EXPECT_NE(peer.revents & POLLHUP, 0) << "the adapter's end is still open after close()";

        rig.a->udpRelay().resetMeshUdpRelay();
        const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in port{};
        port.sin_family = AF_INET;
        port.sin_port = htons(relayPort);
        EXPECT_EQ(::bind(again, reinterpret_cast<const sockaddr*>(&port), sizeof port), 0)
            << "the relay socket's port is still bound after its close: " << std::strerror(errno);
        ::close(again);

        rig.plane().stopThreads();
        EXPECT_EQ(rig.device->accessesWhileClosed.load(), 0u);
    });
}

// Frames the threads must hand over (verbosity 3 keeps every frame on the
// agent's thread) come faster than the agent drains them, as around a
// rekey. The relay worker stops while half the socket's queue waits, so
// nothing is pushed out of it; what it had received goes on after the
// drain, with the snapshot the agent published meanwhile.
TEST(MeshDataPlaneThreadsTest, HandOversWaitForRoomInTheSocketsQueue)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(false));
        RyUdpSocket* socket = rig.a->udpRelay().socket().leasableSocket();
        ASSERT_NE(socket, nullptr);
        rig.contextA.verbosity = 3;
        rig.plane().publish();
        // Each batch on a thread of its own, as the worker's: a hand-over
        // then waits in the queue for the agent's loop instead of being read
        // at once on this thread.
        const auto step = [&rig] {
            std::size_t taken = 0;
            std::thread([&] { taken = rig.threads().runBatch(Worker::Relay, 0); }).join();
            return taken;
        };
        constexpr std::uint64_t kFrames = 600;
        constexpr std::uint64_t kRoom = 256;  // half the queue's 512
        constexpr std::uint64_t kFirst = 10;  // so the queue fills in the middle of a receive
        for (std::uint64_t counter = 1; counter <= kFirst; ++counter)
            rig.relay.sendToAgent(rig.frameFromB(counter, static_cast<std::uint32_t>(counter)));
        EXPECT_EQ(step(), kFirst);
        for (std::uint64_t counter = kFirst + 1; counter <= kFrames; ++counter)
            rig.relay.sendToAgent(rig.frameFromB(counter, static_cast<std::uint32_t>(counter)));

        std::uint64_t handedOver = kFirst;
        for (std::size_t taken = 1; taken > 0;) {
            taken = step();
            handedOver += taken;
        }
        EXPECT_EQ(handedOver, kRoom);
        EXPECT_EQ(socket->pendingCount(), kRoom);
        EXPECT_EQ(socket->datagramsDropped(), 0u);
        EXPECT_EQ(step(), 0u) << "a full queue took more";

        // The agent's settings change back while the worker waits; its drain
        // opens what was handed over, and the worker opens the rest itself.
        rig.contextA.verbosity = 0;
        rig.plane().publish();
        ASSERT_TRUE(ry::test::loopUntil([&] { return rig.contextA.rxFrames == kRoom; }, "the agent's drain"));
        EXPECT_EQ(rig.contextA.tunPackets.size(), kRoom);
        std::uint64_t opened = 0;
        std::size_t written = 0;
        while (opened < kFrames - kRoom) {
            const std::size_t taken = step();
            ASSERT_GT(taken, 0u) << "the worker did not go on after the drain";
            opened += taken;
            written += threadsTakeWaiting(rig.device->peerFd);
        }
        EXPECT_EQ(opened, kFrames - kRoom);
        EXPECT_EQ(rig.plane().rxFrames(), kFrames - kRoom) << "the rest went to the agent again";
        EXPECT_EQ(written, kFrames - kRoom);
        EXPECT_EQ(rig.contextA.rxFrames, kRoom);
        EXPECT_EQ(socket->datagramsDropped(), 0u);
        EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped"), 0);
        rig.plane().stopThreads();
    });
}

// The same burst on the running relay thread: it waits for the drain's
// wake-up while the queue is long, and every frame arrives once.
TEST(MeshDataPlaneThreadsTest, AHandOverBurstOnTheRunningThreadLosesNothing)
{
    ry::test::runInLoop([] {
        ThreadsRig rig;
        ASSERT_TRUE(rig.setUp(true));
        RyUdpSocket* socket = rig.a->udpRelay().socket().leasableSocket();
        ASSERT_NE(socket, nullptr);
        rig.contextA.verbosity = 3;
        rig.plane().publish();
        constexpr std::uint64_t kFrames = 3000;
        for (std::uint64_t counter = 1; counter <= kFrames; ++counter)
            rig.relay.sendToAgent(rig.frameFromB(counter, static_cast<std::uint32_t>(counter)));
        ASSERT_TRUE(ry::test::loopUntil([&] { return rig.contextA.rxFrames == kFrames; }, "every frame"));
        EXPECT_EQ(socket->datagramsDropped(), 0u);
        EXPECT_LE(socket->queueHighWater(), 256u);
        EXPECT_EQ(rig.plane().rxFrames(), 0u);
        EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped"), 0);
        rig.plane().stopThreads();
    });
}
