#include "server/coord/CoordConfig.h"
#include "server/coord/relay/CoordRelay.h"

#include "CoordTestSupport.h"
#include "tests/core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include "core/io/RyUdpSocket.h"
#include "core/platform/sock/DatagramBatch.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/thread/ReadinessWait.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

RyByteArray relayBind(const std::string& clientId, const std::string& token, const RyByteArray& cookie = RyByteArray())
{
    MeshV2BindFrame frame;
    frame.clientId = RyString(clientId);
    frame.bindToken = RyString(token);
    frame.cookie = cookie;
    return encodeMeshV2BindFrame(frame);
}

// What an agent sends before it knows the relay's cookie.
RyByteArray noCookie()
{
    const std::string zeros(kMeshV2BindCookieBytes, '\0');
    return RyByteArray(zeros.data(), zeros.size());
}

RyByteArray relayData(const std::string& source, const std::string& target, std::uint64_t counter)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = RyString(source);
    frame.targetClientId = RyString(target);
    frame.sessionId = RyString("s-1");
    frame.counter = counter;
    const std::string sealed(40, static_cast<char>('a' + counter % 26));
    frame.ciphertext = RyByteArray(sealed.data(), sealed.size());
    return encodeMeshV2DataFrame(frame);
}

// One agent's datagram socket on 127.0.0.1.
struct RelayClient {
    explicit RelayClient(std::uint16_t relayPort) : relayPort(relayPort)
    {
        EXPECT_TRUE(socket.bind(RyString("127.0.0.1"), 0));
    }
    void send(const RyByteArray& bytes)
    {
        EXPECT_EQ(socket.writeDatagram(bytes.data(), static_cast<std::int64_t>(bytes.size()), RyString("127.0.0.1"),
                                       relayPort),
                  static_cast<std::int64_t>(bytes.size()));
    }
    // The next datagram, with the relay as its sender.
    RyByteArray next()
    {
        if (!ry::test::loopUntil([&] { return socket.hasPendingDatagrams(); }, "a relay datagram"))
            return RyByteArray();
        RyString host;
        std::uint16_t port = 0;
        RyByteArray got = socket.readDatagram(&host, &port);
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_EQ(port, relayPort);
        return got;
    }
    std::uint16_t relayPort;
    RyUdpSocket socket;
    // The relay's cookie for this socket's address, per token.
    std::map<std::string, RyByteArray> cookies;
};

struct RelayRig {
    explicit RelayRig(CoordRelay::Options options = quiet())
    {
        relay = std::make_unique<CoordRelay>(&clock, options);
        RyString error;
        EXPECT_TRUE(relay->start(&error)) << error.toStdString();
        relay->addBindToken("tok-a", "hs-1", "dev-a");
        relay->addBindToken("tok-b", "hs-1", "dev-b");
        relay->addBindToken("tok-c", "hs-2", "dev-c");
        relay->addBindToken("tok-d", "hs-1", "dev-d");
        a = std::make_unique<RelayClient>(relay->localPort());
        b = std::make_unique<RelayClient>(relay->localPort());
        c = std::make_unique<RelayClient>(relay->localPort());
    }
    static CoordRelay::Options quiet()
    {
        CoordRelay::Options options;
        options.port = 0;
        options.ratePps = 0;
        options.rateMbps = 0;
        options.statsIntervalMs = 0;
        return options;
    }
    // Binds as the agent does: without a cookie the relay answers with this
    // address's, which the next bind repeats; then checks the byte-identical
    // echo.
    void bind(RelayClient& client, const std::string& id, const std::string& token)
    {
        RyByteArray& cookie = client.cookies[RyString(token).trimmed().toStdString()];
        if (cookie.isEmpty()) {
            client.send(relayBind(id, token, noCookie()));
            MeshV2BindFrame answer;
            ASSERT_TRUE(decodeMeshV2BindFrame(client.next(), answer));
            ASSERT_EQ(answer.cookie.size(), static_cast<std::size_t>(kMeshV2BindCookieBytes));
            ASSERT_NE(answer.cookie, noCookie());
            cookie = answer.cookie;
        }
        const RyByteArray frame = relayBind(id, token, cookie);
        client.send(frame);
        EXPECT_EQ(client.next(), frame);
    }
    coordtest::FakeClock clock;
    std::unique_ptr<CoordRelay> relay;
    std::unique_ptr<RelayClient> a, b, c;
};

}  // namespace

