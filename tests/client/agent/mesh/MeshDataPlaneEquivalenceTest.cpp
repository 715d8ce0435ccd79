// The one-thread path and the packet threads side by side: each row's script
// runs on two planes joined by a relay the test plays over loopback sockets,
// each with a RyTun over a fake device, once in OneThread and once in Threads. In
// Threads no thread is started: the test runs each worker's batch itself and
// then lets the agent's loop drain what was handed over, so both runs see
// the same steps in the same order. Handshakes use fixed ephemeral keys and
// session ids, so both runs derive the same keys, and equal counters and
// headers give equal ciphertexts: the frames on the link are compared byte
// for byte, with the packets each adapter was given, the counters and every
// line of both agents' logs. Threads runs with one, two and four crypto
// workers; with more than one every crypto job is queued and the test
// completes the queued jobs in an order drawn from a seed printed with the
// row, so the sequencers must restore the one-thread order.
#include "client/agent/mesh/MeshDataPlaneThreads.h"

#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshPacketPool.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshUdpRelay.h"
#include "core/io/RyTun.h"
#include "core/io/RyTunOffload.h"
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
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using EquivalenceWorker = MeshDataPlane::Worker;
using ry::plat::tun::FakeTunState;
using ry::plat::tun::TunVnetHeader;

constexpr const char* kEquivalenceToken = "tok";

RyByteArray equivalencePacket(const char* source, const char* destination, std::uint32_t sequence,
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
    for (std::size_t i = 24; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(sequence + i);
    return RyByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<std::int64_t>(size));
}

RyByteArray equivalenceSealed(const MeshSession& session, const RyString& source, std::uint64_t counter,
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

std::string equivalenceText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// A plain loopback socket on 127.0.0.1, port chosen by the kernel.
int equivalenceSocket(std::uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    socklen_t length = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
    *port = ntohs(self.sin_port);
    return fd;
}

// The relay: learns each agent's address from its bind frame, answers it,
// and carries every data frame from one agent to the other, keeping a copy
// of each direction's frames.
class EquivalenceRelay {
public:
    EquivalenceRelay() { fd = equivalenceSocket(&port); }
    ~EquivalenceRelay() { ::close(fd); }
    EquivalenceRelay(const EquivalenceRelay&) = delete;
    EquivalenceRelay& operator=(const EquivalenceRelay&) = delete;

    // Takes the bind frame of agent `side` (0: A, 1: B) and answers it.
    bool answerBind(int side, const char* clientId)
    {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1)
            return false;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0)
            return false;
        agents[side] = from;
        sendTo(side, encodeMeshV2BindFrame(MeshV2BindFrame{clientId, kEquivalenceToken}));
        return true;
    }

    void sendTo(int side, const RyByteArray& bytes)
    {
        EXPECT_EQ(::sendto(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&agents[side]), sizeof agents[side]),
                  static_cast<ssize_t>(bytes.size()));
        ++forwardedTo[side];
    }

    // Carries what waits; the number of data frames carried.
    int carry()
    {
        int carried = 0;
        char buffer[70000];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0)
                break;
            const RyByteArray bytes(buffer, static_cast<std::int64_t>(got));
            if (got < 4 || std::memcmp(buffer, "HM2D", 4) != 0)
                continue;  // a bind refresh: answered once at the start
            const int side = equivalenceText(from) == equivalenceText(agents[0]) ? 0 : 1;
            frames[side].push_back(bytes);
            sendTo(1 - side, bytes);
            ++carried;
        }
        return carried;
    }

    int fd = -1;
    std::uint16_t port = 0;
    sockaddr_in agents[2]{};
    // frames[0]: sent by A; frames[1]: sent by B.
    std::vector<RyByteArray> frames[2];
    std::uint64_t forwardedTo[2] = {0, 0};
};

