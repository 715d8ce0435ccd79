/*
 * Drives two in-memory mesh planes, A and B, and checks what the data path does with packets that
 * cross between them. A packet enters through sendTunPacketToPeer on A, is sealed into a frame
 * that the fake context or socket records, and reaches handleMeshDataFrame on B only when a test
 * carries it there. Signalling travels separately on the rig's bus, so each test decides how
 * handshakes, closes and rekeys interleave with data. Time moves only through bus.advance. A
 * sequence number inside each packet shows which packets arrived and in what order.
 */
#include "client/agent/mesh/MeshDataPath.h"

#include "client/agent/mesh/MeshPlane.h"
#include "core/platform/fake/crypto/FaultyPeerCryptoProvider.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "support/mesh/FakeMeshDatagramSocket.h"
#include "support/mesh/MeshSessionRig.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// An IPv4 header (no options) from `source` to `destination`, then the
// sequence number as four bytes.
RyByteArray dataPathPacket(const char* source, const char* destination, std::uint32_t sequence)
{
    // Parses dotted decimal into four bytes in network order. Numbers that do not parse stay 0.
    auto octets = [](const char* text, unsigned char* out) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
        out[0] = static_cast<unsigned char>(a);
        out[1] = static_cast<unsigned char>(b);
        out[2] = static_cast<unsigned char>(c);
        out[3] = static_cast<unsigned char>(d);
    };
    // 0x45 is version 4 with a header of five 32-bit words, 24 the total length (20 of header, 4
    // of payload), 64 the TTL and 17 UDP. The checksum stays zero.
    unsigned char bytes[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17};
    octets(source, bytes + 12);
    octets(destination, bytes + 16);
    // Big-endian, straight after the header: 900001 is 0x000DBBA1, so bytes 20 to 23 become 00 0D
    // BB A1.
    for (int i = 0; i < 4; ++i)
        bytes[20 + i] = static_cast<unsigned char>(sequence >> (24 - 8 * i));
    return RyByteArray(reinterpret_cast<const char*>(bytes), 24);
}

// Inverse of the payload that dataPathPacket writes. It reads bytes 20 to 23 unchecked, so the
// packet must be at least 24 bytes long.
std::uint32_t dataPathSequence(const RyByteArray& packet)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(packet.data()[20 + i]);
    return value;
}

// A decoding failure is recorded as a test failure, and the frame is still returned in whatever
// state the decoder left it.
MeshV2DataFrame dataPathDecoded(const RyByteArray& bytes)
{
    MeshV2DataFrame frame;
    EXPECT_TRUE(decodeMeshV2DataFrame(bytes, frame));
    return frame;
}

// A frame of `session` (its send side) with the given counter.
RyByteArray dataPathSealed(const MeshSession& session, const RyString& source, std::uint64_t counter,
                           const RyByteArray& packet)
{
    // The caller picks the counter and the session is const, so its own send counter does not
    // advance. That lets a test replay, skip or reorder counters at will.
    MeshV2DataFrame frame;
    frame.sourceClientId = source;
    frame.targetClientId = session.peerClientId;
    frame.sessionId = session.sessionId;
    frame.counter = counter;
    // The header has to be encoded before sealing because it goes into the seal as an input, so it
    // must already state the ciphertext length: the packet plus 16 bytes of tag, 40 for a 24-byte
    // packet.
    const RyByteArray header = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(packet.size() + 16));
    EXPECT_TRUE(MeshV2Crypto::sealPacket(session.sendKey, counter, header, packet, frame.ciphertext));
    return encodeMeshV2DataFrame(frame);
}

// Swaps the crypto provider used by MeshV2Crypto for the length of a scope. The setting is static
// and so shared by both planes. The destructor sets null rather than the earlier provider, so
// scopes do not nest, and the provider must be declared first to outlive the scope.
class ScopedDataPathCrypto {
public:
    explicit ScopedDataPathCrypto(ry::plat::PeerCryptoProvider* provider) { MeshV2Crypto::TEST_setProvider(provider); }
    ~ScopedDataPathCrypto() { MeshV2Crypto::TEST_setProvider(nullptr); }
    ScopedDataPathCrypto(const ScopedDataPathCrypto&) = delete;
    ScopedDataPathCrypto& operator=(const ScopedDataPathCrypto&) = delete;
};

