// Offline mode end to end: two mesh nodes (ry_mesh_node) and a third host M
// (tests/peers/mesh_offline_member.py) on one bridge, lanbr, 198.18.12.0/24.
// Node A runs in the namespace ry_netns_run made for the test, with the
// bridge's address 198.18.12.1, the hub and the relay; B (198.18.12.2) and M
// (198.18.12.9) each in a NetnsHolder joined to the bridge by a veth. The
// nodes' adapters are 198.18.9.1/24 and 198.18.9.2/24; the offline group
// 239.255.77.1 port 47777, grace 300 ms.
//
// Online, the nodes ping each other over "UDP Mesh". The hub stops: both
// enter offline mode, and ping and a 4 MiB stream cross on "Offline UDP
// Mesh" without a session reset. M then sends A a negotiate naming B and
// 2,000 gossips replaying B's bundle while A keeps echoing through B: every
// echo comes back, and A's signature checks do not grow with the gossips. The
// hub returns: both nodes leave offline mode keeping their keyed session, M
// hears no announce after that, and traffic keeps flowing.
#include "client/agent/mesh/OfflineAssignment.h"
#include "client/agent/mesh/OfflineDatagram.h"
#include "client/agent/mesh/OfflineGossip.h"
#include "client/agent/mesh/OfflineNegotiate.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshE2eeInfo.h"
#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"
#include "mesh/wire/MeshV2SignalMessage.h"
#include "support/mesh/MeshChild.h"
#include "support/net/PeerProcess.h"
#include "support/netns/NetnsHolder.h"
#include "support/netns/NetnsTestGuard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

using ry::plat::proc::CommandRunner;

constexpr const char* kOfflineNode = RY_MESH_NODE_PATH;
constexpr const char* kHotspot = "hs";
constexpr std::size_t kOfflineStreamBytes = 4u << 20;
constexpr int kGossipFlood = 2000;

bool offlineIp(const std::vector<std::string>& arguments)
{
    const auto r = CommandRunner::host().run("/usr/sbin/ip", arguments);
    EXPECT_TRUE(r.succeeded()) << "ip failed: " << r.output;
    return r.succeeded();
}

std::string offlineFolder(const std::string& prefix)
{
    std::string pattern = ::testing::TempDir() + prefix + "_XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::vector<std::string> offlineHomeOf(const std::string& root)
{
    return {"HOME=" + root, "XDG_CONFIG_HOME=" + root + "/config", "XDG_DATA_HOME=" + root + "/data"};
}

RyJsonObject offlineStats(const MeshChild& node)
{
    for (const std::string& line : node.lines()) {
        if (line.rfind("STATS ", 0) == 0)
            return RyJsonDocument::fromJson(RyString(line.substr(6))).object();
    }
    ADD_FAILURE() << "no stats line";
    return {};
}

long long offlineCounter(const RyJsonObject& stats, const char* key)
{
    return stats.contains(key) ? stats.at(key).toLongLong() : -1;
}

// Reads tcp_peer.py's "source" stream: blocks of 65536 bytes counting
// i % 251.
bool offlineReceiveStream(const std::string& host, std::uint16_t port, std::size_t expected, std::string& why)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        why = "connect failed";
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::size_t seen = 0;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t i = 0; i < n && ok; ++i, ++seen)
            ok = static_cast<unsigned char>(buffer[i]) == (seen % 65536) % 251;
        if (!ok)
            break;
    }
    ::close(fd);
    if (!ok || seen != expected)
        why = std::to_string(seen) + " good bytes arrived";
    return ok && seen == expected;
}

// One UDP request to the echo peer and its answer. A datagram the kernel
// dropped at a full receive buffer (the flood fills A's) is sent again, at
// most twice, each after a 5 s hang guard: a lost datagram is no stall.
bool offlineEcho(int fd, const sockaddr_in& to, int sequence, int* resent = nullptr)
{
    const std::string text = "echo-" + std::to_string(sequence);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && resent != nullptr)
            ++*resent;
        if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)
            != static_cast<ssize_t>(text.size()))
            return false;
        char reply[256];
        for (;;) {
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            // A late answer to an earlier request is skipped.
            if (std::string(reply, static_cast<std::size_t>(n)) == text)
                return true;
        }
    }
    return false;
}