TEST(CoordRelayTest, DatagramTable)
{
    ry::test::runInLoop([] {
        RelayRig rig;
        rig.bind(*rig.a, "dev-a", "tok-a");
        rig.bind(*rig.b, "dev-b", "tok-b");
        rig.bind(*rig.c, "dev-c", "tok-c");
        // An agent refreshes its bind at every tick: each one is echoed.
        rig.bind(*rig.a, " dev-a ", "tok-a");
        EXPECT_EQ(rig.relay->counters().echoed, 4u);

        // Rows that must reach nobody. Each is followed by a datagram that
        // is answered; the first thing the watched client receives must be
        // that answer, so the row sent it nothing.
        struct Row {
            const char* name;
            RyByteArray bytes;
            std::uint64_t CoordRelay::Counters::*counter;
            bool watchTarget;  // watch B (data) rather than the sender A (bind)
        };
        const RyByteArray random10("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);
        const Row rows[] = {
            {"unknown token", relayBind("dev-a", "tok-x"), &CoordRelay::Counters::droppedBadToken, false},
            {"another device's token", relayBind("dev-a", "tok-b"), &CoordRelay::Counters::droppedBadToken, false},
            {"ten random bytes", random10, &CoordRelay::Counters::droppedMalformed, false},
            {"a bind that does not decode", RyByteArray("HM2U\x00\x09", 6), &CoordRelay::Counters::droppedMalformed,
             false},
            {"spoofed source id", relayData("dev-c", "dev-b", 1), &CoordRelay::Counters::droppedSpoofed, true},
            {"target in another hotspot", relayData("dev-a", "dev-c", 2), &CoordRelay::Counters::droppedNoTarget, true},
            {"target never bound", relayData("dev-a", "dev-d", 3), &CoordRelay::Counters::droppedNoTarget, true},
            {"a data frame that does not decode", RyByteArray("HM2D\x01", 5), &CoordRelay::Counters::droppedMalformed,
             true},
        };
        std::uint64_t marker = 100;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::uint64_t before = rig.relay->counters().*row.counter;
            const std::uint64_t forwarded = rig.relay->counters().forwarded;
            rig.a->send(row.bytes);
            if (row.watchTarget) {
                const RyByteArray follow = relayData("dev-a", "dev-b", ++marker);
                rig.a->send(follow);
                EXPECT_EQ(rig.b->next(), follow);
                EXPECT_EQ(rig.relay->counters().forwarded, forwarded + 1);
            } else {
                rig.bind(*rig.a, "dev-a", "tok-a");
            }
            EXPECT_EQ(rig.relay->counters().*row.counter, before + 1);
            // Nothing leaked to the third party either.
            EXPECT_FALSE(rig.c->socket.hasPendingDatagrams());
        }

        // A to B, unchanged; B to A the same.
        const RyByteArray ab = relayData(" dev-a", "dev-b ", 7);
        rig.a->send(ab);
        EXPECT_EQ(rig.b->next(), ab);
        const RyByteArray ba = relayData("dev-b", "dev-a", 8);
        rig.b->send(ba);
        EXPECT_EQ(rig.a->next(), ba);

        // A rebind from another port moves A's endpoint; the old port gets nothing.
        RelayClient moved(rig.relay->localPort());
        rig.bind(moved, "dev-a", "tok-a");
        const RyByteArray toMoved = relayData("dev-b", "dev-a", 9);
        rig.b->send(toMoved);
        EXPECT_EQ(moved.next(), toMoved);
        // The old endpoint no longer speaks for A.
        const std::uint64_t unbound = rig.relay->counters().droppedUnbound;
        rig.a->send(relayData("dev-a", "dev-b", 10));
        const RyByteArray fromMoved = relayData("dev-a", "dev-b", 11);
        moved.send(fromMoved);
        EXPECT_EQ(rig.b->next(), fromMoved);
        EXPECT_EQ(rig.relay->counters().droppedUnbound, unbound + 1);

        // After the endpoint lifetime without a bind nothing is forwarded.
        rig.clock.advance(120001);
        rig.b->send(relayData("dev-b", "dev-a", 12));
        rig.bind(*rig.b, "dev-b", "tok-b");
        const RyByteArray afterExpiry = relayData("dev-b", "dev-a", 13);
        rig.b->send(afterExpiry);
        rig.bind(moved, "dev-a", "tok-a");
        rig.b->send(afterExpiry);
        EXPECT_EQ(moved.next(), afterExpiry);
        EXPECT_EQ(rig.relay->counters().droppedUnbound, unbound + 2);
        EXPECT_EQ(rig.relay->counters().droppedNoTarget, 3u);

        // The control connection ended: the token and its endpoint go.
        rig.relay->removeBindToken("tok-b");
        rig.b->send(relayBind("dev-b", "tok-b"));
        rig.bind(moved, "dev-a", "tok-a");
        EXPECT_FALSE(rig.b->socket.hasPendingDatagrams());
        // A newer token replaces the older one of the same device.
        rig.relay->addBindToken("tok-a2", "hs-1", "dev-a");
        rig.c->send(relayBind("dev-a", "tok-a"));
        rig.bind(*rig.c, "dev-c", "tok-c");
        rig.bind(moved, "dev-a", "tok-a2");
        EXPECT_EQ(rig.relay->tokenCount(), 3u);
    });
}