// Two planes whose data paths talk over the channel's binary frames ("WSS
// Mesh"); signalling goes over the rig's bus.
class DataPathRig : public MeshSessionRig {
public:
    explicit DataPathRig(std::unique_ptr<MeshDatagramSocket> socketA = nullptr) : MeshSessionRig(1, 1, std::move(socketA))
    {
        // Both sides start with the same transports and the "auto" preference. No relay is bound
        // here, so frames go out as "WSS Mesh" unless a test changes the setup.
        for (FakeMeshContext* context : {&contextA, &contextB}) {
            context->supportedTransports = "udp,wss";
            context->dataTransport = "auto";
        }
        contextA.ownIp = "10.0.0.1";
        contextB.ownIp = "10.0.0.2";
        attach();
    }

    void attach()
    {
        // Session events are passed on through plain pointers to the data paths, which is how a
        // data path learns of a new session and can send the packets that waited for it.
        eventsA.next = &a->dataPath();
        eventsB.next = &b->dataPath();
    }

    void restart()
    {
        // The links have to be made again after restartB, so that B's events reach the data path
        // that b has now.
        restartB();
        attach();
    }

    // The result says whether the packet could be attributed to a peer, not whether it was sent. A
    // queued or dropped packet also gives true, with an empty transport name.
    bool sendA(std::uint32_t sequence, RyString* transport = nullptr, const char* source = "10.0.0.1")
    {
        RyString name;
        const bool attributed = a->dataPath().sendTunPacketToPeer(dataPathPacket(source, "10.0.0.2", sequence), name);
        if (transport != nullptr)
            *transport = name;
        return attributed;
    }

    // Moves the frames each side sent to the other; the count.
    int carryFrames()
    {
        int count = 0;
        // Loops until both sides are quiet, since handling a frame may produce new ones. The lists
        // are moved out first, so that frames added during delivery wait for the next round and do
        // not disturb the iteration.
        while (!contextA.sentFrames.empty() || !contextB.sentFrames.empty()) {
            std::vector<RyByteArray> fromA = std::move(contextA.sentFrames);
            std::vector<RyByteArray> fromB = std::move(contextB.sentFrames);
            contextA.sentFrames.clear();
            contextB.sentFrames.clear();
            // True means that the bytes were taken as a mesh data frame, not that a packet was
            // delivered. Replayed, forged and unknown-session frames return true as well.
            for (const RyByteArray& frame : fromA)
                EXPECT_TRUE(b->dataPath().handleMeshDataFrame(frame, "WSS Mesh"));
            for (const RyByteArray& frame : fromB)
                EXPECT_TRUE(a->dataPath().handleMeshDataFrame(frame, "WSS Mesh"));
            count += static_cast<int>(fromA.size() + fromB.size());
        }
        return count;
    }

    std::vector<std::uint32_t> deliveredToB() const
    {
        std::vector<std::uint32_t> out;
        for (const RyByteArray& packet : contextB.tunPackets)
            out.push_back(dataPathSequence(packet));
        return out;
    }

    void establishedBothWays()
    {
        establish();
        ASSERT_NE(sessionOnA(), nullptr);
        ASSERT_TRUE(sessionOnA()->established);
        ASSERT_TRUE(sessionOnB()->established);
    }
    // A's session with B goes over the local network, B at 192.168.5.9:41000.
    void offlineOnA()
    {
        // Requires an existing session on A, as the pointer is dereferenced at once. Call it after
        // establishedBothWays.
        MeshSession& session = *sessionOnA();
        session.offlineTransport = true;
        session.offlineEndpointKnown = true;
        session.offlineHost = "192.168.5.9";
        session.offlinePort = 41000;
        contextA.offlineSocket = true;
    }
};

// Half open: (8, 40) gives the 32 values 8 to 39.
std::vector<std::uint32_t> dataPathRange(std::uint32_t first, std::uint32_t end)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = first; i < end; ++i)
        out.push_back(i);
    return out;
}

}  // namespace