struct OfflineMember {
    std::string id;
    std::string address;  // the adapter's
    RyJsonObject identity;
    MeshOfflineBundle bundle;
};

// The parameter is the data path ("loop" or "threads").
class OfflineMeshNetnsTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        RY_SKIP_UNLESS_TEST_NETNS();
        b_ = std::make_unique<ry::test::NetnsHolder>();
        m_ = std::make_unique<ry::test::NetnsHolder>();
        ASSERT_TRUE(b_->ready());
        ASSERT_TRUE(m_->ready());
        ASSERT_TRUE(offlineIp({"link", "set", "lo", "up"}));
        ASSERT_TRUE(offlineIp({"link", "add", "lanbr", "type", "bridge", "mcast_snooping", "0"}));
        ASSERT_TRUE(offlineIp({"addr", "add", "198.18.12.1/24", "dev", "lanbr"}));
        ASSERT_TRUE(offlineIp({"link", "set", "lanbr", "up"}));
        ASSERT_TRUE(offlineIp({"route", "replace", "224.0.0.0/4", "dev", "lanbr"}));
        const std::pair<ry::test::NetnsHolder*, const char*> hosts[] = {{b_.get(), "198.18.12.2/24"},
                                                                       {m_.get(), "198.18.12.9/24"}};
        int n = 0;
        for (const auto& [holder, address] : hosts) {
            const std::string outer = "lanp" + std::to_string(n++);
            ASSERT_TRUE(offlineIp({"link", "add", outer, "type", "veth", "peer", "name", "lan0", "netns", holder->pid()}));
            ASSERT_TRUE(offlineIp({"link", "set", outer, "master", "lanbr"}));
            ASSERT_TRUE(offlineIp({"link", "set", outer, "up"}));
            for (const std::vector<std::string>& step :
                 {std::vector<std::string>{"link", "set", "lo", "up"}, {"addr", "add", address, "dev", "lan0"},
                  {"link", "set", "lan0", "up"}, {"route", "replace", "224.0.0.0/4", "dev", "lan0"}}) {
                const auto r = holder->ip(step);
                ASSERT_TRUE(r.succeeded()) << r.output;
            }
        }
        homeA_ = offlineFolder("ry_offline_node_a");
        homeB_ = offlineFolder("ry_offline_node_b");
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
        m_.reset();
        b_.reset();
        CommandRunner::host().run("/usr/sbin/ip", {"link", "del", "lanbr"});
    }

    RyJsonObject identityOf(const std::string& id, const std::string& home)
    {
        MeshChild node(kOfflineNode, {"--client-id", id, "--print-identity"}, offlineHomeOf(home));
        std::string line;
        EXPECT_TRUE(node.readLine(line));
        EXPECT_EQ(node.finish(), 0);
        RyJsonObject identity = RyJsonDocument::fromJson(RyString(line)).object();
        identity.insert("e2eeVerifiedAt", RyJsonValue("2026-01-01T00:00:00Z"));
        return identity;
    }

    // What the coordination service would issue: each member's signed
    // bundle, the member list and each node's assignment file.
    void seed(std::vector<OfflineMember>& members)
    {
        ASSERT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signer_));
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        RyJsonArray list;
        for (OfflineMember& member : members) {
            MeshOfflineBundle& bundle = member.bundle;
            bundle.hotspot = kHotspot;
            bundle.clientId = RyString(member.id);
            bundle.reservedIp = RyString(member.address);
            bundle.subnet = "198.18.9.0/24";
            bundle.gateway = "198.18.9.254";
            bundle.prefix = 24;
            bundle.mtu = 1320;
            bundle.meshV2 = MeshE2eeInfo::fromJson(member.identity);
            bundle.issuedAt = now - 60;
            bundle.expiresAt = now + 3600;
            bundle.epoch = 1;
            bundle.signerKeyId = "offline-test-signer";
            bundle.signerPublicKey = signer_.publicKey;
            bundle.groupHash = meshOfflineGroupHash(bundle.hotspot, bundle.signerPublicKey);
            RyString error;
            ASSERT_TRUE(bundle.sign(signer_.privateKey, &error)) << error.toStdString();
            ASSERT_TRUE(bundle.isValid());
            RyJsonObject entry;
            entry.insert("id", RyJsonValue(bundle.clientId));
            entry.insert("clientId", RyJsonValue(bundle.clientId));
            entry.insert("reservedIp", RyJsonValue(bundle.reservedIp));
            entry.insert("meshV2", RyJsonValue(member.identity));
            entry.insert("offlineBundle", RyJsonValue(bundle.toSignedJson()));
            list.append(RyJsonValue(entry));
        }
        for (const OfflineMember& member : members) {
            const std::string home = member.id == "node-a" ? homeA_ : homeB_;
            std::ofstream(home + "/peers.json") << RyJsonDocument(RyJsonValue(list)).toJson(0).toStdString();
            OfflineAssignment own;
            own.ip = RyString(member.address);
            own.subnet = "198.18.9.0/24";
            own.gateway = "198.18.9.254";
            own.prefix = 24;
            own.mtu = 1320;
            own.offlineBundle = member.bundle.toSignedJson();
            std::ofstream(home + "/assignment.json") << RyJsonDocument(own.toJson()).toJson(0).toStdString();
        }
    }

    std::vector<std::string> nodeArguments(const std::string& id, const std::string& tun, const std::string& address,
                                           const std::string& home) const
    {
        return {"--client-id", id, "--tun", tun, "--address", address, "--peers", home + "/peers.json",
                "--relay", relay_, "--bind-token", "token-" + id, "--hub", hub_, "--transport", "udp",
                "--hotspot", kHotspot, "--offline", "239.255.77.1:47777", "--offline-grace-ms", "300",
                "--assignment", home + "/assignment.json", "--path", GetParam()};
    }

    ry::plat::proc::CommandResult pingB(int count) const
    {
        return CommandRunner::host().run("/usr/bin/ping", {"-c", std::to_string(count), "-w", "30", "198.18.9.2"},
                                         40000);
    }

    std::unique_ptr<ry::test::NetnsHolder> b_;
    std::unique_ptr<ry::test::NetnsHolder> m_;
    std::string homeA_;
    std::string homeB_;
    MeshV2KeyPair signer_;
    std::string relay_;
    std::string hub_;
};

