// The packet threads over real devices: A's relay socket is a loopback UDP
// socket talking to a relay the test plays, A's adapter a RyTun over a fake
// device. In stepping mode no thread runs and the test calls each worker's
// batch itself; then the three threads run for real, and closing a device
// under them or stopping them leaves nothing behind.
#include "client/agent/mesh/MeshDataPlaneThreads.h"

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

RyByteArray threadsPacket(const char* source, const char* destination, std::uint32_t sequence,
                          std::size_t size = 64)
{
    std::vector<unsigned char> bytes(size, 0);
    bytes[0] = 0x45;
    bytes[2] = static_cast<unsigned char>(size >> 8);
    bytes[3] = static_cast<unsigned char>(size);
    bytes[8] = 64;
    bytes[9] = 17;
    in_addr from{};
    in_addr to{};
    ::inet_pton(AF_INET, source, &from);
    ::inet_pton(AF_INET, destination, &to);
    std::memcpy(&bytes[12], &from, 4);
    std::memcpy(&bytes[16], &to, 4);
    for (int i = 0; i < 4; ++i)
        bytes[20 + i] = static_cast<unsigned char>(sequence >> (24 - 8 * i));
    return RyByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<std::int64_t>(size));
}

RyByteArray threadsSealed(const MeshSession& session, const RyString& source, std::uint64_t counter,
                          const RyByteArray& packet)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = source;
    frame.targetClientId = session.peerClientId;
    frame.sessionId = session.sessionId;
    frame.counter = counter;
    const RyByteArray header = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(packet.size() + 16));
    EXPECT_TRUE(MeshV2Crypto::sealPacket(session.sendKey, counter, header, packet, frame.ciphertext));
    return encodeMeshV2DataFrame(frame);
}

// Waits for one message on a descriptor and takes it (no time-out: the
// loop's guard ends a test that never gets it).
RyByteArray threadsTake(int fd, sockaddr_in* from = nullptr)
{
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0) {
    }
    char buffer[70000];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (from != nullptr)
        *from = sender;
    return got < 0 ? RyByteArray() : RyByteArray(buffer, static_cast<std::int64_t>(got));
}

bool threadsNothingWaits(int fd)
{
    pollfd look{fd, POLLIN, 0};
    return ::poll(&look, 1, 0) == 0;
}

void threadsWrite(int fd, const RyByteArray& bytes)
{
    EXPECT_EQ(::send(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0), static_cast<ssize_t>(bytes.size()));
}

// Whether this process's thread named `name` is blocked in ppoll, read
// from /proc/self/task/<tid>/syscall (its first field is the call number).
bool threadsBlockedInPoll(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (!std::getline(comm, seen) || seen != name)
            continue;
        std::ifstream call(task.path() / "syscall");
        long number = -1;
        return static_cast<bool>(call >> number) && number == SYS_ppoll;
    }
    return false;
}

// Takes every message waiting on a descriptor; how many there were.
std::size_t threadsTakeWaiting(int fd)
{
    std::size_t count = 0;
    char buffer[70000];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
        ++count;
    return count;
}

// The counter of a frame read off the wire.
std::uint64_t threadsCounterOf(const RyByteArray& frame)
{
    std::uint64_t counter = 0;
    for (std::int64_t b = 11; b < 19 && b < static_cast<std::int64_t>(frame.size()); ++b)
        counter = counter << 8 | static_cast<unsigned char>(frame.data()[b]);
    return counter;
}

// Writes `count` packets to the adapter and runs the adapter's batches
// until all are read, in runs the fake device's buffer holds.
void threadsFeedAdapter(MeshDataPlaneThreads& threads, tun::FakeTunState& device, std::int64_t steady,
                        std::uint32_t first, std::uint32_t count)
{
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t run = std::min<std::uint32_t>(count - done, 100);
        for (std::uint32_t i = 0; i < run; ++i)
            threadsWrite(device.peerFd, threadsPacket("10.0.0.1", "10.0.0.2", first + done + i));
        for (std::size_t read = 0; read < run;) {
            const std::size_t taken = threads.runBatch(Worker::Tun, steady);
            ASSERT_GT(taken, 0u);
            read += taken;
        }
        done += run;
    }
}

// The relay: a plain loopback socket that answers A's bind.
class ThreadsRelay {
public:
    ThreadsRelay()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
        socklen_t length = sizeof self;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
        port = ntohs(self.sin_port);
    }
    ~ThreadsRelay() { ::close(fd); }
    ThreadsRelay(const ThreadsRelay&) = delete;
    ThreadsRelay& operator=(const ThreadsRelay&) = delete;

    void sendToAgent(const RyByteArray& bytes)
    {
        EXPECT_EQ(::sendto(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&agent), sizeof agent),
                  static_cast<ssize_t>(bytes.size()));
    }

    int fd = -1;
    std::uint16_t port = 0;
    sockaddr_in agent{};
};

