// The data plane's per-packet bodies in stepping mode: no thread is
// started; the test calls a worker's body for each packet of a batch, then
// drains the agent's thread (hand-overs through the socket's queue, the
// event queue's wake), and compares with the one-thread path.
#include "client/agent/mesh/MeshDataPlane.h"

#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "support/mesh/FakeMeshDatagramSocket.h"
#include "support/mesh/MeshSessionRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Worker = MeshDataPlane::Worker;
using Source = MeshFastPath::InboundSource;

constexpr std::uint16_t kPlaneRelayPort = 9999;

std::uint32_t planeAddress(const char* text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

RyByteArray planePacket(const char* source, const char* destination, std::uint32_t sequence)
{
    unsigned char bytes[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17};
    const std::uint32_t from = planeAddress(source);
    const std::uint32_t to = planeAddress(destination);
    for (int i = 0; i < 4; ++i) {
        bytes[12 + i] = static_cast<unsigned char>(from >> (24 - 8 * i));
        bytes[16 + i] = static_cast<unsigned char>(to >> (24 - 8 * i));
        bytes[20 + i] = static_cast<unsigned char>(sequence >> (24 - 8 * i));
    }
    return RyByteArray(reinterpret_cast<const char*>(bytes), 24);
}

std::uint32_t planeSequence(const RyByteArray& packet)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(packet.data()[20 + i]);
    return value;
}