// What a run leaves behind; the two runs of a row must agree on all of it.
struct EquivalenceRecord {
    std::vector<RyByteArray> frames[2];
    std::vector<RyByteArray> wssFrames[2];
    std::vector<RyByteArray> adapterWrites[2];
    std::vector<RyString> lines[2];
    std::uint64_t txFrames[2] = {0, 0};
    std::uint64_t rxFrames[2] = {0, 0};
    std::uint64_t adapterDrops[2] = {0, 0};
    std::uint64_t decryptFailures[2] = {0, 0};
    std::uint64_t transientDrops[2] = {0, 0};
    std::uint64_t foreignDatagrams[2] = {0, 0};
    std::uint64_t unknownSessionCloses[2] = {0, 0};
    std::uint64_t droppedEvents[2] = {0, 0};
};

void expectEquivalent(const EquivalenceRecord& loop, const EquivalenceRecord& threads)
{
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "agent-a" : "agent-b");
        EXPECT_EQ(threads.frames[side].size(), loop.frames[side].size());
        EXPECT_TRUE(threads.frames[side] == loop.frames[side]) << "the frames on the link differ";
        EXPECT_TRUE(threads.wssFrames[side] == loop.wssFrames[side]) << "the WebSocket frames differ";
        EXPECT_EQ(threads.adapterWrites[side].size(), loop.adapterWrites[side].size());
        EXPECT_TRUE(threads.adapterWrites[side] == loop.adapterWrites[side]) << "the adapter's packets differ";
        EXPECT_EQ(threads.lines[side], loop.lines[side]);
        EXPECT_EQ(threads.txFrames[side], loop.txFrames[side]);
        EXPECT_EQ(threads.rxFrames[side], loop.rxFrames[side]);
        EXPECT_EQ(threads.adapterDrops[side], loop.adapterDrops[side]);
        EXPECT_EQ(threads.decryptFailures[side], loop.decryptFailures[side]);
        EXPECT_EQ(threads.transientDrops[side], loop.transientDrops[side]);
        EXPECT_EQ(threads.foreignDatagrams[side], loop.foreignDatagrams[side]);
        EXPECT_EQ(threads.unknownSessionCloses[side], loop.unknownSessionCloses[side]);
        EXPECT_EQ(threads.droppedEvents[side], loop.droppedEvents[side]);
    }
}

// Deterministic key material: the n-th ephemeral key and session id of a
// plane are the same in both runs.
MeshHandshake::EphemeralSource equivalenceEphemerals(int base)
{
    auto next = std::make_shared<int>(0);
    return [base, next](MeshV2KeyPair& pair, RyString* error) {
        pair.privateKey = meshRigKeyText(base + (*next)++);
        return MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, pair.privateKey, pair.publicKey, error);
    };
}

MeshSessionMachine::SessionIdSource equivalenceSessionIds(char lead)
{
    auto next = std::make_shared<int>(0);
    return [lead, next](RyString*) {
        char text[33];
        std::snprintf(text, sizeof text, "%c%031x", lead, ++*next);
        return RyString(text);
    };
}

// Two agents, each with a real relay socket and a RyTun over a fake device,
// in one mode.
class EquivalenceRig : public MeshSessionRig {
public:
    EquivalenceRig(MeshDataPlaneMode mode, std::size_t workers = 1, std::uint64_t seed = 0)
        : mode_(mode), workers_(workers), seed_(seed)
    {
    }

    // Inside the loop: adapters open, relay bound on both sides, packet
    // threads (Threads) set up in stepping mode. No session yet.
    bool setUp()
    {
        // One adapter queue: the packets each adapter is given are compared
        // in one order, and W workers still take the crypto jobs.
        fake.script.maxQueues = 1;
        FakeMeshContext* contexts[2] = {&contextA, &contextB};
        const char* addresses[2] = {"10.0.0.1", "10.0.0.2"};
        for (int side = 0; side < 2; ++side) {
            FakeMeshContext& context = *contexts[side];
            context.supportedTransports = "udp,wss";
            context.dataTransport = "udp";
            context.ownIp = addresses[side];
            context.tunOpen = true;
            context.controlUp = true;
            adapters[side].setOffloadMode(mode_ == MeshDataPlaneMode::Threads);
            if (!adapters[side].open(side == 0 ? "RyEqA" : "RyEqB", addresses[side], 24))
                return false;
            devices[side] = fake.last();
            context.tun = &adapters[side];
            context.writeTun = &adapters[side];
            RyObject::connectLambda(&adapters[side], &RyTun::packetReceived, [this, side] { drainAdapter_(side); });
        }
        if (adapters[0].offloadActive() != (mode_ == MeshDataPlaneMode::Threads))
            return false;
        for (int side = 0; side < 2; ++side) {
            if (!preparePlane(side))
                return false;
        }
        return true;
    }