// The per-endpoint bounds guard the relay from one sender, not the VPN's
// speed: full-size frames must reach the byte bound first, and that bound
// must leave a multi-gigabit stream alone.
TEST(CoordRelayTest, DefaultBoundsLeaveAFullSizeStreamAlone)
{
    constexpr double kFullFrameBytes = 1320.0 + 64.0;  // tunnel MTU plus frame and UDP headers
    constexpr double kBitsPerMegabit = 1e6;
    const CoordRelay::Options defaults;
    const double framesAtByteBound = static_cast<double>(defaults.rateMbps) * kBitsPerMegabit / (8.0 * kFullFrameBytes);
    EXPECT_GE(static_cast<double>(defaults.ratePps), framesAtByteBound);
    EXPECT_GE(defaults.rateMbps, 10000);
    const CoordConfig config;
    EXPECT_EQ(config.relayRatePps, defaults.ratePps);
    EXPECT_EQ(config.relayRateMbps, defaults.rateMbps);
}

TEST(CoordRelayTest, BucketDropsTheExcess)
{
    ry::test::runInLoop([] {
        CoordRelay::Options options = RelayRig::quiet();
        options.ratePps = 4;
        RelayRig rig(options);
        rig.bind(*rig.b, "dev-b", "tok-b");
        // The cookie answer is charged before the endpoint exists; the
        // bind that proves it takes one of the bound endpoint's four.
        rig.bind(*rig.a, "dev-a", "tok-a");
        for (std::uint64_t i = 1; i <= 6; ++i)
            rig.a->send(relayData("dev-a", "dev-b", i));
        // The clock stands still: three pass, three are dropped.
        for (std::uint64_t i = 1; i <= 3; ++i)
            EXPECT_EQ(rig.b->next(), relayData("dev-a", "dev-b", i));
        ASSERT_TRUE(ry::test::loopUntil([&] { return rig.relay->counters().received == 10; }, "every datagram"));
        EXPECT_EQ(rig.relay->counters().droppedRate, 3u);
        EXPECT_EQ(rig.relay->counters().forwarded, 3u);
        // A second later the bucket is full again.
        rig.clock.advance(1000);
        const RyByteArray later = relayData("dev-a", "dev-b", 20);
        rig.a->send(later);
        EXPECT_EQ(rig.b->next(), later);
    });
}