// The first packet starts the handshake, and packets queue in the session until it completes. The
// queue holds 32 and gives up its oldest entries first: of packets 0 to 39, 0 to 7 are lost and 8
// to 39 are delivered.
TEST(MeshDataPathTest, FirstPacketsWaitForTheHandshake)
{
    struct Row {
        const char* name;
        std::uint32_t packets;
        std::uint32_t firstDelivered;
    };
    const Row rows[] = {{"three packets", 3, 0}, {"forty packets keep the last 32", 40, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataPathRig rig;
        for (std::uint32_t i = 0; i < row.packets; ++i) {
            RyString transport;
            EXPECT_TRUE(rig.sendA(i, &transport));
            EXPECT_TRUE(transport.isEmpty());
        }
        ASSERT_NE(rig.sessionOnA(), nullptr);
        EXPECT_TRUE(rig.sessionOnA()->handshakePending);
        EXPECT_EQ(rig.sessionOnA()->pendingPackets.size(), std::min<std::size_t>(row.packets, 32));
        EXPECT_TRUE(rig.contextA.sentFrames.empty());
        rig.bus.pump();
        ASSERT_TRUE(rig.sessionOnA()->established);
        // Counters are given out when the queue is flushed, not when a packet is queued. The
        // forty-packet row therefore shows 1 to 32 without gaps, although eight packets were
        // discarded. They must be read before carryFrames empties sentFrames.
        std::vector<std::uint64_t> counters;
        for (const RyByteArray& frame : rig.contextA.sentFrames)
            counters.push_back(dataPathDecoded(frame).counter);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t c = 1; c <= std::min<std::uint32_t>(row.packets, 32); ++c)
            expected.push_back(c);
        EXPECT_EQ(counters, expected);
        rig.carryFrames();
        EXPECT_EQ(rig.deliveredToB(), dataPathRange(row.firstDelivered, row.packets));
        EXPECT_EQ(rig.contextA.txFrames, rig.contextB.rxFrames);
        rig.expectInvariants();
    }
}