    // A fresh plane on `side` (at the start, or after restartB) gets the
    // fixed key sources, the relay and, in Threads, its stepped threads.
    bool preparePlane(int side)
    {
        MeshPlane& plane = side == 0 ? *a : *b;
        plane.sessionMachine().TEST_setEphemeralSource(equivalenceEphemerals(side == 0 ? 20 : 120 + 10 * restarts_));
        plane.sessionMachine().TEST_setSessionIdSource(equivalenceSessionIds(side == 0 ? 'a' : static_cast<char>('b' + restarts_)));
        RyJsonObject reply{{"meshV2", RyJsonValue(RyJsonObject{
                                          {"udpPort", RyJsonValue(static_cast<int>(relay.port))},
                                          {"udpBindToken", RyJsonValue(kEquivalenceToken)},
                                          {"udpHost", RyJsonValue("127.0.0.1")},
                                          {"transport", RyJsonValue(RyJsonObject{{"supportsUdp", RyJsonValue(true)}})}})}};
        if (!plane.udpRelay().configureMeshUdpRelay(reply))
            return false;
        if (!relay.answerBind(side, side == 0 ? "agent-a" : "agent-b"))
            return false;
        if (!ry::test::loopUntil([&plane] { return plane.udpRelay().meshRelayReady(); }, "relay ready"))
            return false;
        agentPorts[side] = plane.udpRelay().socket().localPort();
        // Establishment hands the waiting packets to the data path, as the
        // agent wires it.
        (side == 0 ? eventsA : eventsB).next = &plane.dataPath();
        // The relay's answer was read by the agent's own drain.
        socketSeen_[side] = relaySocket(side)->datagramsReceived();
        relay.forwardedTo[side] = 0;
        taken_[side][0] = taken_[side][1] = 0;
        if (mode_ == MeshDataPlaneMode::Threads) {
            plane.dataPlane().setMode(MeshDataPlaneMode::Threads);
            plane.dataPlane().setCryptoWorkers(workers_);
            plane.dataPlane().useThreads(false);
            if (plane.dataPlane().cryptoWorkers() == nullptr
                || plane.dataPlane().cryptoWorkers()->workers() != workers_)
                return false;
            // No job runs where it was made: the test completes them.
            plane.dataPlane().cryptoWorkers()->TEST_holdJobs(workers_ > 1);
            FakeMeshContext& context = side == 0 ? contextA : contextB;
            (side == 0 ? contextA : contextB).runPosted();
            if (plane.dataPlane().threads() == nullptr || !plane.dataPlane().threads()->lent(EquivalenceWorker::Tun)
                || !plane.dataPlane().threads()->lent(EquivalenceWorker::Relay))
                return false;
            (void)context;
        }
        return true;
    }

    void restart()
    {
        ++restarts_;
        restartB();
        ASSERT_TRUE(preparePlane(1));
    }

    RyUdpSocket* relaySocket(int side) { return (side == 0 ? a : b)->udpRelay().socket().leasableSocket(); }
    MeshPlane& plane(int side) { return side == 0 ? *a : *b; }
    FakeMeshContext& context(int side) { return side == 0 ? contextA : contextB; }

    // Packets from `side`'s own programs into its adapter, then everything
    // runs until nothing moves.
    void send(int side, const std::vector<RyByteArray>& packets)
    {
        for (const RyByteArray& packet : packets) {
            std::string bytes(packet.data(), static_cast<std::size_t>(packet.size()));
            ASSERT_TRUE(adapters[side].offloadActive() ? devices[side]->sendToDeviceWithHeader(TunVnetHeader{}, bytes)
                                                       : devices[side]->sendToDevice(bytes));
            ++written_[side];
        }
        settle();
    }