// A member that can forge its source address binds with its own live token
// (or replays another's bind) naming a victim's address. The victim gets one
// answer no bigger than the forged bind, and nothing after it: the device's
// endpoint stays where it proved itself, frames for it go there, and data
// sent in the victim's name is dropped. A bind without a cookie, or with the
// cookie of another address, binds nothing either.
TEST(CoordRelayTest, ForgedSourceGetsOnlyTheCookieAnswer)
{
    ry::test::runInLoop([] {
        RelayRig rig;
        rig.bind(*rig.a, "dev-a", "tok-a");
        rig.bind(*rig.b, "dev-b", "tok-b");
        RelayClient victim(rig.relay->localPort());
        const std::uint16_t victimPort = victim.socket.localPort();
        const RyString loopback("127.0.0.1");

        struct Row {
            const char* name;
            RyByteArray bytes;
            bool answered;
        };
        const Row rows[] = {
            {"own token, no cookie yet", relayBind("dev-a", "tok-a", noCookie()), true},
            {"a replay of the real bind", relayBind("dev-a", "tok-a", rig.a->cookies["tok-a"]), true},
            {"a guessed cookie", relayBind("dev-a", "tok-a", RyByteArray("0123456789abcdef", 16)), true},
            {"a bind without a cookie", relayBind("dev-a", "tok-a"), false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::uint64_t challenged = rig.relay->counters().challenged;
            rig.relay->handleDatagram(row.bytes, loopback, victimPort);
            if (row.answered) {
                const RyByteArray answer = victim.next();
                EXPECT_EQ(answer.size(), row.bytes.size());
                MeshV2BindFrame decoded;
                ASSERT_TRUE(decodeMeshV2BindFrame(answer, decoded));
                EXPECT_NE(decoded.cookie, rig.a->cookies["tok-a"]) << "the cookie is the victim address's own";
                EXPECT_EQ(rig.relay->counters().challenged, challenged + 1);
            }
            // Frames for A still reach A, and only A.
            const RyByteArray toA = relayData("dev-b", "dev-a", 40);
            rig.b->send(toA);
            EXPECT_EQ(rig.a->next(), toA);
            EXPECT_FALSE(victim.socket.hasPendingDatagrams());
        }
        EXPECT_EQ(rig.relay->counters().droppedNoCookie, 1u);
        EXPECT_EQ(rig.relay->endpointCount(), 2u);

        // Data in the victim's name goes nowhere.
        const std::uint64_t unbound = rig.relay->counters().droppedUnbound;
        rig.relay->handleDatagram(relayData("dev-a", "dev-b", 41), loopback, victimPort);
        EXPECT_EQ(rig.relay->counters().droppedUnbound, unbound + 1);
        const RyByteArray marker = relayData("dev-a", "dev-b", 42);
        rig.a->send(marker);
        EXPECT_EQ(rig.b->next(), marker);
        EXPECT_FALSE(victim.socket.hasPendingDatagrams());
    });
}

TEST(CoordRelayTest, TheRoutineCountersAreARoutineLineNotAWarning)
{
    ry::test::runInLoop([] {
        CapturedLogLines log("[CoordRelay] received=");
        CoordRelay::Options options = RelayRig::quiet();
        options.statsIntervalMs = 20;
        RelayRig rig(options);
        rig.bind(*rig.a, "dev-a", "tok-a");
        ASSERT_TRUE(ry::test::loopUntil([&] { return log.count() > 0; }, "the relay's counters line"));
        const std::string line = log.lines().front();
        EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << line;
        EXPECT_EQ(line.find("[WARNING]"), std::string::npos) << line;
    });
}

namespace {

namespace sock = ry::plat::sock;

// A member socket driven directly, with room for a long burst.
struct BurstMember {
    std::string hotspot;
    std::string device;
    std::string token;
    sock::Socket socket;
    sock::SocketAddress relay;
    std::size_t peer = 0;  // index of the member it sends to
    std::vector<std::uint64_t> got;  // counters received, in order

    bool open(std::uint16_t relayPort)
    {
        int error = 0;
        socket = sock::Socket::create(sock::Family::IPv4, sock::SocketType::Datagram, error);
        const auto any = sock::SocketAddress::fromText("127.0.0.1", 0);
        const auto to = sock::SocketAddress::fromText("127.0.0.1", relayPort);
        if (!socket.valid() || !any || !to || socket.bind(*any) != 0)
            return false;
        relay = *to;
        // Past the system's cap when permitted; within it otherwise.
        (void)sock::setSocketBuffers(socket, 8 << 20, 8 << 20);
        return true;
    }
    // The next datagram, waiting up to the deadline; empty when none came.
    RyByteArray next(int limitMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        char buffer[2048];
        while (std::chrono::steady_clock::now() < deadline) {
            const sock::IoResult r = socket.recvFrom(buffer, sizeof buffer, nullptr);
            if (r.ok())
                return RyByteArray(buffer, static_cast<std::size_t>(r.bytes));
            ry::plat::ReadinessWait wait;
            (void)wait.add(socket.nativeHandle(), ry::plat::kWaitReadable);
            (void)wait.wait(nullptr, 10000);
        }
        return RyByteArray();
    }
    void send(const RyByteArray& bytes)
    {
        const sock::OutgoingDatagram datagram{bytes.data(), bytes.size(), &relay};
        EXPECT_EQ(sock::sendDatagrams(socket, &datagram, 1).count, 1u);
    }
};

// Frames of one size (the segmented sends need it): the ciphertext names
// the sender's hotspot, device and counter.
RyByteArray burstFrame(const BurstMember& from, const BurstMember& to, std::uint64_t counter)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = RyString(from.device);
    frame.targetClientId = RyString(to.device);
    frame.sessionId = RyString("s-" + from.hotspot);
    frame.counter = counter;
    char sealed[96];
    std::snprintf(sealed, sizeof sealed, "%s/%s/%020llu", from.hotspot.c_str(), from.device.c_str(),
                  static_cast<unsigned long long>(counter));
    std::string body(sealed);
    body.resize(64, '.');
    frame.ciphertext = RyByteArray(body.data(), body.size());
    return encodeMeshV2DataFrame(frame);
}

}  // namespace