// Preference and support list are changed only after the session is up, so the rows test the
// choice made for each packet and not the handshake. The last row also prefers "udp" without a
// ready relay, yet sends, because the offline session has an endpoint of its own.
TEST(MeshDataPathTest, TransportChoice)
{
    struct Row {
        const char* name;
        const char* preference;
        const char* supported;
        bool offline;
        const char* transport;  // empty: no frame
        const char* line;       // expected line prefix, or null
    };
    const Row rows[] = {
        {"udp without a ready relay", "udp", "udp,wss", false, "",
         "Mesh V2 has no available local data transport for peer agent-b"},
        {"auto falls back to wss", "auto", "udp,wss", false, "WSS Mesh", nullptr},
        {"wss not supported", " WSS ", "udp", false, "", "Mesh V2 has no available local data transport for peer "},
        {"offline session with an endpoint", "udp", "udp", true, "Offline UDP Mesh", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataPathRig rig;
        rig.establishedBothWays();
        rig.contextA.dataTransport = row.preference;
        rig.contextA.supportedTransports = row.supported;
        if (row.offline)
            rig.offlineOnA();
        RyString transport;
        // Still true where no transport is available: the destination has an owner, so the packet
        // is accounted for even though it is dropped.
        EXPECT_TRUE(rig.sendA(1, &transport));
        EXPECT_EQ(transport, RyString(row.transport));
        if (row.line != nullptr) {
            EXPECT_EQ(rig.contextA.countStartingWith(row.line), 1);
        }
        if (row.offline) {
            EXPECT_EQ(rig.contextA.offlineDatagrams, std::vector<RyString>{"192.168.5.9:41000"});
        }
        EXPECT_EQ(rig.contextA.txFrames, RyString(row.transport).isEmpty() ? 0u : 1u);
    }
}

// Frames are sealed with A's real key but with chosen counters. After 70 is accepted, 10 (60
// behind) still passes while 5 (65 behind) does not, which brackets the reach of the replay
// window. An accepted counter is refused the second time.
TEST(MeshDataPathTest, CounterWindowAndForgedFrames)
{
    DataPathRig rig;
    rig.establishedBothWays();
    const MeshSession& a = *rig.sessionOnA();
    const RyString replayLine = "Mesh V2 dropped frame from peer agent-a due to replay/sequence window validation";
    auto frameAt = [&](std::uint64_t counter, std::uint32_t sequence) {
        return dataPathSealed(a, "agent-a", counter, dataPathPacket("10.0.0.1", "10.0.0.2", sequence));
    };
    struct Row {
        const char* name;
        std::uint64_t counter;
        bool delivered;
    };
    const Row rows[] = {
        {"70 accepted", 70, true},  {"5 is 65 behind", 5, false}, {"10 inside the window", 10, true},
        {"10 again", 10, false},    {"70 again", 70, false},      {"71 next", 71, true},
    };
    MeshDataPath& pathB = rig.b->dataPath();
    std::size_t delivered = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, so that the check below sees just the line this frame caused.
        const int replayLines = rig.contextB.countStartingWith(replayLine);
        rig.bus.advance(1);  // one line per second passes the limiter
        EXPECT_TRUE(pathB.handleMeshDataFrame(frameAt(row.counter, static_cast<std::uint32_t>(row.counter)), "UDP Mesh"));
        if (row.delivered)
            ++delivered;
        EXPECT_EQ(rig.contextB.tunPackets.size(), delivered);
        EXPECT_EQ(rig.contextB.countStartingWith(replayLine), replayLines + (row.delivered ? 0 : 1));
    }

    // Counter 0 is no data frame at all.
    MeshV2DataFrame zero = dataPathDecoded(frameAt(72, 72));
    zero.counter = 0;
    RyByteArray zeroBytes = frameAt(72, 72);
    // One byte is enough because 72 fits in the low byte and the higher bytes of the counter are
    // already zero.
    zeroBytes.data()[18] = 0;  // low byte of the counter (72 -> 0)
    EXPECT_FALSE(pathB.handleMeshDataFrame(zeroBytes, "UDP Mesh"));

    // A replay is refused before any open.
    {
        // Used here as a counter of open calls: the fault position of 1000 is far beyond the
        // single open made in this scope, and frame 73 is delivered normally.
        ry::plat::fake::FaultyPeerCryptoProvider counting(ry::plat::fake::FaultyPeerCryptoProvider::Fault::Open, 1000);
        ScopedDataPathCrypto scoped(&counting);
        EXPECT_TRUE(pathB.handleMeshDataFrame(frameAt(71, 71), "UDP Mesh"));
        EXPECT_EQ(counting.calls(), 0);
        EXPECT_TRUE(pathB.handleMeshDataFrame(frameAt(73, 73), "UDP Mesh"));
        EXPECT_EQ(counting.calls(), 1);
    }
    delivered += 1;
    EXPECT_EQ(rig.contextB.tunPackets.size(), delivered);

    // A wrong tag with the right ids and a high counter: dropped and counted,
    // the session stays, no close is sent, and the window did not move.
    RyByteArray forged = frameAt(5000, 5000);
    forged.data()[forged.size() - 1] ^= 0x01;
    // Messages already waiting are collected first, so that a close sent in answer to the forged
    // frame would show up as a longer queue.
    rig.bus.collect();
    const std::size_t queued = rig.bus.queue.size();
    EXPECT_TRUE(pathB.handleMeshDataFrame(forged, "UDP Mesh"));
    EXPECT_EQ(pathB.decryptFailures(), 1u);
    EXPECT_EQ(rig.contextB.countStartingWith("Mesh V2 decrypt failed from peer agent-a: "), 1);
    rig.bus.collect();
    EXPECT_EQ(rig.bus.queue.size(), queued);
    ASSERT_NE(rig.sessionOnB(), nullptr);
    EXPECT_TRUE(rig.sessionOnB()->established);
    // Had the forged counter 5000 moved the window, 74 would now be 4926 behind and refused.
    EXPECT_TRUE(pathB.handleMeshDataFrame(frameAt(74, 74), "UDP Mesh"));
    EXPECT_EQ(rig.contextB.tunPackets.size(), delivered + 1);
    rig.expectInvariants();
}