TEST_P(OfflineMeshNetnsTest, MembersKeepTalkingOverTheLanWhenTheServiceIsGone)
{
    const auto started = std::chrono::steady_clock::now();
    ry::test::PeerProcess relay(RY_TEST_PEERS_DIR "/mesh_relay.py", {"--bind", "198.18.12.1"});
    auto hub = std::make_unique<ry::test::PeerProcess>(RY_TEST_PEERS_DIR "/mesh_hub.py",
                                                       std::vector<std::string>{"--bind", "198.18.12.1"});
    ASSERT_NE(relay.port(), 0);
    ASSERT_NE(hub->port(), 0);
    ASSERT_EQ(relay.readLine().rfind("SECOND ", 0), 0u);
    const std::string hubPort = std::to_string(hub->port());
    relay_ = "198.18.12.1:" + std::to_string(relay.port());
    hub_ = "198.18.12.1:" + hubPort;

    std::vector<OfflineMember> members{{"node-a", "198.18.9.1", identityOf("node-a", homeA_), {}},
                                       {"node-b", "198.18.9.2", identityOf("node-b", homeB_), {}}};
    ASSERT_NO_FATAL_FAILURE(seed(members));

    MeshChild nodeA(kOfflineNode, nodeArguments("node-a", "ryof0", "198.18.9.1/24", homeA_), offlineHomeOf(homeA_));
    MeshChild nodeB("/usr/bin/nsenter", b_->enter(kOfflineNode, nodeArguments("node-b", "ryof1", "198.18.9.2/24", homeB_)),
                    offlineHomeOf(homeB_));
    nodeA.waitFor("READY");
    nodeB.waitFor("READY");
    MeshChild member("/usr/bin/nsenter",
                     m_->enter(ry::test::kPython, {"-u", RY_TEST_PEERS_DIR "/mesh_offline_member.py", "--bind",
                                                   "198.18.12.9", "--port", "47777", "--group", "239.255.77.1"}),
                     {});
    ASSERT_FALSE(member.waitFor("PORT ").empty());

    // Online: over the relay.
    auto online = pingB(3);
    EXPECT_TRUE(online.succeeded()) << online.output;

    // The service goes: both nodes enter offline mode after the grace.
    hub.reset();
    nodeA.waitFor("LOG Mesh offline discovery enabled for hotspot hs");
    nodeB.waitFor("LOG Mesh offline discovery enabled for hotspot hs");
    // An announce only draws a gossip, and a member learns the other's
    // endpoint from that gossip: once each has announced after both were
    // listening, each knows the other.
    for (const char* host : {"198.18.12.1", "198.18.12.2"}) {
        ASSERT_TRUE(member.writeLine(std::string("heard-from ") + host));
        const int seen = std::stoi(member.waitFor("HEARD "));
        ASSERT_TRUE(member.writeLine(std::string("wait-from ") + host + " " + std::to_string(seen + 1)));
        member.waitFor("HEARD ");
    }
    auto offline = pingB(3);
    EXPECT_TRUE(offline.succeeded()) << offline.output;
    MeshChild source("/usr/bin/nsenter",
                     b_->enter(ry::test::kPython, {"-u", RY_TEST_PEERS_DIR "/tcp_peer.py", "source", "--bytes",
                                                   std::to_string(kOfflineStreamBytes), "--bind", "198.18.9.2"}),
                     {});
    const std::string streamPort = source.waitFor("PORT ");
    ASSERT_FALSE(streamPort.empty());
    std::string why;
    EXPECT_TRUE(offlineReceiveStream("198.18.9.2", static_cast<std::uint16_t>(std::stoi(streamPort)),
                                     kOfflineStreamBytes, why))
        << why;
    source.finish();

    // Attacks from M while A keeps echoing through B.
    MeshChild echo("/usr/bin/nsenter",
                   b_->enter(ry::test::kPython, {"-u", RY_TEST_PEERS_DIR "/udp_peer.py", "echo", "--bind", "198.18.9.2"}),
                   {});
    const std::string echoPort = echo.waitFor("PORT ");
    ASSERT_FALSE(echoPort.empty());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval guard{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(echoPort)));
    ::inet_pton(AF_INET, "198.18.9.2", &to.sin_addr);
    EXPECT_TRUE(offlineEcho(fd, to, 0));

    MeshV2KeyPair ephemeral;
    ASSERT_TRUE(MeshV2Crypto::generateX25519KeyPair(ephemeral));
    OfflineNegotiate negotiate;
    negotiate.groupHash = members[1].bundle.groupHash;
    negotiate.control.action = MeshV2SignalAction::SessionOpen;
    negotiate.control.sourceClientId = "node-b";
    negotiate.control.targetClientId = "node-a";
    negotiate.control.sessionId = "00112233445566778899aabbccddeeff";
    negotiate.control.ephemeralPubKey = ephemeral.publicKey;
    negotiate.control.keyVersion = 1;
    OfflineGossip replay;
    replay.groupHash = members[1].bundle.groupHash;
    replay.sourceBundle = members[1].bundle;
    auto base64Of = [](const RyByteArray& bytes) { return RyString(bytes.toBase64()).toStdString(); };
    ASSERT_TRUE(member.writeLine("send 198.18.12.1 47777 1 " + base64Of(encodeOfflineDatagram(negotiate.toJson()))));
    EXPECT_EQ(member.waitFor("SENT "), "1");
    ASSERT_TRUE(member.writeLine("send 198.18.12.1 47777 " + std::to_string(kGossipFlood) + " "
                                 + base64Of(encodeOfflineDatagram(replay.toJson()))));
    int echoed = 0;
    int resent = 0;
    const int echoes = 300;
    for (int i = 1; i <= echoes; ++i)
        echoed += offlineEcho(fd, to, i, &resent) ? 1 : 0;
    EXPECT_EQ(member.waitFor("SENT "), std::to_string(kGossipFlood));
    EXPECT_TRUE(offlineEcho(fd, to, echoes + 1)) << "the echo after the flood";
    EXPECT_EQ(echoed, echoes) << "every echo came back during the attacks";
    EXPECT_LE(resent, echoes / 10) << "echoes sent again after a kernel drop";

    // The service returns on the same port.
    hub = std::make_unique<ry::test::PeerProcess>(RY_TEST_PEERS_DIR "/mesh_hub.py",
                                                  std::vector<std::string>{"--bind", "198.18.12.1", "--port", hubPort});
    ASSERT_NE(hub->port(), 0);
    EXPECT_EQ(nodeA.waitFor("HUB greeted, offline socket "), "open") << "the keyed offline session keeps its path";
    EXPECT_EQ(nodeB.waitFor("HUB greeted, offline socket "), "open");
    ASSERT_TRUE(member.writeLine("heard"));
    const std::string heardBefore = member.waitFor("HEARD ");
    auto after = pingB(3);
    EXPECT_TRUE(after.succeeded()) << after.output;
    EXPECT_TRUE(offlineEcho(fd, to, echoes + 2));
    ASSERT_TRUE(member.writeLine("heard"));
    EXPECT_EQ(member.waitFor("HEARD "), heardBefore) << "no announce after offline mode was left";
    EXPECT_NE(heardBefore, "0") << "M heard the announces while offline mode ran";
    ::close(fd);
    echo.finish();
    member.finish();

    EXPECT_EQ(nodeA.finish(), 0);
    EXPECT_EQ(nodeB.finish(), 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const RyJsonObject statsA = offlineStats(nodeA);
    const RyJsonObject statsB = offlineStats(nodeB);
    for (const RyJsonObject* stats : {&statsA, &statsB}) {
        EXPECT_EQ(offlineCounter(*stats, "sessionResets"), 0);
        const RyJsonObject via = stats->at("sentVia").toObject();
        if (std::string(GetParam()) == "threads") {
            // sentVia counts the agent's own sends; the packet threads sent
            // the rest, over the relay and the offline socket.
            long long agentSent = 0;
            for (auto it = via.begin(); it != via.end(); ++it)
                agentSent += it.value().toLongLong();
            EXPECT_GT(offlineCounter(*stats, "meshTxFrames"), agentSent) << RyJsonDocument(via).toJson(0).toStdString();
            continue;
        }
        EXPECT_TRUE(via.contains("UDP Mesh")) << RyJsonDocument(via).toJson(0).toStdString();
        EXPECT_TRUE(via.contains("Offline UDP Mesh")) << RyJsonDocument(via).toJson(0).toStdString();
    }
    // Most of the flood stops at M's budget; what passes costs no new
    // signature check (one per distinct bundle and signer).
    // (the kernel drops some at the full receive buffer before the intake;
    // with the packet threads the offline socket's 512-datagram hand-over
    // queue lets the oldest go whenever the agent's thread falls behind, so
    // how many reach the budget there depends on the machine's load)
    if (std::string(GetParam()) == "threads")
        EXPECT_GT(offlineCounter(statsA, "offlineRateLimited"), 0);
    else
        EXPECT_GE(offlineCounter(statsA, "offlineRateLimited"), kGossipFlood / 4);
    EXPECT_GT(offlineCounter(statsA, "memoHits"), 0);
    EXPECT_LE(offlineCounter(statsA, "memoMisses"), 8);
    EXPECT_LE(offlineCounter(statsA, "cacheWrites"), seconds.count() / 2 + 2);
    for (const std::string& line : nodeA.lines())
        EXPECT_EQ(line.find("session reset"), std::string::npos) << line;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, OfflineMeshNetnsTest, ::testing::Values("loop", "threads"));