// Three VPNs whose members carry the same device names, on a relay of two
// sockets sharing the port, each member pushing windows of frames at its
// peer while the others do (half of them as segmented runs, which reach
// the relay coalesced): every frame arrives once, unchanged, in order, at
// the member of its own VPN, and the rate bounds stay on.
TEST(CoordRelayTest, SeveralVpnsAtOnceDeliverEveryFrameOnceToTheRightMember)
{
    ry::test::runInLoop([] {
        CoordRelay::Options options;
        options.port = 0;
        options.statsIntervalMs = 0;
        options.workers = 2;
        coordtest::FakeClock clock;
        CoordRelay relay(&clock, options);
        RyString error;
        ASSERT_TRUE(relay.start(&error)) << error.toStdString();
        ASSERT_EQ(relay.workerCount(), 2);

        std::vector<std::unique_ptr<BurstMember>> members;
        for (int vpn = 1; vpn <= 3; ++vpn) {
            for (const char* device : {"dev-a", "dev-b"}) {
                auto m = std::make_unique<BurstMember>();
                m->hotspot = "hs-" + std::to_string(vpn);
                m->device = device;
                m->token = "tok-" + m->hotspot + "-" + device;
                m->peer = members.size() ^ 1;
                ASSERT_TRUE(m->open(relay.localPort()));
                relay.addBindToken(m->token, m->hotspot, m->device);
                members.push_back(std::move(m));
            }
        }
        for (auto& m : members) {
            m->send(relayBind(m->device, m->token, noCookie()));
            MeshV2BindFrame answer;
            ASSERT_TRUE(decodeMeshV2BindFrame(m->next(), answer)) << "no cookie answer for " << m->token;
            const RyByteArray bind = relayBind(m->device, m->token, answer.cookie);
            m->send(bind);
            ASSERT_EQ(m->next(), bind) << "no echo for " << m->token;
        }
        ASSERT_EQ(relay.endpointCount(), members.size());

        constexpr std::uint64_t kWindow = 256;
        constexpr std::uint64_t kRounds = 8;
        const std::size_t frameSize = burstFrame(*members[0], *members[1], 1).size();
        for (std::uint64_t round = 0; round < kRounds; ++round) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                BurstMember& m = *members[i];
                const BurstMember& peer = *members[m.peer];
                std::uint64_t counter = round * kWindow + 1;
                while (counter <= (round + 1) * kWindow) {
                    if (i % 2 == 0) {
                        // A run of up to the most segments one send takes.
                        std::string run;
                        for (std::size_t k = 0; k < sock::kMaxSegments && counter <= (round + 1) * kWindow; ++k) {
                            const RyByteArray f = burstFrame(m, peer, counter++);
                            run.append(f.data(), f.size());
                        }
                        ASSERT_TRUE(sock::sendSegmented(m.socket, run.data(), run.size(), frameSize, m.relay).ok());
                    } else {
                        m.send(burstFrame(m, peer, counter++));
                    }
                }
            }
            for (auto& m : members) {
                while (m->got.size() < (round + 1) * kWindow) {
                    const RyByteArray bytes = m->next();
                    ASSERT_FALSE(bytes.isEmpty()) << m->hotspot << "/" << m->device << " is missing frames of round "
                                                  << round << ": has " << m->got.size();
                    MeshV2DataFrame frame;
                    ASSERT_TRUE(decodeMeshV2DataFrame(bytes, frame));
                    const BurstMember& sender = *members[m->peer];
                    ASSERT_EQ(bytes, burstFrame(sender, *m, frame.counter)) << "a frame from another VPN or changed";
                    m->got.push_back(frame.counter);
                }
            }
        }
        for (auto& m : members) {
            SCOPED_TRACE(m->hotspot + "/" + m->device);
            for (std::size_t k = 0; k < m->got.size(); ++k)
                ASSERT_EQ(m->got[k], k + 1) << "out of order or twice";
            EXPECT_TRUE(m->next(50).isEmpty()) << "more than was sent";
        }
        const CoordRelay::Counters counters = relay.counters();
        EXPECT_EQ(counters.forwarded, members.size() * kWindow * kRounds);
        EXPECT_EQ(counters.droppedSendFailed, 0u);
        EXPECT_EQ(counters.droppedRate, 0u);
        EXPECT_EQ(counters.droppedNoTarget, 0u);
    });
}