// Covers both directions of route ownership: B checks the inner source address after decryption,
// and A looks up the owner of the destination before sending.
TEST(MeshDataPathTest, RouteAuthority)
{
    DataPathRig rig;
    rig.establishedBothWays();
    EXPECT_TRUE(rig.sendA(1, nullptr, "10.1.2.3"));
    rig.carryFrames();
    EXPECT_TRUE(rig.contextB.tunPackets.empty());
    EXPECT_EQ(rig.contextB.countStartingWith(
                  "Mesh V2 dropped decrypted packet from peer agent-a: source-ip-not-authorized:10.1.2.3"),
              1);
    // The frame decrypted correctly but is not counted, so rxFrames covers only packets that
    // passed the source check.
    EXPECT_EQ(rig.contextB.rxFrames, 0u);

    // An unverified peer's more specific route wins the lookup and fails
    // closed.
    RyJsonObject verified = rig.idB.device("10.0.0.2");
    verified.insert("siteRoutes", RyJsonValue(RyJsonArray{RyJsonValue(RyJsonObject{{"cidr", RyJsonValue("10.9.0.0/16")}})}));
    MeshRigIdentity other = MeshRigIdentity::fixed("agent-c", 200);
    RyJsonObject unverified = other.device("10.0.0.3");
    RyJsonObject block = unverified.at("meshV2").toObject();
    block.insert("e2eeVerifiedAt", RyJsonValue(""));
    // block is a copy, so the changed version has to be put back into the device entry.
    unverified.insert("meshV2", RyJsonValue(block));
    unverified.insert("siteRoutes", RyJsonValue(RyJsonArray{RyJsonValue(RyJsonObject{{"cidr", RyJsonValue("10.9.8.0/24")}})}));
    rig.a->peerDirectory().rebuild(RyJsonArray{RyJsonValue(verified), RyJsonValue(unverified)}, "agent-a");
    RyString transport;
    EXPECT_TRUE(rig.a->dataPath().sendTunPacketToPeer(dataPathPacket("10.0.0.1", "10.9.8.7", 2), transport));
    EXPECT_TRUE(transport.isEmpty());
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped packet for peer agent-c: peer identity is not operator-verified"), 1);
    // No owner at all: not attributable, no line of its own.
    const std::size_t lines = rig.contextA.lines.size();
    EXPECT_FALSE(rig.a->dataPath().sendTunPacketToPeer(dataPathPacket("10.0.0.1", "172.16.0.1", 3), transport));
    EXPECT_EQ(rig.contextA.lines.size(), lines);
}

// The clock passes the rekey interval at packet 3000 while signalling is held back, so the old
// session has to carry data until the new one is ready on both sides. Comparing with the full
// range proves that nothing was lost, duplicated or reordered.
TEST(MeshDataPathTest, RekeyUnderLoadLosesNothing)
{
    DataPathRig rig;
    rig.establishedBothWays();
    const RyString oldId = rig.sessionOnA()->sessionId;
    rig.bus.holding = true;
    std::vector<RyByteArray> lateOld;
    constexpr std::uint32_t kPackets = 10000;
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        if (i == 3000)
            rig.bus.advance(kMeshDefaultRekeyIntervalSeconds + 1);
        ASSERT_TRUE(rig.sendA(i));
        // Signalling lags the data: one message per 200 packets.
        if (i % 200 == 199) {
            // The hold is lifted for this one delivery. With packets sent between handshake
            // messages, the two sides spend a while at different stages of the rekey.
            rig.bus.holding = false;
            rig.bus.collect();
            if (!rig.bus.queue.empty())
                rig.bus.deliverOne();
            rig.bus.holding = true;
        }
        if (i == 2999) {
            // Two frames of the old session held back in flight.
            lateOld.push_back(dataPathSealed(*rig.sessionOnA(), "agent-a", 900001, dataPathPacket("10.0.0.1", "10.0.0.2", 900001)));
            lateOld.push_back(dataPathSealed(*rig.sessionOnA(), "agent-a", 900002, dataPathPacket("10.0.0.1", "10.0.0.2", 900002)));
        }
        rig.carryFrames();
    }
    EXPECT_EQ(rig.deliveredToB(), dataPathRange(0, kPackets));
    EXPECT_NE(rig.sessionOnA()->sessionId, oldId);
    EXPECT_EQ(rig.sessionOnA()->sessionId, rig.sessionOnB()->sessionId);
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset"), 0);
    EXPECT_EQ(rig.contextB.countStartingWith("Mesh V2 session reset"), 0);
    EXPECT_EQ(rig.contextA.txFrames, rig.contextB.rxFrames);

    // In the grace the old keys still open; after it the id is unknown.
    EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(lateOld[0], "WSS Mesh"));
    EXPECT_EQ(dataPathSequence(rig.contextB.tunPackets.back()), 900001u);
    rig.bus.advance(kMeshRetiredGraceSeconds + 1);
    EXPECT_TRUE(rig.b->dataPath().handleMeshDataFrame(lateOld[1], "WSS Mesh"));
    // Unchanged from the check before: the second late frame added no packet.
    EXPECT_EQ(dataPathSequence(rig.contextB.tunPackets.back()), 900001u);
    EXPECT_EQ(rig.contextB.countStartingWith("Mesh V2 dropped frame from unknown session " + oldId), 1);
    rig.expectInvariants();
}