    // A datagram the relay sends to `side` as if it carried it.
    void relayDatagram(int side, const RyByteArray& bytes)
    {
        relay.sendTo(side, bytes);
        settle();
    }

    // A datagram from a sender other than the relay.
    void foreignDatagram(int side, const RyByteArray& bytes)
    {
        std::uint16_t port = 0;
        const int fd = equivalenceSocket(&port);
        sockaddr_in to = relay.agents[side];
        EXPECT_EQ(::sendto(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        foreignPorts_.push_back(RyString::number(static_cast<unsigned>(port)));
        ++relay.forwardedTo[side];
        settle();
    }

    // Signalling: the bus runs every message to the end.
    void signal()
    {
        bus.pump();
        settle();
    }

    // Runs the workers (Threads), the relay and the agents' loops until the
    // adapters and sockets have taken everything given to them and nothing
    // is handed over or posted any more.
    void settle()
    {
        for (int round = 0; round < 20000; ++round) {
            bool moved = false;
            for (int side = 0; side < 2; ++side) {
                if (MeshDataPlaneThreads* threads = threadsOf_(side)) {
                    const std::int64_t now = context(side).steady;
                    const std::size_t tunTaken = threads->runBatch(EquivalenceWorker::Tun, now);
                    const std::size_t relayTaken = threads->runBatch(EquivalenceWorker::Relay, now);
                    taken_[side][0] += tunTaken;
                    taken_[side][1] += relayTaken;
                    const std::size_t jobs = plane(side).dataPlane().TEST_runQueuedJobs(seed_ + jobRounds_++);
                    jobsCompleted_ += jobs;
                    moved = moved || tunTaken > 0 || relayTaken > 0 || jobs > 0;
                }
                moved = context(side).runPosted() > 0 || moved;
            }
            moved = carryWss_() > 0 || moved;
            moved = relay.carry() > 0 || moved;
            if (!moved && quiet_())
                return;
            ry::test::spinLoop(1);
        }
        ADD_FAILURE() << "the rig never settled";
    }

    EquivalenceRecord record()
    {
        EquivalenceRecord out;
        for (int side = 0; side < 2; ++side) {
            out.frames[side] = relay.frames[side];
            out.wssFrames[side] = wss_[side];
            out.adapterWrites[side] = adapterWrites_(side);
            for (const RyString& line : context(side).lines)
                out.lines[side].push_back(normalised_(line));
            const MeshDataPlane& dataPlane = plane(side).dataPlane();
            out.txFrames[side] = context(side).txFrames + dataPlane.txFrames() + retiredTx_[side];
            out.rxFrames[side] = context(side).rxFrames + dataPlane.rxFrames() + retiredRx_[side];
            out.adapterDrops[side] = adapters[side].packetsDropped() + adapters[side].readsDiscarded();
            out.decryptFailures[side] = plane(side).dataPath().decryptFailures();
            out.transientDrops[side] = plane(side).dataPath().transientDrops() + dataPlane.transientDrops();
            out.foreignDatagrams[side] = plane(side).udpRelay().foreignDatagrams();
            out.unknownSessionCloses[side] = plane(side).dataPath().unknownSessionCloses();
            out.droppedEvents[side] = dataPlane.droppedEvents();
        }
        return out;
    }

    // The frame counters of B's plane before a restart replaces it.
    void keepCountersOfB()
    {
        retiredTx_[1] += b->dataPlane().txFrames();
        retiredRx_[1] += b->dataPlane().rxFrames();
    }

    // What the data plane's own work was (Threads): frames its workers
    // sealed and opened.
    std::uint64_t workerFrames() const
    {
        return a->dataPlane().txFrames() + a->dataPlane().rxFrames() + b->dataPlane().txFrames()
            + b->dataPlane().rxFrames() + retiredTx_[1] + retiredRx_[1];
    }

    // Crypto jobs the test completed (more than one worker).
    std::uint64_t jobsCompleted() const { return jobsCompleted_; }

    ry::plat::tun::ScopedFakeTun fake;
    ry::plat::proc::ScopedFakeCommandRunner runner;
    RyTun adapters[2];
    std::shared_ptr<FakeTunState> devices[2];
    EquivalenceRelay relay;
    std::uint16_t agentPorts[2] = {0, 0};

private:
    MeshDataPlaneThreads* threadsOf_(int side)
    {
        return mode_ == MeshDataPlaneMode::Threads ? plane(side).dataPlane().threads() : nullptr;
    }

    // The adapter's queue (its own reads, or packets handed over): as the
    // agent's packet path hands them to the mesh.
    void drainAdapter_(int side)
    {
        while (adapters[side].hasPendingPackets()) {
            const RyByteArray packet = adapters[side].readPacket();
            if (packet.isEmpty())
                continue;
            RyString transport;
            (void)plane(side).dataPath().sendTunPacketToPeer(packet, transport);
        }
    }

    int carryWss_()
    {
        int carried = 0;
        while (!contextA.sentFrames.empty() || !contextB.sentFrames.empty()) {
            for (int side = 0; side < 2; ++side) {
                std::vector<RyByteArray> frames = std::move(context(side).sentFrames);
                context(side).sentFrames.clear();
                for (const RyByteArray& frame : frames) {
                    wss_[side].push_back(frame);
                    EXPECT_TRUE(plane(1 - side).dataPath().handleMeshDataFrame(frame, "WSS Mesh"));
                    ++carried;
                }
            }
        }
        return carried;
    }

    bool quiet_()
    {
        for (int side = 0; side < 2; ++side) {
            pollfd look{devices[side]->deviceFd, POLLIN, 0};
            if (::poll(&look, 1, 0) != 0)
                return false;  // the adapter has not read everything yet
            if (adapters[side].hasPendingPackets())
                return false;
            RyUdpSocket* socket = relaySocket(side);
            if (socket == nullptr)
                continue;
            const std::uint64_t taken = threadsOf_(side) != nullptr ? taken_[side][1]
                                                                     : socket->datagramsReceived() - socketSeen_[side];
            if (taken < relay.forwardedTo[side] || socket->hasPendingDatagrams())
                return false;
            std::lock_guard<std::mutex> hold(context(side).postedLock);
            if (!context(side).posted.empty())
                return false;
        }
        return true;
    }

    // The packets the adapter handed to the system, without the offload
    // header and with coalesced runs split again.
    std::vector<RyByteArray> adapterWrites_(int side)
    {
        std::vector<RyByteArray> out;
        const bool header = adapters[side].offloadActive();
        for (const std::string& raw : devices[side]->drainPeer()) {
            if (!header) {
                out.push_back(RyByteArray(raw.data(), static_cast<std::int64_t>(raw.size())));
                continue;
            }
            EXPECT_GE(raw.size(), TunVnetHeader::kSize);
            const TunVnetHeader vnet =
                TunVnetHeader::decode(reinterpret_cast<const std::uint8_t*>(raw.data()));
            std::vector<std::uint8_t> packet(raw.begin() + TunVnetHeader::kSize, raw.end());
            const bool whole = ry::io::forEachWholeTunPacket(
                packet.data(), packet.size(), vnet, [&out](const std::uint8_t* data, std::size_t n) {
                    out.push_back(RyByteArray(reinterpret_cast<const char*>(data), static_cast<std::int64_t>(n)));
                });
            EXPECT_TRUE(whole);
        }
        allWrites_[side].insert(allWrites_[side].end(), out.begin(), out.end());
        return allWrites_[side];
    }

    // Ports differ between the two runs; the lines otherwise must not.
    RyString normalised_(const RyString& line) const
    {
        std::string text = line.toStdString();
        auto replace = [&text](const std::string& from, const std::string& to) {
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        replace(":" + std::to_string(relay.port), ":<relay>");
        for (int side = 0; side < 2; ++side)
            replace(":" + std::to_string(agentPorts[side]), ":<agent>");
        for (const RyString& port : foreignPorts_)
            replace(":" + port.toStdString(), ":<foreign>");
        return RyString(text);
    }

    MeshDataPlaneMode mode_;
    std::size_t workers_;
    std::uint64_t seed_;
    std::uint64_t jobRounds_ = 0;
    std::uint64_t jobsCompleted_ = 0;
    int restarts_ = 0;
    std::uint64_t written_[2] = {0, 0};
    std::uint64_t socketSeen_[2] = {0, 0};
    std::uint64_t taken_[2][2] = {{0, 0}, {0, 0}};
    std::uint64_t retiredTx_[2] = {0, 0};
    std::uint64_t retiredRx_[2] = {0, 0};
    std::vector<RyByteArray> wss_[2];
    std::vector<RyByteArray> allWrites_[2];
    std::vector<RyString> foreignPorts_;
};

std::vector<RyByteArray> equivalenceRun(int side, std::uint32_t first, std::uint32_t count, const char* source = nullptr,
                                        const char* destination = nullptr)
{
    const char* own = side == 0 ? "10.0.0.1" : "10.0.0.2";
    const char* peer = side == 0 ? "10.0.0.2" : "10.0.0.1";
    std::vector<RyByteArray> out;
    for (std::uint32_t i = first; i < first + count; ++i)
        out.push_back(equivalencePacket(source != nullptr ? source : own, destination != nullptr ? destination : peer,
                                        i, 60 + (i * 37) % 1300));
    return out;
}

struct EquivalenceRow {
    const char* name;
    std::function<void(EquivalenceRig&)> script;
    bool workersCarry;  // in Threads the workers seal or open some frames
};

void runEquivalenceRow(const EquivalenceRow& row)
{
    SCOPED_TRACE(row.name);
    // The one-thread path once, then the threads with each worker count.
    struct Run {
        MeshDataPlaneMode mode;
        std::size_t workers;
    };
    const Run runs[] = {{MeshDataPlaneMode::OneThread, 1},
                        {MeshDataPlaneMode::Threads, 1},
                        {MeshDataPlaneMode::Threads, 2},
                        {MeshDataPlaneMode::Threads, 4}};
    EquivalenceRecord loop;
    for (const Run& run : runs) {
        const std::uint64_t seed = 20261217u + 7919u * run.workers;
        SCOPED_TRACE(std::string(meshDataPlaneModeName(run.mode)) + " workers " + std::to_string(run.workers)
                     + " job order seed " + std::to_string(seed));
        EquivalenceRecord record;
        std::uint64_t workerFrames = 0;
        std::uint64_t jobs = 0;
        ry::test::runInLoop(
            [&] {
                EquivalenceRig rig(run.mode, run.workers, seed);
                ASSERT_TRUE(rig.setUp());
                row.script(rig);
                record = rig.record();
                if (run.mode == MeshDataPlaneMode::Threads)
                    workerFrames = rig.workerFrames();
                jobs = rig.jobsCompleted();
                for (int side = 0; side < 2; ++side) {
                    rig.plane(side).dataPlane().stopThreads();
                    // Every path gave its buffer back.
                    if (MeshPacketPool* pool = rig.plane(side).dataPlane().packetPool()) {
                        EXPECT_EQ(pool->outstanding(), 0u) << "side " << side;
                    }
                }
                EXPECT_EQ(rig.devices[0]->accessesWhileClosed.load(), 0u);
            },
            std::chrono::milliseconds(60000));
        if (run.mode == MeshDataPlaneMode::OneThread) {
            loop = record;
            continue;
        }
        expectEquivalent(loop, record);
        // Held jobs are the workers' only way: none queued means none ran.
        EXPECT_EQ(jobs > 0, row.workersCarry && run.workers > 1) << jobs << " crypto jobs completed";
        if (row.workersCarry)
            EXPECT_GT(workerFrames, 0u) << "the packet threads carried nothing";
        else
            EXPECT_EQ(workerFrames, 0u) << "the packet threads carried what the agent's thread must";
    }
}

// The frame A's current session would carry at `counter` (for forged and
// replayed frames the relay sends B).
RyByteArray equivalenceFrameOfA(EquivalenceRig& rig, std::uint64_t counter, const char* source = "10.0.0.1")
{
    return equivalenceSealed(*rig.sessionOnA(), "agent-a", counter,
                             equivalencePacket(source, "10.0.0.2", static_cast<std::uint32_t>(counter), 100));
}

}  // namespace

TEST(MeshDataPlaneEquivalenceTest, FirstPacketsWaitForTheHandshake)
{
    const EquivalenceRow rows[] = {
        {"three packets", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 3));
             rig.signal();
             rig.send(0, equivalenceRun(0, 3, 5));
             rig.send(1, equivalenceRun(1, 0, 5));
         }, true},
        {"forty packets keep the last 32", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 40));
             rig.signal();
             rig.send(1, equivalenceRun(1, 0, 3));
         }, true},
    };
    for (const EquivalenceRow& row : rows)
        runEquivalenceRow(row);
}

