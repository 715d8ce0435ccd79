// A's side of the packet-thread tests: a real loopback relay socket talking
// to a relay the test plays, a RyTun over a fake device, sessions established
// with B, and the packet, frame and descriptor helpers the cases share.
#pragma once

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

namespace threadstest {

using Worker = MeshDataPlane::Worker;
namespace tun = ry::plat::tun;

inline RyByteArray threadsPacket(const char* source, const char* destination, std::uint32_t sequence,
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

inline RyByteArray threadsSealed(const MeshSession& session, const RyString& source, std::uint64_t counter,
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
inline RyByteArray threadsTake(int fd, sockaddr_in* from = nullptr)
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

inline bool threadsNothingWaits(int fd)
{
    pollfd look{fd, POLLIN, 0};
    return ::poll(&look, 1, 0) == 0;
}

inline void threadsWrite(int fd, const RyByteArray& bytes)
{
    EXPECT_EQ(::send(fd, bytes.data(), static_cast<std::size_t>(bytes.size()), 0), static_cast<ssize_t>(bytes.size()));
}

// Whether this process's thread named `name` is blocked in ppoll, read
// from /proc/self/task/<tid>/syscall (its first field is the call number).
inline bool threadsBlockedInPoll(const std::string& name)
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
inline std::size_t threadsTakeWaiting(int fd)
{
    std::size_t count = 0;
    char buffer[70000];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
        ++count;
    return count;
}

// The counter of a frame read off the wire.
inline std::uint64_t threadsCounterOf(const RyByteArray& frame)
{
    std::uint64_t counter = 0;
    for (std::int64_t b = 11; b < 19 && b < static_cast<std::int64_t>(frame.size()); ++b)
        counter = counter << 8 | static_cast<unsigned char>(frame.data()[b]);
    return counter;
}

// Writes `count` packets to the adapter and runs the adapter's batches
// until all are read, in runs the fake device's buffer holds.
inline void threadsFeedAdapter(MeshDataPlaneThreads& threads, tun::FakeTunState& device, std::int64_t steady,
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

}  // namespace threadstest