TEST(MeshDataPathTest, SendErrorsOverTheRelay)
{
    auto owned = std::make_unique<FakeMeshDatagramSocket>();
    // Taken before the move. The socket object stays where it is on the heap, so the reference is
    // valid as long as the rig owns it.
    FakeMeshDatagramSocket& socket = *owned;
    DataPathRig rig(std::move(owned));
    rig.establishedBothWays();
    rig.contextA.dataTransport = "udp";

    // Bind the relay: a literal host connects at once; the answer from the
    // relay's address makes it ready.
    RyJsonObject reply{{"meshV2", RyJsonValue(RyJsonObject{{"udpPort", RyJsonValue(9999)},
                                                           {"udpBindToken", RyJsonValue("tok")},
                                                           {"udpHost", RyJsonValue("127.0.0.1")},
                                                           {"transport", RyJsonValue(RyJsonObject{{"supportsUdp", RyJsonValue(true)}})}})}};
    ASSERT_TRUE(rig.a->udpRelay().configureMeshUdpRelay(reply));
    MeshV2BindFrame answer{"agent-a", "tok"};
    socket.deliver(encodeMeshV2BindFrame(answer), "127.0.0.1", 9999);
    ASSERT_TRUE(rig.a->udpRelay().meshRelayReady());
    // Discards what the binding wrote, so that written holds data frames only and its indexes
    // below match packets 1 and 3.
    socket.written.clear();

    RyString transport;
    ASSERT_TRUE(rig.sendA(1, &transport));
    EXPECT_EQ(transport, RyString("UDP Mesh"));
    // 10035 is the Winsock would-block code. The entry is used up by one send, so packet 3 goes
    // through without clearing the list.
    socket.sendErrors = {10035};
    ASSERT_TRUE(rig.sendA(2, &transport));
    EXPECT_TRUE(transport.isEmpty());
    EXPECT_EQ(rig.a->dataPath().transientDrops(), 1u);
    ASSERT_NE(rig.sessionOnA(), nullptr);
    EXPECT_TRUE(rig.sessionOnA()->established);
    ASSERT_TRUE(rig.sendA(3, &transport));
    ASSERT_EQ(socket.written.size(), 2u);
    // The dropped frame spent its counter: no nonce is used twice.
    EXPECT_EQ(dataPathDecoded(socket.written[1]).counter, dataPathDecoded(socket.written[0]).counter + 2);
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset"), 0);

    // A hard error resets and renegotiates.
    socket.sendErrors = {10054};
    // Empties the bus so that the first message found afterwards stems from the reset.
    rig.bus.collect();
    rig.bus.queue.clear();
    ASSERT_TRUE(rig.sendA(4, &transport));
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 UDP send failed for peer agent-b: sendto failed"), 1);
    EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset for peer agent-b after send failure"), 1);
    rig.bus.collect();
    ASSERT_FALSE(rig.bus.queue.empty());
    EXPECT_EQ(rig.bus.queue.front().action(), RyString("session-open"));
    // The packet whose send failed is not lost: it waits in the new session for the handshake.
    EXPECT_EQ(rig.sessionOnA()->pendingPackets.size(), 1u);
    rig.expectInvariants();
}