TEST(MeshDataPlaneEquivalenceTest, SteadyTrafficAndTransports)
{
    const EquivalenceRow rows[] = {
        {"both ways over the relay", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             for (std::uint32_t first = 1; first < 200; first += 33) {
                 rig.send(0, equivalenceRun(0, first, 33));
                 rig.send(1, equivalenceRun(1, first, 17));
             }
         }, true},
        {"wss preferred: everything on the agent's thread", [](EquivalenceRig& rig) {
             rig.contextA.dataTransport = "wss";
             rig.contextB.dataTransport = "wss";
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             rig.send(0, equivalenceRun(0, 1, 10));
             rig.send(1, equivalenceRun(1, 1, 10));
         }, false},
        {"no transport: the agent's line", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             rig.contextA.supportedTransports = "wss";
             rig.contextA.dataTransport = "udp";
             // The settings hook's publish runs on the agent's next turn,
             // before the next batch.
             rig.plane(0).dataPlane().requestPublish();
             rig.settle();
             rig.send(0, equivalenceRun(0, 1, 4));
         }, true},
        {"strangers and owners mixed", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             std::vector<RyByteArray> mixed = equivalenceRun(0, 1, 4);
             mixed.insert(mixed.begin() + 2, equivalencePacket("10.0.0.1", "172.16.0.1", 99));
             rig.send(0, mixed);
         }, true},
    };
    for (const EquivalenceRow& row : rows)
        runEquivalenceRow(row);
}

