// Two mesh nodes (ry_mesh_node) with real adapters in two network namespaces:
// A is the namespace ry_netns_run made for the test, B a NetnsHolder joined
// to it by a veth pair in 198.18.8.0/30. The relay stub and the hub run in A
// on 198.18.8.1. Ping and a 16 MiB TCP stream cross the adapters
// 198.18.9.1/24 and 198.18.9.2/24 through "UDP Mesh" and through "WSS Mesh"
// (with the packet threads also four streams at once, a ping among them);
// neither node logs a drop, failure or reset, and every frame one node
// handed to a transport reached the other (over the relay, up to what the
// kernel reported dropping at full receive buffers). A datagram to A's relay
// socket from a third address is dropped by the source filter.
#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/mesh/MeshChild.h"
#include "support/net/PeerProcess.h"
#include "support/netns/NetnsHolder.h"
#include "support/netns/NetnsTestGuard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using ry::plat::proc::CommandRunner;

constexpr const char* kNode = RY_MESH_NODE_PATH;
constexpr std::size_t kStreamBytes = 16u << 20;
// Far below the agent's floor, so that a few streams cross several rekeys
// on any machine: each is ≈10 MiB of the stream.
constexpr int kRekeyPacketLimit = 8192;

bool ipIn(const std::vector<std::string>& arguments)
{
    const auto r = CommandRunner::host().run("/usr/sbin/ip", arguments);
    EXPECT_TRUE(r.succeeded()) << "ip failed: " << r.output;
    return r.succeeded();
}

std::string makeFolder(const std::string& prefix)
{
    std::string pattern = ::testing::TempDir() + prefix + "_XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

RyJsonObject statsOf(const MeshChild& node)
{
    for (const std::string& line : node.lines()) {
        if (line.rfind("STATS ", 0) == 0)
            return RyJsonDocument::fromJson(RyString(line.substr(6))).object();
    }
    ADD_FAILURE() << "no stats line";
    return {};
}

long long counter(const RyJsonObject& stats, const char* key)
{
    return stats.contains(key) ? stats.at(key).toLongLong() : -1;
}

// UdpRcvbufErrors in the namespace whose /proc/<pid>/net/snmp is read.
long long udpReceiveBufferErrors(const std::string& snmpPath)
{
    std::ifstream in(snmpPath);
    std::string header;
    std::string values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        if (header.empty()) {
            header = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream names(header);
    std::istringstream numbers(values);
    std::string name;
    std::string number;
    while (names >> name && numbers >> number) {
        if (name == "RcvbufErrors")
            return std::atoll(number.c_str());
    }
    return 0;
}

// Packets the kernel dropped before any socket saw them: the receive and
// transmit drops of `device` in /proc/<pid>/net/dev (the namespace's), and
// the backlog drops of every CPU (/proc/net/softnet_stat's second column).
long long deviceDrops(const std::string& netDevPath, const std::string& device)
{
    std::ifstream in(netDevPath);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream name(line.substr(0, colon));
        std::string word;
        name >> word;
        if (word != device)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        long long value[12] = {};
        for (long long& v : value)
            fields >> v;
        return value[3] + value[11];  // receive drop, transmit drop
    }
    return 0;
}

long long backlogDrops()
{
    std::ifstream in("/proc/net/softnet_stat");
    long long total = 0;
    std::string processed;
    std::string dropped;
    std::string rest;
    while (in >> processed >> dropped && std::getline(in, rest))
        total += std::stoll(dropped, nullptr, 16);
    return total;
}

// Reads the stream of tcp_peer.py's "source" mode: blocks of 65536 bytes
// counting i % 251.
bool receiveStream(const std::string& host, std::uint16_t port, std::size_t expected, std::string& why)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "no socket";
        return false;
    }
    timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        why = "connect failed: " + std::to_string(errno);
        ::close(fd);
        return false;
    }
    std::size_t seen = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "receive failed after " + std::to_string(seen) + " bytes: " + std::to_string(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i, ++seen) {
            if (static_cast<unsigned char>(buffer[i]) != (seen % 65536) % 251) {
                why = "byte " + std::to_string(seen) + " differs";
                ::close(fd);
                return false;
            }
        }
    }
    ::close(fd);
    if (seen != expected) {
        why = std::to_string(seen) + " bytes arrived";
        return false;
    }
    return true;
}