// On the offline socket as over the relay: a full send queue drops the
// frame and keeps the session; a hard error resets it.
TEST(MeshDataPathTest, SendErrorsOnTheOfflineSocket)
{
    struct Row {
        const char* name;
        int error;
        bool keepsSession;
    };
    const Row rows[] = {
        {"would block", 10035, true},
        {"no buffer space", 10055, true},
        {"connection reset", 10054, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataPathRig rig;
        rig.establishedBothWays();
        rig.contextA.dataTransport = "udp";
        rig.offlineOnA();
        rig.contextA.offlineSendWorks = false;
        // The fake reports the code given here, so Winsock numbers work on any platform. 10035 and
        // 10055 count as transient drops; 10054 logs the failure, resets the session and leaves
        // transientDrops at 0.
        rig.contextA.offlineSendError = row.error;
        RyString transport;
        ASSERT_TRUE(rig.sendA(1, &transport));
        EXPECT_TRUE(transport.isEmpty());
        EXPECT_EQ(rig.a->dataPath().transientDrops(), row.keepsSession ? 1u : 0u);
        EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 session reset"), row.keepsSession ? 0 : 1);
        EXPECT_EQ(rig.contextA.countStartingWith("Mesh offline UDP send failed for peer agent-b"), row.keepsSession ? 0 : 1);
        if (row.keepsSession) {
            ASSERT_NE(rig.sessionOnA(), nullptr);
            EXPECT_TRUE(rig.sessionOnA()->established);
            // Sending again without a new handshake proves that the session survived the drop.
            rig.contextA.offlineSendWorks = true;
            ASSERT_TRUE(rig.sendA(2, &transport));
            EXPECT_EQ(transport, RyString("Offline UDP Mesh"));
        }
        rig.expectInvariants();
    }
}

// After B restarts, A still seals for a session B no longer knows. With the mends on, B answers
// packet 1 with a close, A drops its session, and packet 2 starts a new handshake. With them off
// no close comes, A keeps using the dead session, and packet 2 is lost too.
TEST(MeshDataPathTest, RestartedPeerRecovers)
{
    struct Row {
        const char* name;
        bool mends;
        bool recovers;
    };
    const Row rows[] = {{"with the mends", true, true}, {"with both mends off", false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataPathRig rig;
        rig.establishedBothWays();
        ASSERT_TRUE(rig.sendA(0));
        rig.carryFrames();
        rig.restart();
        // Removes packet 0, so that deliveredToB shows only what arrived after the restart.
        rig.contextB.tunPackets.clear();
        // Set after the restart, so that the switches apply to the plane b has now.
        rig.b->dataPath().TEST_setAnswerUnknownSessions(row.mends);
        rig.b->sessionMachine().TEST_setShadowResponder(row.mends);
        rig.a->sessionMachine().TEST_setShadowResponder(row.mends);
        // One packet meets the unknown session; its close crosses one round
        // trip; the next packet opens and arrives after the handshake.
        ASSERT_TRUE(rig.sendA(1));
        rig.carryFrames();
        rig.bus.pump();
        ASSERT_TRUE(rig.sendA(2));
        // The bus goes first here: packet 2 waits for the new handshake and becomes a frame only
        // once that is done.
        rig.bus.pump();
        rig.carryFrames();
        const std::vector<std::uint32_t> expected =
            row.recovers ? std::vector<std::uint32_t>{2} : std::vector<std::uint32_t>{};
        // Packet 1 is lost in both rows. It was sealed for the old session and is not sent again.
        EXPECT_EQ(rig.deliveredToB(), expected);
        EXPECT_EQ(rig.b->dataPath().unknownSessionCloses(), row.recovers ? 1u : 0u);
        rig.expectInvariants();
    }
}

TEST(MeshDataPathTest, FragmentationWarningOncePerPeer)
{
    struct Row {
        const char* name;
        int mtu;
        int warnings;
    };
    // 39 + 7 + 7 + 32 bytes of frame and 28 of IPv4 and UDP around it.
    const Row rows[] = {{"relay MTU fits", 1320, 0}, {"at the edge", 1500 - 113, 0}, {"one byte more", 1500 - 112, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DataPathRig rig;
        // Must be set before the session is established, since that is when the size is checked.
        rig.contextA.mtu = row.mtu;
        rig.establishedBothWays();
        // Reports the same peer as established a second time; the count must stay at one.
        rig.a->dataPath().sessionEstablished("agent-b");
        EXPECT_EQ(rig.contextA.countStartingWith("WARNING: Mesh V2 frames for peer agent-b exceed 1500 bytes at MTU " +
                                                 RyString::number(row.mtu) + " and will be fragmented"),
                  row.warnings);
    }
}