const std::uint8_t* planeBytes(const RyByteArray& bytes)
{
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

std::uint64_t planeCounter(const RyByteArray& frame)
{
    MeshV2DataFrame decoded;
    EXPECT_TRUE(decodeMeshV2DataFrame(frame, decoded));
    return decoded.counter;
}

RyByteArray planeSealed(const MeshSession& session, const RyString& source, std::uint64_t counter,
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

// Two established planes; A's relay socket is a fake bound to the relay at
// 127.0.0.1:9999, and A's data plane's devices are this rig: frames to the
// relay land in the socket's `written` as the agent's own do, hand-overs go
// to the queues the agent's thread drains.
class PlaneRig : public MeshSessionRig, public MeshDataPlaneIo {
public:
    PlaneRig() : MeshSessionRig(1, 1, std::make_unique<FakeMeshDatagramSocket>())
    {
        socket = static_cast<FakeMeshDatagramSocket*>(&a->udpRelay().socket());
        for (FakeMeshContext* context : {&contextA, &contextB}) {
            context->supportedTransports = "udp,wss";
            context->dataTransport = "udp";
        }
        contextA.ownIp = "10.0.0.1";
        contextB.ownIp = "10.0.0.2";
        establish();
        RyJsonObject reply{{"meshV2", RyJsonValue(RyJsonObject{
                                          {"udpPort", RyJsonValue(static_cast<int>(kPlaneRelayPort))},
                                          {"udpBindToken", RyJsonValue("tok")},
                                          {"udpHost", RyJsonValue("127.0.0.1")},
                                          {"transport", RyJsonValue(RyJsonObject{{"supportsUdp", RyJsonValue(true)}})}})}};
        EXPECT_TRUE(a->udpRelay().configureMeshUdpRelay(reply));
        socket->deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok"}), "127.0.0.1", kPlaneRelayPort);
        EXPECT_TRUE(a->udpRelay().meshRelayReady());
        socket->written.clear();
    }

    MeshDataPlane& plane() { return a->dataPlane(); }

    // One outbound batch on the Tun worker, then the agent's thread.
    void tunBatch(const std::vector<RyByteArray>& packets)
    {
        plane().beginBatch(Worker::Tun);
        for (const RyByteArray& packet : packets)
            plane().outboundPacket(Worker::Tun, *this, planeBytes(packet), static_cast<std::size_t>(packet.size()),
                                   contextA.steady);
        drainAgent();
    }

    // One inbound batch on the Relay worker, then the agent's thread.
    void relayBatch(const std::vector<RyByteArray>& datagrams, const char* host = "127.0.0.1",
                    std::uint16_t port = kPlaneRelayPort)
    {
        plane().beginBatch(Worker::Relay);
        for (const RyByteArray& datagram : datagrams)
            plane().inboundDatagram(Worker::Relay, *this, Source::Relay, planeBytes(datagram),
                                    static_cast<std::size_t>(datagram.size()), planeAddress(host), port);
        drainAgent();
    }

    // What the agent's loop does next: its posted steps (the event queue's
    // wake), the adapter's queue through the one-thread path, the socket's
    // queue through the relay's drain.
    void drainAgent()
    {
        contextA.runPosted();
        for (const RyByteArray& packet : handedPackets) {
            RyString transport;
            (void)a->dataPath().sendTunPacketToPeer(packet, transport);
        }
        handedPackets.clear();
        for (const Handed& handed : handedDatagrams)
            socket->deliver(handed.bytes, handed.host, handed.port);
        handedDatagrams.clear();
    }

    // A frame B sends to A on its current session.
    RyByteArray frameFromB(std::uint64_t counter, const char* source = "10.0.0.2", std::uint32_t sequence = 7)
    {
        return planeSealed(*sessionOnB(), "agent-b", counter, planePacket(source, "10.0.0.1", sequence));
    }

    // MeshDataPlaneIo
    int sendToRelay(const std::uint8_t* frame, std::size_t size, RyString& errorText) override
    {
        const bool sent = socket->writeToRemote(RyByteArray(reinterpret_cast<const char*>(frame), size));
        if (sent)
            return 0;
        errorText = socket->errorString();
        return socket->lastSystemError();
    }
    int sendToEndpoint(const std::uint8_t* frame, std::size_t size, std::uint32_t address, std::uint16_t port,
                       RyString& errorText) override
    {
        endpointFrames.push_back(RyByteArray(reinterpret_cast<const char*>(frame), size));
        endpoints.push_back(MeshFastRouteAuthority::dotted(address) + ":" + RyString::number(static_cast<unsigned>(port)));
        errorText = "no route";
        return endpointError;
    }
    bool writeToAdapter(const std::uint8_t* packet, std::size_t size) override
    {
        contextA.tunPackets.push_back(RyByteArray(reinterpret_cast<const char*>(packet), size));
        return true;
    }
    void handOverPacket(const std::uint8_t* packet, std::size_t size) override
    {
        handedPackets.push_back(RyByteArray(reinterpret_cast<const char*>(packet), size));
        ++packetHandOvers;
    }
    void handOverDatagram(Source, const std::uint8_t* datagram, std::size_t size, std::uint32_t address,
                          std::uint16_t port) override
    {
        handedDatagrams.push_back({RyByteArray(reinterpret_cast<const char*>(datagram), size),
                                   MeshFastRouteAuthority::dotted(address), port});
        ++datagramHandOvers;
    }

    struct Handed {
        RyByteArray bytes;
        RyString host;
        std::uint16_t port = 0;
    };
    FakeMeshDatagramSocket* socket = nullptr;
    std::vector<RyByteArray> handedPackets;
    std::vector<Handed> handedDatagrams;
    std::vector<RyByteArray> endpointFrames;
    std::vector<RyString> endpoints;
    int endpointError = 0;
    int packetHandOvers = 0;
    int datagramHandOvers = 0;
};

}  // namespace

TEST(MeshDataPlaneTest, ModeSwitchTexts)
{
    struct Row {
        const char* text;
        MeshDataPlaneMode mode;
        bool recognised;
    };
    const Row rows[] = {{"loop", MeshDataPlaneMode::OneThread, true},
                        {"spec", MeshDataPlaneMode::OneThread, true},
                        {"threads", MeshDataPlaneMode::Threads, true},
                        {"Threads", MeshDataPlaneMode::OneThread, false},
                        {"Loop", MeshDataPlaneMode::OneThread, false},
                        {"", MeshDataPlaneMode::OneThread, false},
                        {nullptr, MeshDataPlaneMode::OneThread, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text == nullptr ? "null" : row.text);
        bool recognised = !row.recognised;
        EXPECT_EQ(parseMeshDataPlaneMode(row.text, MeshDataPlaneMode::OneThread, &recognised), row.mode);
        EXPECT_EQ(recognised, row.recognised);
    }
    EXPECT_STREQ(meshDataPlaneModeName(MeshDataPlaneMode::Threads), "threads");
    EXPECT_STREQ(meshDataPlaneModeName(MeshDataPlaneMode::OneThread), "loop");
}

TEST(MeshDataPlaneTest, ThreadsAndTheAgentShareOneCounterAndOneWindow)
{
    PlaneRig rig;
    // Before any snapshot everything goes to the agent's thread.
    rig.tunBatch({planePacket("10.0.0.1", "10.0.0.2", 0)});
    EXPECT_EQ(rig.packetHandOvers, 1);
    ASSERT_EQ(rig.socket->written.size(), 1u);

    rig.plane().publish();
    std::vector<RyByteArray> batch;
    for (std::uint32_t i = 1; i <= 5; ++i)
        batch.push_back(planePacket("10.0.0.1", "10.0.0.2", i));
    rig.tunBatch(batch);
    EXPECT_EQ(rig.packetHandOvers, 1);
    EXPECT_EQ(rig.plane().txFrames(), 5u);
    // The agent's next seal continues the same sequence of counters.
    RyString transport;
    ASSERT_TRUE(rig.a->dataPath().sendTunPacketToPeer(planePacket("10.0.0.1", "10.0.0.2", 6), transport));
    EXPECT_EQ(transport, RyString("UDP Mesh"));
    std::vector<std::uint64_t> counters;
    for (const RyByteArray& frame : rig.socket->written)
        counters.push_back(planeCounter(frame));
    EXPECT_EQ(counters, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rig.sessionOnA()->sendCounter, 8u);
    // B opens every frame in order.
    for (const RyByteArray& frame : rig.socket->written)
        EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
    ASSERT_EQ(rig.contextB.tunPackets.size(), 7u);
    for (std::uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(planeSequence(rig.contextB.tunPackets[i]), i);

    // Inbound: a counter a worker accepted is a replay for the agent's
    // thread, and the other way round.
    rig.relayBatch({rig.frameFromB(1), rig.frameFromB(2)});
    EXPECT_EQ(rig.plane().rxFrames(), 2u);
    EXPECT_EQ(rig.datagramHandOvers, 0);
    const RyString replayLine = "Mesh V2 dropped frame from peer agent-b due to replay/sequence window validation";
    rig.bus.advance(1);
    rig.socket->deliver(rig.frameFromB(2), "127.0.0.1", kPlaneRelayPort);
    EXPECT_EQ(rig.contextA.countStartingWith(replayLine), 1);
    rig.socket->deliver(rig.frameFromB(3), "127.0.0.1", kPlaneRelayPort);
    EXPECT_EQ(rig.contextA.rxFrames, 1u);
    rig.bus.advance(1);
    rig.relayBatch({rig.frameFromB(3)});
    EXPECT_EQ(rig.contextA.countStartingWith(replayLine), 2);
    EXPECT_EQ(rig.plane().rxFrames(), 2u);
    EXPECT_EQ(rig.contextA.tunPackets.size(), 3u);
    rig.expectInvariants();
}

TEST(MeshDataPlaneTest, InboundTableMatchesTheOneThreadPath)
{
    // Each row's datagrams go once through the one-thread path (the relay
    // socket's drain) and once through the Relay worker with the agent's
    // thread drained after the batch; lines, counters and packets agree.
    struct Row {
        const char* name;
        std::function<std::vector<RyByteArray>(PlaneRig&)> datagrams;
        const char* host;
        std::uint16_t port;
    };
    auto tampered = [](PlaneRig& r, std::uint64_t counter) {
        RyByteArray bytes = r.frameFromB(counter);
        bytes.data()[bytes.size() - 1] ^= 0x01;
        return bytes;
    };
    auto unknown = [](PlaneRig& r) {
        MeshSession copy;
        copy.peerClientId = "agent-a";
        copy.sessionId = "00000000000000000000000000000000";
        copy.sendKey = r.sessionOnB()->sendKey;
        return planeSealed(copy, "agent-b", 5, planePacket("10.0.0.2", "10.0.0.1", 5));
    };
    const std::vector<Row> rows = {
        {"steady frames, a repeat, a gap",
         [](PlaneRig& r) { return std::vector<RyByteArray>{r.frameFromB(1), r.frameFromB(2), r.frameFromB(2), r.frameFromB(70), r.frameFromB(5)}; },
         "127.0.0.1", kPlaneRelayPort},
        {"a forged tag, then the genuine frame",
         [&](PlaneRig& r) { return std::vector<RyByteArray>{tampered(r, 9), r.frameFromB(9)}; }, "127.0.0.1",
         kPlaneRelayPort},
        {"a source the peer may not use", [](PlaneRig& r) { return std::vector<RyByteArray>{r.frameFromB(1, "10.1.2.3")}; },
         "127.0.0.1", kPlaneRelayPort},
        {"a foreign sender", [](PlaneRig& r) { return std::vector<RyByteArray>{r.frameFromB(1)}; }, "127.0.0.9",
         kPlaneRelayPort},
        {"an unknown session", [&](PlaneRig& r) { return std::vector<RyByteArray>{unknown(r)}; }, "127.0.0.1",
         kPlaneRelayPort},
        {"not a frame", [](PlaneRig&) { return std::vector<RyByteArray>{RyByteArray("HM2D", 4)}; }, "127.0.0.1",
         kPlaneRelayPort},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaneRig spec;
        PlaneRig threads;
        threads.plane().publish();
        spec.bus.advance(1);
        threads.bus.advance(1);
        const std::size_t specLines = spec.contextA.lines.size();
        const std::size_t threadLines = threads.contextA.lines.size();
        for (const RyByteArray& datagram : row.datagrams(spec))
            spec.socket->deliver(datagram, row.host, row.port);
        threads.relayBatch(row.datagrams(threads), row.host, row.port);

        const std::vector<RyString> specNew(spec.contextA.lines.begin() + static_cast<long>(specLines),
                                            spec.contextA.lines.end());
        const std::vector<RyString> threadNew(threads.contextA.lines.begin() + static_cast<long>(threadLines),
                                              threads.contextA.lines.end());
        EXPECT_EQ(threadNew, specNew);
        EXPECT_EQ(threads.contextA.rxFrames + threads.plane().rxFrames(), spec.contextA.rxFrames);
        EXPECT_EQ(threads.a->dataPath().decryptFailures(), spec.a->dataPath().decryptFailures());
        EXPECT_EQ(threads.a->udpRelay().foreignDatagrams(), spec.a->udpRelay().foreignDatagrams());
        EXPECT_EQ(threads.contextA.tunPackets, spec.contextA.tunPackets);
        ASSERT_NE(threads.sessionOnA(), nullptr);
        EXPECT_TRUE(threads.sessionOnA()->established);
        threads.expectInvariants();
    }
}

TEST(MeshDataPlaneTest, OutboundTableMatchesTheOneThreadPath)
{
    struct Row {
        const char* name;
        std::function<void(PlaneRig&)> set;
        std::vector<const char*> destinations;
    };
    const std::vector<Row> rows = {
        {"steady state", [](PlaneRig&) {}, {"10.0.0.2", "10.0.0.2", "10.0.0.2"}},
        {"owners and strangers mixed", [](PlaneRig&) {}, {"10.0.0.2", "172.16.0.1", "10.0.0.2"}},
        {"wss preferred: all on the agent's thread", [](PlaneRig& r) { r.contextA.dataTransport = "wss"; },
         {"10.0.0.2", "10.0.0.2"}},
        {"no transport: the agent's line", [](PlaneRig& r) { r.contextA.supportedTransports = "wss"; },
         {"10.0.0.2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PlaneRig spec;
        PlaneRig threads;
        row.set(spec);
        row.set(threads);
        threads.plane().publish();
        std::vector<RyByteArray> packets;
        for (std::size_t i = 0; i < row.destinations.size(); ++i)
            packets.push_back(planePacket("10.0.0.1", row.destinations[i], static_cast<std::uint32_t>(i)));
        const std::size_t specLines = spec.contextA.lines.size();
        const std::size_t threadLines = threads.contextA.lines.size();
        for (const RyByteArray& packet : packets) {
            RyString transport;
            (void)spec.a->dataPath().sendTunPacketToPeer(packet, transport);
        }
        threads.tunBatch(packets);
        const std::vector<RyString> specNew(spec.contextA.lines.begin() + static_cast<long>(specLines),
                                            spec.contextA.lines.end());
        const std::vector<RyString> threadNew(threads.contextA.lines.begin() + static_cast<long>(threadLines),
                                              threads.contextA.lines.end());
        EXPECT_EQ(threadNew, specNew);
        EXPECT_EQ(threads.contextA.txFrames + threads.plane().txFrames(), spec.contextA.txFrames);
        ASSERT_EQ(threads.socket->written.size(), spec.socket->written.size());
        ASSERT_EQ(threads.contextA.sentFrames.size(), spec.contextA.sentFrames.size());
        // Same counters and, opened by each side's peer, the same packets.
        for (std::size_t i = 0; i < spec.socket->written.size(); ++i) {
            EXPECT_EQ(planeCounter(threads.socket->written[i]), planeCounter(spec.socket->written[i]));
            EXPECT_TRUE(spec.b->dataPath().handleMeshDataFrame(spec.socket->written[i], "UDP Mesh"));
            EXPECT_TRUE(threads.b->dataPath().handleMeshDataFrame(threads.socket->written[i], "UDP Mesh"));
        }
        EXPECT_EQ(threads.contextB.tunPackets, spec.contextB.tunPackets);
    }
}

TEST(MeshDataPlaneTest, RetiredKeysNeverSealAgain)
{
    PlaneRig rig;
    rig.plane().publish();
    ASSERT_TRUE(rig.plane().beginBatch(Worker::Tun));
    const std::shared_ptr<const MeshDataPlaneSnapshot> held = rig.plane().TEST_snapshot(Worker::Tun);
    // The agent's thread drops the session and publishes while the worker is
    // still inside its batch on the old snapshot.
    rig.a->sessionMachine().dropMeshSession("agent-b", RyString());
    rig.plane().publish();
    // The worker still holds 100 packets for the session: none is sealed
    // after the flag, every one goes to the agent's thread.
    for (std::uint32_t i = 1; i <= 100; ++i) {
        const RyByteArray packet = planePacket("10.0.0.1", "10.0.0.2", i);
        rig.plane().outboundPacket(Worker::Tun, rig, planeBytes(packet), static_cast<std::size_t>(packet.size()),
                                   rig.contextA.steady);
    }
    EXPECT_TRUE(rig.socket->written.empty());
    EXPECT_EQ(rig.packetHandOvers, 100);
    EXPECT_EQ(rig.plane().txFrames(), 0u);
    EXPECT_TRUE(held->peer("agent-b")->session->crypto->retired());
    // The next batch takes the new snapshot, which has no session.
    ASSERT_TRUE(rig.plane().beginBatch(Worker::Tun));
    EXPECT_EQ(rig.plane().TEST_snapshot(Worker::Tun)->peer("agent-b")->session, nullptr);
    rig.drainAgent();
    EXPECT_TRUE(rig.socket->written.empty());
    ASSERT_NE(rig.sessionOnA(), nullptr);
    // The agent's thread queues them for the new handshake, keeping the
    // newest 32, and sends those once it completes.
    ASSERT_EQ(rig.sessionOnA()->pendingPackets.size(), 32u);
    EXPECT_EQ(planeSequence(rig.sessionOnA()->pendingPackets.front()), 69u);
    rig.eventsA.next = &rig.a->dataPath();
    rig.bus.pump();
    ASSERT_TRUE(rig.sessionOnA()->established);
    ASSERT_EQ(rig.socket->written.size(), 32u);
    for (const RyByteArray& frame : rig.socket->written)
        EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(frame, "UDP Mesh"));
    ASSERT_EQ(rig.contextB.tunPackets.size(), 32u);
    EXPECT_EQ(planeSequence(rig.contextB.tunPackets.front()), 69u);
    EXPECT_EQ(planeSequence(rig.contextB.tunPackets.back()), 100u);
}

// A would-block or a lack of buffer space drops the frame on either way out,
// the relay's and the local network's, and wakes nobody.
TEST(MeshDataPlaneTest, TransientSendErrorsDropTheFrameOnEitherWay)
{
    PlaneRig rig;
    rig.plane().publish();
    for (const bool relay : {true, false}) {
        for (const int error : {10035, 10055}) {
            SCOPED_TRACE(std::string(relay ? "relay " : "offline ") + std::to_string(error));
            MeshDataPlaneIo::SendTicket ticket;
            ticket.relay = relay;
            const std::uint64_t before = rig.plane().transientDrops();
            rig.plane().sendFinished(Worker::Tun, rig, ticket, error, "sendto failed");
            EXPECT_EQ(rig.plane().transientDrops(), before + 1);
            EXPECT_TRUE(rig.contextA.posted.empty()) << "a transient error woke the agent's thread";
        }
    }
}

TEST(MeshDataPlaneTest, SendErrorsOnTheWorker)
{
    PlaneRig rig;
    rig.plane().publish();
    // A transient error drops that one frame and keeps the session.
    rig.socket->sendErrors = {10035};
    rig.tunBatch({planePacket("10.0.0.1", "10.0.0.2", 1), planePacket("10.0.0.1", "10.0.0.2", 2)});
    EXPECT_EQ(rig.plane().transientDrops(), 1u);
    ASSERT_EQ(rig.socket->written.size(), 1u);
    EXPECT_EQ(planeCounter(rig.socket->written[0]), 2u) << "the dropped frame spent its counter";
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset"), 0);

    // A hard error reaches the agent's thread, which resets as it would.
    rig.socket->sendErrors = {10054};
    rig.bus.collect();
    rig.bus.queue.clear();
    rig.plane().beginBatch(Worker::Tun);
    const RyByteArray packet = planePacket("10.0.0.1", "10.0.0.2", 3);
    rig.plane().outboundPacket(Worker::Tun, rig, planeBytes(packet), static_cast<std::size_t>(packet.size()),
                               rig.contextA.steady);
    EXPECT_EQ(rig.contextA.posted.size(), 1u) << "one wake of the agent's thread";
    rig.drainAgent();
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 UDP send failed for peer agent-b: "), 1);
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset for peer agent-b after send failure"), 1);
    rig.bus.collect();
    ASSERT_FALSE(rig.bus.queue.empty());
    EXPECT_EQ(rig.bus.queue.front().action(), RyString("session-open"));
    ASSERT_NE(rig.sessionOnA(), nullptr);
    ASSERT_EQ(rig.sessionOnA()->pendingPackets.size(), 1u);
    EXPECT_EQ(planeSequence(rig.sessionOnA()->pendingPackets.front()), 3u);
    rig.expectInvariants();
}

// The packet threads keep only the sealed frame for a gathered send: a hard
// error on it still gives the agent's thread the packet, opened again, which
// then resets the session as it would and keeps the packet for the next one.
TEST(MeshDataPlaneTest, AHardErrorOnAKeptFrameHandsItsPacketOver)
{
    PlaneRig rig;
    rig.plane().publish();
    MeshSessionCrypto* kept = rig.plane().keptCrypto(*rig.sessionOnA());
    ASSERT_NE(kept, nullptr);
    const RyByteArray packet = planePacket("10.0.0.1", "10.0.0.2", 7);
    std::vector<std::uint8_t> frame(kept->frameSize(static_cast<std::size_t>(packet.size())));
    ASSERT_EQ(kept->sealFrame(MeshCryptoSlot::Tun, kept->takeSendCounter(), planeBytes(packet),
                              static_cast<std::size_t>(packet.size()), frame.data(), frame.size()),
              frame.size());
    rig.bus.collect();
    rig.bus.queue.clear();
    rig.plane().beginBatch(Worker::Tun);
    MeshDataPlaneIo::SendTicket ticket;
    ticket.relay = true;
    ticket.crypto = kept;
    ticket.frame = frame.data();
    ticket.frameSize = frame.size();
    rig.plane().sendFinished(Worker::Tun, rig, ticket, 10054, "sendto failed");
    rig.drainAgent();
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset for peer agent-b after send failure"), 1);
    ASSERT_NE(rig.sessionOnA(), nullptr);
    ASSERT_EQ(rig.sessionOnA()->pendingPackets.size(), 1u);
    EXPECT_EQ(rig.sessionOnA()->pendingPackets.front(), packet);
    rig.expectInvariants();
}

TEST(MeshDataPlaneTest, TheEventQueueIsBoundedWithOneWake)
{
    PlaneRig rig;
    rig.plane().publish();
    rig.plane().beginBatch(Worker::Relay);
    // Replays of one accepted frame: one event each.
    const RyByteArray frame = rig.frameFromB(1);
    const std::size_t total = kMeshDataPlaneEventLimit + 10;
    for (std::size_t i = 0; i <= total; ++i)
        rig.plane().inboundDatagram(Worker::Relay, rig, Source::Relay, planeBytes(frame),
                                    static_cast<std::size_t>(frame.size()), planeAddress("127.0.0.1"),
                                    kPlaneRelayPort);
    EXPECT_EQ(rig.plane().rxFrames(), 1u);
    EXPECT_EQ(rig.plane().droppedEvents(), 10u);
    EXPECT_EQ(rig.contextA.posted.size(), 1u);
    rig.drainAgent();
    // The limiter lets one line of the burst through.
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped frame from peer agent-b due to replay"), 1);
    // After a drain the next event wakes the agent's thread again.
    rig.plane().inboundDatagram(Worker::Relay, rig, Source::Relay, planeBytes(frame),
                                static_cast<std::size_t>(frame.size()), planeAddress("127.0.0.1"), kPlaneRelayPort);
    EXPECT_EQ(rig.contextA.posted.size(), 1u);
    rig.drainAgent();
}

TEST(MeshDataPlaneTest, ThreadsModeRepublishesOncePerTurnAndOneThreadNever)
{
    {
        SCOPED_TRACE("one thread");
        PlaneRig rig;
        rig.a->sessionMachine().dropMeshSession("agent-b", RyString());
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        rig.bus.pump();
        EXPECT_TRUE(rig.contextA.posted.empty());
        EXPECT_FALSE(rig.plane().beginBatch(Worker::Tun));
        ASSERT_NE(rig.sessionOnA(), nullptr);
        EXPECT_EQ(rig.plane().keptCrypto(*rig.sessionOnA()), nullptr);
    }
    PlaneRig rig;
    rig.plane().setMode(MeshDataPlaneMode::Threads);
    // Several changes in one turn: one publish.
    rig.a->peerDirectory().rebuild(RyJsonArray{RyJsonValue(rig.idB.device("10.0.0.2"))}, "agent-a");
    (void)rig.a->sessionTable().findMeshPeer("agent-b");
    ASSERT_EQ(rig.contextA.posted.size(), 1u);
    rig.contextA.runPosted();
    ASSERT_TRUE(rig.plane().beginBatch(Worker::Tun));
    const std::shared_ptr<const MeshDataPlaneSnapshot> first = rig.plane().TEST_snapshot(Worker::Tun);
    ASSERT_NE(first->peer("agent-b"), nullptr);
    ASSERT_NE(first->peer("agent-b")->session, nullptr);
    EXPECT_EQ(first->generation, 1u);

    // A drop on the agent's thread: the next turn retires the keys and
    // publishes a snapshot without the session.
    rig.a->sessionMachine().dropMeshSession("agent-b", RyString());
    EXPECT_FALSE(first->peer("agent-b")->session->crypto->retired());
    ASSERT_EQ(rig.contextA.posted.size(), 1u);
    rig.contextA.runPosted();
    EXPECT_TRUE(first->peer("agent-b")->session->crypto->retired());
    ASSERT_TRUE(rig.plane().beginBatch(Worker::Tun));
    EXPECT_EQ(rig.plane().TEST_snapshot(Worker::Tun)->peer("agent-b")->session, nullptr);
    EXPECT_EQ(rig.plane().TEST_snapshot(Worker::Tun)->generation, 2u);

    // The relay's reset is a change too.
    rig.a->udpRelay().resetMeshUdpRelay();
    EXPECT_EQ(rig.contextA.posted.size(), 1u);
    rig.contextA.runPosted();
    ASSERT_TRUE(rig.plane().beginBatch(Worker::Tun));
    EXPECT_FALSE(rig.plane().TEST_snapshot(Worker::Tun)->udpUsable);
}

// The Relay worker's writes, on its own thread: the sequence numbers it
// accepted.
class PlaneCountingIo : public MeshDataPlaneIo {
public:
    int sendToRelay(const std::uint8_t*, std::size_t, RyString&) override { return 0; }
    int sendToEndpoint(const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t, RyString&) override { return 0; }
    bool writeToAdapter(const std::uint8_t* packet, std::size_t size) override
    {
        accepted.push_back(planeSequence(RyByteArray(reinterpret_cast<const char*>(packet), static_cast<std::int64_t>(size))));
        return true;
    }
    void handOverPacket(const std::uint8_t*, std::size_t) override { ++handOvers; }
    void handOverDatagram(Source, const std::uint8_t*, std::size_t, std::uint32_t, std::uint16_t) override { ++handOvers; }

    std::vector<std::uint32_t> accepted;
    int handOvers = 0;
};

TEST(MeshDataPlaneTest, FramesArrivingTwiceAtOnceAreAcceptedOnce)
{
    // Every frame comes over the relay socket (the Relay worker, on a thread
    // of its own) and over the WebSocket (the agent's thread) at the same
    // time. Both sides move in steps of 32 frames, well inside the 64-counter
    // window, so each frame is acceptable to whichever side comes first.
    PlaneRig rig;
    rig.plane().publish();
    constexpr std::uint32_t kFrames = 10000;
    constexpr std::uint32_t kStep = 32;
    std::vector<RyByteArray> frames;
    frames.reserve(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        frames.push_back(rig.frameFromB(i + 1, "10.0.0.2", i));
    PlaneCountingIo io;
    std::barrier<> step(2);
    std::thread relay([&] {
        for (std::uint32_t first = 0; first < kFrames; first += kStep) {
            step.arrive_and_wait();
            rig.plane().beginBatch(Worker::Relay);
            for (std::uint32_t i = first; i < std::min(first + kStep, kFrames); ++i)
                rig.plane().inboundDatagram(Worker::Relay, io, Source::Relay, planeBytes(frames[i]),
                                            static_cast<std::size_t>(frames[i].size()), planeAddress("127.0.0.1"),
                                            kPlaneRelayPort);
        }
    });
    for (std::uint32_t first = 0; first < kFrames; first += kStep) {
        step.arrive_and_wait();
        for (std::uint32_t i = first; i < std::min(first + kStep, kFrames); ++i)
            EXPECT_TRUE(rig.a->dataPath().handleMeshDataFrame(frames[i], "WSS Mesh"));
    }
    relay.join();
    rig.drainAgent();

    std::vector<std::uint32_t> all = io.accepted;
    for (const RyByteArray& packet : rig.contextA.tunPackets)
        all.push_back(planeSequence(packet));
    EXPECT_EQ(all.size(), kFrames) << "worker " << io.accepted.size() << ", agent " << rig.contextA.tunPackets.size();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a frame was accepted twice";
    EXPECT_EQ(all.front(), 0u);
    EXPECT_EQ(all.back(), kFrames - 1);
    EXPECT_EQ(io.handOvers, 0);
    EXPECT_EQ(rig.plane().rxFrames() + rig.contextA.rxFrames, std::uint64_t{kFrames});
    ASSERT_NE(rig.sessionOnA(), nullptr);
    EXPECT_TRUE(rig.sessionOnA()->established);
}

TEST(MeshDataPlaneTest, APromotionOnTheAgentsThreadIsPublishedAtOnce)
{
    // A rekeys; B, the responder, moves to the new keys, and its first frame
    // on them reaches A's agent thread (the threads do not know the shadow),
    // which promotes it. The snapshot
    // with the new session is out before the loop's next turn, so the frames
    // after it stay on the Relay worker instead of queueing behind the
    // drain that carries them.
    PlaneRig rig;
    rig.plane().setMode(MeshDataPlaneMode::Threads);
    rig.plane().publish();
    // B's "session-ready" is lost, so A promotes on B's first frame.
    rig.bus.filter = [](FakeSignalBus::Message& message) { return message.action() != RyString("session-ready"); };
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    rig.bus.pump();
    rig.contextA.runPosted();
    ASSERT_NE(rig.sessionOnA(), nullptr);
    ASSERT_NE(rig.sessionOnA()->rekey, nullptr) << "A holds the new keys as its shadow";
    const RyString newId = rig.sessionOnA()->rekey->sessionId;
    const MeshSession* onB = rig.sessionOnB()->sessionId == newId ? rig.sessionOnB() : rig.sessionOnB()->rekey.get();
    ASSERT_NE(onB, nullptr);
    ASSERT_EQ(onB->sessionId, newId);
    auto frameOnNew = [&](std::uint64_t counter) {
        return planeSealed(*onB, "agent-b", counter, planePacket("10.0.0.2", "10.0.0.1", static_cast<std::uint32_t>(counter)));
    };

    rig.relayBatch({frameOnNew(1)});
    EXPECT_EQ(rig.datagramHandOvers, 1) << "the shadow's frame is the agent's";
    ASSERT_EQ(rig.sessionOnA()->sessionId, newId);
    ASSERT_TRUE(rig.plane().beginBatch(Worker::Relay));
    const MeshDataPlaneSnapshot::Peer* peer = rig.plane().TEST_snapshot(Worker::Relay)->peer("agent-b");
    ASSERT_NE(peer, nullptr);
    ASSERT_NE(peer->session, nullptr);
    EXPECT_EQ(peer->session->crypto->sessionId(), newId);

    rig.relayBatch({frameOnNew(2), frameOnNew(3)});
    EXPECT_EQ(rig.datagramHandOvers, 1);
    EXPECT_EQ(rig.plane().rxFrames(), 2u);
    ASSERT_EQ(rig.contextA.tunPackets.size(), 3u);
    EXPECT_EQ(planeSequence(rig.contextA.tunPackets.back()), 3u);
    rig.expectInvariants();
}