// A with a real relay socket and a RyTun over a fake device, established
// with B; the relay bound and ready; the plane in Threads mode with its
// devices lent, threads started only when asked.
class ThreadsRig : public MeshSessionRig {
public:
    ThreadsRig() : MeshSessionRig(1, 1, std::make_unique<UdpMeshDatagramSocket>()) {}

    // Inside the loop. `workers` 0: as the machine and the environment say;
    // `offload`: the adapter in the offload mode, so it has queues to lend.
    bool setUp(bool startThreads, std::size_t workers = 0, bool offload = false)
    {
        adapter.setOffloadMode(offload);
        for (FakeMeshContext* context : {&contextA, &contextB}) {
            context->supportedTransports = "udp,wss";
            context->dataTransport = "udp";
        }
        contextA.ownIp = "10.0.0.1";
        contextB.ownIp = "10.0.0.2";
        contextA.tunOpen = true;
        if (!adapter.open("RyVPN", "10.0.0.1", 24))
            return false;
        device = fake.last();
        contextA.tun = &adapter;
        establish();
        RyJsonObject reply{{"meshV2", RyJsonValue(RyJsonObject{
                                          {"udpPort", RyJsonValue(static_cast<int>(relay.port))},
                                          {"udpBindToken", RyJsonValue("tok")},
                                          {"udpHost", RyJsonValue("127.0.0.1")},
                                          {"transport", RyJsonValue(RyJsonObject{{"supportsUdp", RyJsonValue(true)}})}})}};
        if (!a->udpRelay().configureMeshUdpRelay(reply))
            return false;
        // The bind frame names the agent's port; the answer makes it ready.
        const RyByteArray bind = threadsTake(relay.fd, &relay.agent);
        if (bind.isEmpty())
            return false;
        relay.sendToAgent(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok"}));
        if (!ry::test::loopUntil([this] { return a->udpRelay().meshRelayReady(); }, "relay ready"))
            return false;
        plane().setMode(MeshDataPlaneMode::Threads);
        plane().setCryptoWorkers(workers);
        // The threads read the rig's clock, as the agent's own steps do.
        plane().useThreads(false);
        threads().setClock([] { return std::int64_t{100}; });
        if (startThreads)
            threads().start();
        contextA.runPosted();
        return true;
    }

    MeshDataPlane& plane() { return a->dataPlane(); }
    MeshDataPlaneThreads& threads() { return *plane().threads(); }

    RyByteArray frameFromB(std::uint64_t counter, std::uint32_t sequence, std::size_t size = 64)
    {
        return threadsSealed(*sessionOnB(), "agent-b", counter, threadsPacket("10.0.0.2", "10.0.0.1", sequence, size));
    }

    tun::ScopedFakeTun fake;
    ry::plat::proc::ScopedFakeCommandRunner runner;
    RyTun adapter;
    std::shared_ptr<tun::FakeTunState> device;
    ThreadsRelay relay;
};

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
TEST(MeshDataPlaneThreadsTest, EightFlowsEachWayArriveOnceAndInOrderWithOneAndFourWorkers)
{
    static constexpr std::uint32_t kFlows = 8;
    static constexpr std::uint32_t kPerFlowAndRound = 4;
    static constexpr std::uint32_t kRounds = 150;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        ry::test::runInLoop([workers] {
            ThreadsRig rig;
            ASSERT_TRUE(rig.setUp(true, workers, true));
            const std::size_t queues = rig.threads().queuesLent();
            ASSERT_EQ(queues, workers);
            const std::vector<std::shared_ptr<tun::FakeTunState>> attached = rig.device->attachedQueues();
            const auto queueOf = [&](const RyByteArray& packet) {
                return RyTunFlowHash::queueFor(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                               static_cast<std::size_t>(packet.size()), queues);
            };
            const auto stateOf = [&](std::size_t queue) { return queue == 0 ? rig.device : attached[queue - 1]; };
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
                        ASSERT_TRUE(stateOf(queueOf(packet))
                                        ->sendToDeviceWithHeader(tun::TunVnetHeader{},
                                                                 std::string(packet.data(),
                                                                             static_cast<std::size_t>(packet.size()))));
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
                        ASSERT_GT(written.size(), static_cast<std::int64_t>(tun::TunVnetHeader::kSize));
                        const RyByteArray packet(written.data() + tun::TunVnetHeader::kSize,
                                                 written.size() - static_cast<std::int64_t>(tun::TunVnetHeader::kSize));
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