TEST(MeshDataPlaneEquivalenceTest, CounterWindowAndForgedFrames)
{
    const EquivalenceRow rows[] = {
        {"replays, a gap, a stale counter, a forged tag", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             // Counters far above A's own, so its traffic does not meet them.
             const std::uint64_t steps[] = {1000, 1070, 1005, 1010, 1010, 1070, 1071};
             for (const std::uint64_t counter : steps) {
                 rig.bus.advance(1);  // one line per second passes the limiter
                 rig.relayDatagram(1, equivalenceFrameOfA(rig, counter));
             }
             RyByteArray forged = equivalenceFrameOfA(rig, 5000);
             forged.data()[forged.size() - 1] ^= 0x01;
             rig.bus.advance(1);
             rig.relayDatagram(1, forged);
             rig.relayDatagram(1, equivalenceFrameOfA(rig, 1072));
             // A replay of a frame A sent through the threads or the agent.
             rig.bus.advance(1);
             rig.relayDatagram(1, rig.relay.frames[0].back());
         }, true},
        {"unknown sessions, bad frames, a foreign sender", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             MeshSession copy;
             copy.peerClientId = "agent-b";
             copy.sessionId = "00000000000000000000000000000000";
             copy.sendKey = rig.sessionOnA()->sendKey;
             rig.bus.advance(1);
             rig.relayDatagram(1, equivalenceSealed(copy, "agent-a", 5, equivalencePacket("10.0.0.1", "10.0.0.2", 5)));
             rig.relayDatagram(1, RyByteArray("HM2D", 4));
             rig.relayDatagram(1, RyByteArray("{\"type\":\"noise\"}"));
             rig.bus.advance(1);
             rig.foreignDatagram(1, equivalenceFrameOfA(rig, 3000));
             rig.send(0, equivalenceRun(0, 1, 3));
         }, true},
    };
    for (const EquivalenceRow& row : rows)
        runEquivalenceRow(row);
}