bool sendDatagram(const std::string& host, std::uint16_t port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const bool ok = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to)
                    == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

bool isTroubleLine(const std::string& line)
{
    if (line.rfind("LOG ", 0) != 0)
        return false;
    // The third address's datagram is dropped on purpose.
    if (line.find("Mesh V2 UDP dropped unexpected datagram from 127.0.0.1:") != std::string::npos)
        return false;
    for (const char* word : {"dropped", "failed", "reset", "disconnected", "not a data frame", "WARNING"}) {
        if (line.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The two namespaces with the veth between them, the relay stub and the hub.
class MeshDataPathNetnsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        RY_SKIP_UNLESS_TEST_NETNS();
        holder_ = std::make_unique<ry::test::NetnsHolder>();
        ASSERT_TRUE(b().ready());
        ASSERT_TRUE(ipIn({"link", "add", "rym0", "type", "veth", "peer", "name", "rym1", "netns", b().pid()}));
        ASSERT_TRUE(ipIn({"addr", "add", "198.18.8.1/30", "dev", "rym0"}));
        ASSERT_TRUE(ipIn({"link", "set", "rym0", "up"}));
        ASSERT_TRUE(b().ip({"link", "set", "lo", "up"}).succeeded());
        ASSERT_TRUE(b().ip({"addr", "add", "198.18.8.2/30", "dev", "rym1"}).succeeded());
        ASSERT_TRUE(b().ip({"link", "set", "rym1", "up"}).succeeded());
        homeA_ = makeFolder("ry_mesh_node_a");
        homeB_ = makeFolder("ry_mesh_node_b");
        ASSERT_FALSE(homeA_.empty());
        ASSERT_FALSE(homeB_.empty());
    }
    void TearDown() override
    {
        std::error_code ignored;
        for (const std::string& home : {homeA_, homeB_}) {
            if (!home.empty())
                std::filesystem::remove_all(home, ignored);
        }
        // The veth would go with B's namespace; the A end with it.
        if (holder_)
            CommandRunner::host().run("/usr/sbin/ip", {"link", "del", "rym0"});
    }

    static std::vector<std::string> homeOf(const std::string& root)
    {
        return {"HOME=" + root, "XDG_CONFIG_HOME=" + root + "/config", "XDG_DATA_HOME=" + root + "/data"};
    }
    RyJsonObject identityOf(const std::string& id, const std::string& home)
    {
        MeshChild node(kNode, {"--client-id", id, "--print-identity"}, homeOf(home));
        std::string line;
        EXPECT_TRUE(node.readLine(line));
        EXPECT_EQ(node.finish(), 0);
        return RyJsonDocument::fromJson(RyString(line)).object();
    }
    std::string writePeers(const std::string& home, const std::string& id, const std::string& address,
                           const RyJsonObject& e2ee)
    {
        RyJsonObject verified = e2ee;
        verified.insert("e2eeVerifiedAt", RyJsonValue("2026-01-01T00:00:00Z"));
        RyJsonObject peer;
        peer.insert("id", RyJsonValue(RyString(id)));
        peer.insert("reservedIp", RyJsonValue(RyString(address)));
        peer.insert("meshV2", RyJsonValue(verified));
        RyJsonArray peers;
        peers.append(RyJsonValue(peer));
        const std::string path = home + "/peers.json";
        std::ofstream(path) << RyJsonDocument(RyJsonValue(peers)).toJson(0).toStdString();
        return path;
    }

    // Ping, a stream each way, the source filter and the counters, for one
    // transport and data path; with `rekeys`, the nodes rekey every
    // kRekeyPacketLimit packets and streams follow the first one until each
    // node has moved to a new session that many times. `streams` above 1:
    // the first stream is that many at once, with a ping among them.
    // `offloads`: the nodes' --offloads (the packet threads only).
    void pingAndStream(const std::string& transport, const std::string& path, int rekeys = 0, int streams = 1,
                       const std::string& offloads = "on");

    // B, made only inside the test namespace.
    ry::test::NetnsHolder& b() { return *holder_; }
    std::unique_ptr<ry::test::NetnsHolder> holder_;
    std::string homeA_;
    std::string homeB_;
};

// The same nodes with the packet threads ("--path threads"): the adapters
// open in the offload mode where the kernel grants it, and everything the
// one-thread path shows holds as well.
class MeshDataPlaneNetnsTest : public MeshDataPathNetnsTest {};

void MeshDataPathNetnsTest::pingAndStream(const std::string& transport, const std::string& path, int rekeys,
                                          int streams, const std::string& offloads)
{
    const bool threads = path == "threads";
    const std::string label = transport == "udp" ? "UDP Mesh" : "WSS Mesh";
    ry::test::PeerProcess relay(RY_TEST_PEERS_DIR "/mesh_relay.py", {"--bind", "198.18.8.1"});
    ry::test::PeerProcess hub(RY_TEST_PEERS_DIR "/mesh_hub.py", {"--bind", "198.18.8.1"});
    ASSERT_NE(relay.port(), 0);
    ASSERT_NE(hub.port(), 0);
    ASSERT_EQ(relay.readLine().rfind("SECOND ", 0), 0u);

    const RyJsonObject identityA = identityOf("node-a", homeA_);
    const RyJsonObject identityB = identityOf("node-b", homeB_);
    ASSERT_FALSE(identityA.isEmpty());
    ASSERT_FALSE(identityB.isEmpty());
    const std::string relayAddress = "198.18.8.1:" + std::to_string(relay.port());
    const std::string hubAddress = "198.18.8.1:" + std::to_string(hub.port());
    auto nodeArguments = [&](const std::string& id, const std::string& tun, const std::string& address,
                             const std::string& peers) {
        std::vector<std::string> arguments{"--client-id", id, "--tun", tun, "--address", address, "--peers", peers,
                                           "--relay", relayAddress, "--bind-token", "token-" + id, "--hub", hubAddress,
                                           "--transport", transport, "--path", path, "--offloads", offloads};
        if (rekeys > 0) {
            arguments.push_back("--rekey-packet-limit");
            arguments.push_back(std::to_string(kRekeyPacketLimit));
        }
        return arguments;
    };
    const std::string peersA = writePeers(homeA_, "node-b", "198.18.9.2", identityB);
    const std::string peersB = writePeers(homeB_, "node-a", "198.18.9.1", identityA);
    // The threads run with four crypto workers whatever the machine has.
    std::vector<std::string> environmentA = homeOf(homeA_);
    std::vector<std::string> environmentB = homeOf(homeB_);
    if (threads) {
        environmentA.push_back("RY_MESH_WORKERS=4");
        environmentB.push_back("RY_MESH_WORKERS=4");
    }
    MeshChild nodeA(kNode, nodeArguments("node-a", "rymt0", "198.18.9.1/24", peersA), environmentA);
    MeshChild nodeB("/usr/bin/nsenter", b().enter(kNode, nodeArguments("node-b", "rymt1", "198.18.9.2/24", peersB)),
                    environmentB);
    const std::string adapterMode = path + (threads && offloads == "off" ? " adapter plain" : " adapter ");
    EXPECT_EQ(nodeA.waitFor("PATH ").rfind(adapterMode, 0), 0u);
    EXPECT_EQ(nodeB.waitFor("PATH ").rfind(adapterMode, 0), 0u);
    std::string relayPortA;
    if (transport == "udp")
        relayPortA = nodeA.waitFor("RELAYPORT ");
    nodeA.waitFor("READY");
    nodeB.waitFor("READY");

    const std::string devB = "/proc/" + b().pid() + "/net/dev";
    const long long dropsBeforeA = udpReceiveBufferErrors("/proc/self/net/snmp") + deviceDrops("/proc/self/net/dev", "rym0");
    const long long dropsBeforeB = udpReceiveBufferErrors("/proc/" + b().pid() + "/net/snmp") + deviceDrops(devB, "rym1");
    const long long backlogBefore = backlogDrops();

    const auto ping = CommandRunner::host().run("/usr/bin/ping", {"-c", "3", "-w", "30", "198.18.9.2"}, 40000);
    EXPECT_TRUE(ping.succeeded()) << ping.output;

    MeshChild source("/usr/bin/nsenter",
                     b().enter(ry::test::kPython, {"-u", RY_TEST_PEERS_DIR "/tcp_peer.py", "source", "--bytes",
                                                  std::to_string(kStreamBytes), "--bind", "198.18.9.2"}),
                     {});
    const std::string port = source.waitFor("PORT ");
    ASSERT_FALSE(port.empty());
    // The source serves each connection on a thread of its own.
    std::vector<std::string> whys(static_cast<std::size_t>(streams));
    std::vector<char> arrived(whys.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < whys.size(); ++i) {
        readers.emplace_back([&, i] {
            arrived[i] = receiveStream("198.18.9.2", static_cast<std::uint16_t>(std::stoi(port)), kStreamBytes,
                                       whys[i]);
        });
    }
    if (streams > 1) {
        const auto among = CommandRunner::host().run("/usr/bin/ping", {"-c", "3", "-w", "30", "198.18.9.2"}, 40000);
        EXPECT_TRUE(among.succeeded()) << among.output;
    }
    for (std::thread& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < whys.size(); ++i)
        EXPECT_TRUE(arrived[i]) << "stream " << i << ": " << whys[i];
    source.finish();
    std::string why;
    // Sessions each node moved to after its first one (resets make none:
    // they are counted apart and must stay 0).
    auto rekeysOf = [](MeshChild& node) {
        node.takeWritten();
        int sessions = 0;
        for (const std::string& line : node.lines())
            sessions += line.rfind("SESSION ", 0) == 0 ? 1 : 0;
        return sessions - 1;
    };
    std::size_t longBytes = 0;
    while (rekeys > 0 && (rekeysOf(nodeA) < rekeys || rekeysOf(nodeB) < rekeys)) {
        // Many times the bytes the rekeys take: a rekey that never comes
        // ends the case rather than the suite's time.
        constexpr std::size_t kLongStreamBytes = 16u << 20;
        ASSERT_LT(longBytes, 512u << 20) << "rekeys seen: A " << rekeysOf(nodeA) << ", B " << rekeysOf(nodeB);
        MeshChild more("/usr/bin/nsenter",
                       b().enter(ry::test::kPython, {"-u", RY_TEST_PEERS_DIR "/tcp_peer.py", "source", "--bytes",
                                                    std::to_string(kLongStreamBytes), "--bind", "198.18.9.2"}),
                       {});
        const std::string morePort = more.waitFor("PORT ");
        ASSERT_FALSE(morePort.empty());
        ASSERT_TRUE(receiveStream("198.18.9.2", static_cast<std::uint16_t>(std::stoi(morePort)), kLongStreamBytes, why))
            << why;
        more.finish();
        longBytes += kLongStreamBytes;
    }

    if (transport == "udp") {
        // From 127.0.0.1, neither the relay's address nor its port.
        ASSERT_FALSE(relayPortA.empty());
        ASSERT_TRUE(sendDatagram("127.0.0.1", static_cast<std::uint16_t>(std::stoi(relayPortA)), "HM2U0123456789"));
        nodeA.waitFor("LOG Mesh V2 UDP dropped unexpected datagram from 127.0.0.1:");
    }

    // One more echo as a barrier: each direction's frames travel in order,
    // so once its reply is back nothing sent before it is still on its way
    // (the stream's last acknowledgement included).
    const auto barrier = CommandRunner::host().run("/usr/bin/ping", {"-c", "1", "-w", "30", "198.18.9.2"}, 40000);
    EXPECT_TRUE(barrier.succeeded()) << barrier.output;

    const long long kernelDrops =
        udpReceiveBufferErrors("/proc/self/net/snmp") + deviceDrops("/proc/self/net/dev", "rym0") - dropsBeforeA
        + udpReceiveBufferErrors("/proc/" + b().pid() + "/net/snmp") + deviceDrops(devB, "rym1") - dropsBeforeB
        + backlogDrops() - backlogBefore;
    EXPECT_EQ(nodeA.finish(), 0);
    EXPECT_EQ(nodeB.finish(), 0);
    const RyJsonObject statsA = statsOf(nodeA);
    const RyJsonObject statsB = statsOf(nodeB);
    EXPECT_EQ(counter(statsA, "workers"), threads ? 4 : 0);
    EXPECT_EQ(counter(statsB, "workers"), threads ? 4 : 0);
    // This kernel grants the offload mode, and with it the queues; a plain
    // adapter has one.
    const int queues = !threads ? 0 : offloads == "off" ? 1 : 4;
    EXPECT_EQ(counter(statsA, "queues"), queues);
    EXPECT_EQ(counter(statsB, "queues"), queues);
    for (const MeshChild* node : {&nodeA, &nodeB}) {
        for (const std::string& line : node->lines())
            EXPECT_FALSE(isTroubleLine(line)) << line;
    }
    // The stream's segments leave B, the acknowledgements A, each on the
    // transport asked for (the agent's own sends: with the threads only
    // what they handed over, which may be nothing).
    EXPECT_GT(counter(statsB, "meshTxFrames"), 12000);
    EXPECT_GT(counter(statsA, "meshTxFrames"), 100);
    for (const RyJsonObject* stats : {&statsA, &statsB}) {
        const RyJsonObject via = stats->at("sentVia").toObject();
        if (threads && via.isEmpty())
            continue;
        EXPECT_EQ(via.size(), 1u) << RyJsonDocument(via).toJson(0).toStdString();
        EXPECT_TRUE(via.contains(label.c_str()));
    }
    const long long lost = counter(statsA, "meshTxFrames") - counter(statsB, "meshRxFrames")
                           + counter(statsB, "meshTxFrames") - counter(statsA, "meshRxFrames");
    // A full receive buffer (the relay stub's, mostly) may also drop a bind
    // or its answer, which are no frames.
    EXPECT_GE(lost, 0);
    if (transport == "udp")
        EXPECT_LE(lost, kernelDrops) << "frames lost beyond the kernel's own drops";
    else
        EXPECT_EQ(lost, 0);
    EXPECT_EQ(counter(statsA, "decryptFailures"), 0);
    EXPECT_EQ(counter(statsB, "decryptFailures"), 0);
    EXPECT_EQ(counter(statsA, "sessionResets"), 0);
    EXPECT_EQ(counter(statsB, "sessionResets"), 0);
    EXPECT_EQ(counter(statsA, "foreignDatagrams"), transport == "udp" ? 1 : 0);
    EXPECT_EQ(counter(statsB, "foreignDatagrams"), 0);
    if (rekeys > 0) {
        // Hand-overs around each rekey stay within the adapter's queue.
        EXPECT_EQ(counter(statsA, "tunDropped"), 0);
        EXPECT_EQ(counter(statsB, "tunDropped"), 0);
        std::printf("long stream: %zu MiB after the first, rekeys A %d, B %d; frames B->A %lld, A->B %lld; lost %lld; "
                    "transient drops %lld/%lld; kernel drops %lld; relay queue drops %lld/%lld; dropped events "
                    "%lld/%lld\n",
                    longBytes >> 20, rekeysOf(nodeA), rekeysOf(nodeB), counter(statsB, "meshTxFrames"),
                    counter(statsA, "meshTxFrames"),
                    lost, counter(statsA, "transientDrops"), counter(statsB, "transientDrops"), kernelDrops,
                    counter(statsA, "relayQueueDropped"), counter(statsB, "relayQueueDropped"),
                    counter(statsA, "droppedEvents"), counter(statsB, "droppedEvents"));
    }
}

TEST_P(MeshDataPathNetnsTest, PingAndAStreamCrossTheAdapters)
{
    pingAndStream(GetParam(), "loop");
}

TEST_P(MeshDataPlaneNetnsTest, PingAndAStreamCrossTheAdapters)
{
    pingAndStream(GetParam(), "threads");
}

// TCP through the threads over the relay until each node has rekeyed four
// times: the sessions roll over under load with no reset, no decrypt
// failure and no loss beyond the kernel's own receive-buffer drops.
TEST_F(MeshDataPlaneNetnsTest, TcpAcrossFourRekeys)
{
    pingAndStream("udp", "threads", 4);
}

// Four TCP streams at once and a ping among them, with four workers: the
// same accounting as for one stream.
TEST_F(MeshDataPlaneNetnsTest, FourStreamsAndAPingAtOnce)
{
    pingAndStream("udp", "threads", 0, 4);
}

// The packet threads without the kernel's offloads, and with the adapter's
// but every segmented send refused (a kernel or route without UDP
// segmentation): each falls back, and the accounting is the same.
TEST_F(MeshDataPlaneNetnsTest, AStreamWithOffloadsOffAndWithSegmentedSendsRefused)
{
    for (const char* offloads : {"off", "gso-refused"}) {
        SCOPED_TRACE(offloads);
        pingAndStream("udp", "threads", 0, 1, offloads);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, MeshDataPathNetnsTest, ::testing::Values("udp", "wss"));
INSTANTIATE_TEST_SUITE_P(Transports, MeshDataPlaneNetnsTest, ::testing::Values("udp", "wss"));

}  // namespace