// A port another socket holds without sharing refuses the relay's sockets:
// start says so and leaves nothing bound, and a relay of several sockets on
// a free port answers binds on every one of them.
TEST(CoordRelayTest, SharedPortStartsWholeOrNotAtAll)
{
    ry::test::runInLoop([] {
        RyUdpSocket holder;
        ASSERT_TRUE(holder.bind(RyString("127.0.0.1"), 0));
        for (int workers : {1, 3}) {
            SCOPED_TRACE(workers);
            CoordRelay::Options options = RelayRig::quiet();
            options.port = holder.localPort();
            options.workers = workers;
            coordtest::FakeClock clock;
            CoordRelay relay(&clock, options);
            RyString error;
            EXPECT_FALSE(relay.start(&error));
            EXPECT_NE(error.toStdString().find("cannot bind 127.0.0.1:" + std::to_string(holder.localPort())),
                      std::string::npos)
                << error.toStdString();
            EXPECT_EQ(relay.workerCount(), 0);
            EXPECT_EQ(relay.localPort(), 0);
        }

        CoordRelay::Options options = RelayRig::quiet();
        options.workers = 3;
        coordtest::FakeClock clock;
        CoordRelay relay(&clock, options);
        RyString error;
        ASSERT_TRUE(relay.start(&error)) << error.toStdString();
        EXPECT_EQ(relay.workerCount(), 3);
        relay.addBindToken("tok-a", "hs-1", "dev-a");
        // Senders from many ports spread over the sockets; each is answered.
        std::vector<std::unique_ptr<RelayClient>> clients;
        for (int i = 0; i < 12; ++i) {
            clients.push_back(std::make_unique<RelayClient>(relay.localPort()));
            const RyByteArray bind = relayBind("dev-a", "tok-a", noCookie());
            clients.back()->send(bind);
            MeshV2BindFrame answer;
            ASSERT_TRUE(decodeMeshV2BindFrame(clients.back()->next(), answer)) << "client " << i;
        }
        EXPECT_EQ(relay.counters().challenged, 12u);
        // Stopped, the port is free again.
        const std::uint16_t port = relay.localPort();
        relay.stop();
        RyUdpSocket again;
        EXPECT_TRUE(again.bind(RyString("127.0.0.1"), port));
    });
}