TEST(MeshDataPlaneEquivalenceTest, RouteAuthority)
{
    const EquivalenceRow rows[] = {
        {"a source the peer may not use", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             rig.send(0, equivalenceRun(0, 1, 3, "10.1.2.3"));
             rig.bus.advance(1);
             rig.send(0, equivalenceRun(0, 4, 2));
         }, true},
        {"an unverified owner's route and no owner at all", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             RyJsonObject verified = rig.idB.device("10.0.0.2");
             verified.insert("siteRoutes", RyJsonValue(RyJsonArray{RyJsonValue(RyJsonObject{{"cidr", RyJsonValue("10.9.0.0/16")}})}));
             MeshRigIdentity other = MeshRigIdentity::fixed("agent-c", 200);
             RyJsonObject unverified = other.device("10.0.0.3");
             RyJsonObject block = unverified.at("meshV2").toObject();
             block.insert("e2eeVerifiedAt", RyJsonValue(""));
             unverified.insert("meshV2", RyJsonValue(block));
             unverified.insert("siteRoutes", RyJsonValue(RyJsonArray{RyJsonValue(RyJsonObject{{"cidr", RyJsonValue("10.9.8.0/24")}})}));
             rig.a->peerDirectory().rebuild(RyJsonArray{RyJsonValue(verified), RyJsonValue(unverified)}, "agent-a");
             rig.settle();
             rig.send(0, {equivalencePacket("10.0.0.1", "10.9.8.7", 2)});
             rig.send(0, {equivalencePacket("10.0.0.1", "10.9.1.1", 3)});
             rig.send(0, {equivalencePacket("10.0.0.1", "172.16.0.1", 4)});
         }, true},
    };
    for (const EquivalenceRow& row : rows)
        runEquivalenceRow(row);
}

TEST(MeshDataPlaneEquivalenceTest, RekeyUnderLoadLosesNothing)
{
    const EquivalenceRow rows[] = {
        {"the interval passes under steady traffic", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             rig.send(0, equivalenceRun(0, 1, 40));
             rig.bus.advance(kMeshDefaultRekeyIntervalSeconds + 1);
             // One packet per step while the new keys are negotiated, the
             // signalling one message behind, so the hand-over of the due
             // packet meets the same order as on the agent's thread.
             rig.bus.holding = true;
             for (std::uint32_t i = 41; i < 81; ++i) {
                 rig.send(0, equivalenceRun(0, i, 1));
                 rig.bus.holding = false;
                 rig.bus.collect();
                 if (!rig.bus.queue.empty())
                     rig.bus.deliverOne();
                 rig.bus.holding = true;
                 rig.settle();
             }
             rig.bus.holding = false;
             rig.signal();
             rig.send(0, equivalenceRun(0, 81, 40));
             rig.send(1, equivalenceRun(1, 0, 20));
             EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset"), 0);
         }, true},
    };
    for (const EquivalenceRow& row : rows)
        runEquivalenceRow(row);
}

TEST(MeshDataPlaneEquivalenceTest, RestartedPeerRecovers)
{
    const EquivalenceRow rows[] = {
        {"B restarts with its adapter and relay", [](EquivalenceRig& rig) {
             rig.send(0, equivalenceRun(0, 0, 1));
             rig.signal();
             rig.send(0, equivalenceRun(0, 1, 5));
             rig.keepCountersOfB();
             rig.restart();
             // One packet meets the unknown session; its close crosses one
             // round trip; the next packet opens and arrives after the
             // handshake.
             rig.send(0, equivalenceRun(0, 6, 1));
             rig.signal();
             rig.send(0, equivalenceRun(0, 7, 1));
             rig.signal();
             rig.send(0, equivalenceRun(0, 8, 5));
             rig.send(1, equivalenceRun(1, 0, 5));
         }, true},
    };
    for (const EquivalenceRow& row : rows)
        runEquivalenceRow(row);
}
