// The packet threads' per-packet decisions against the one-thread path: for
// each state the fast path either hands the packet to the agent's thread or
// does exactly what the data path does with it (the same drop, the same
// transport, the same frame bytes).
#include "client/agent/mesh/MeshFastPath.h"

#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "support/mesh/FakeMeshDatagramSocket.h"
#include "support/mesh/MeshSessionRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Outbound = MeshFastPath::Outbound;
using Inbound = MeshFastPath::Inbound;
using Source = MeshFastPath::InboundSource;

constexpr std::uint32_t kFastRelayAddress = 0x7F000001;  // 127.0.0.1
// The configuration reply, the bind answer and the relay rows of the inbound table share this
// port, because a datagram from 9999 + 1 is expected to count as foreign.
constexpr std::uint16_t kFastRelayPort = 9999;

std::uint32_t fastAddress(const char* text)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// An IPv4 UDP header (no options) from `source` to `destination`, then the
// sequence number as four bytes (read as ports by the filters).
RyByteArray fastPacket(const char* source, const char* destination, std::uint32_t sequence)
{
    // 0x45 means IPv4 with five 32-bit words of header, which is 20 bytes; 24 is the total length,
    // 64 the time to live and 17 the UDP protocol number. The bytes not listed, among them the
    // checksum, start at zero, and the addresses go in at 12 and 16 below.
    unsigned char bytes[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 17};
    const std::uint32_t from = fastAddress(source);
    const std::uint32_t to = fastAddress(destination);
    // Writes the three numbers in network byte order, since i = 0 shifts by 24 and i = 3 by 0. A
    // sequence of 7 becomes 0, 0, 0, 7, which a filter reading ports sees as source port 0 and
    // destination port 7.
    for (int i = 0; i < 4; ++i) {
        bytes[12 + i] = static_cast<unsigned char>(from >> (24 - 8 * i));
        bytes[16 + i] = static_cast<unsigned char>(to >> (24 - 8 * i));
        bytes[20 + i] = static_cast<unsigned char>(sequence >> (24 - 8 * i));
    }
    return RyByteArray(reinterpret_cast<const char*>(bytes), 24);
}

// The pointer borrows the array's storage, so the array has to stay alive and unchanged while the
// pointer is in use. The tests keep each array in a named variable for that reason.
const std::uint8_t* fastBytes(const RyByteArray& bytes)
{
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

std::size_t fastSize(const RyByteArray& bytes)
{
    return static_cast<std::size_t>(bytes.size());
}

RyByteArray fastArray(const std::string& bytes)
{
    return RyByteArray(bytes.data(), bytes.size());
}

// A frame of `session`'s send side from `source` at `counter`.
RyByteArray fastSealed(const MeshSession& session, const RyString& source, std::uint64_t counter,
                       const RyByteArray& packet)
{
    MeshV2DataFrame frame;
    frame.sourceClientId = source;
    // The target is the session's peer, so a session taken from B's side addresses agent-a. A test
    // forges another target by changing peerClientId in a copy of the session.
    frame.targetClientId = session.peerClientId;
    frame.sessionId = session.sessionId;
    // The caller picks the counter; the session's own sendCounter is neither read nor advanced.
    // That lets a table repeat a counter to provoke a replay, or skip ahead.
    frame.counter = counter;
    // The header has to be encoded before sealing, because it is the associated data the tag
    // covers. It therefore already states the final payload length: a 24-byte packet plus the
    // 16-byte tag gives 40.
    const RyByteArray header = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(packet.size() + 16));
    EXPECT_TRUE(MeshV2Crypto::sealPacket(session.sendKey, counter, header, packet, frame.ciphertext));
    return encodeMeshV2DataFrame(frame);
}

// Two established planes; A's relay socket is a fake bound to the relay at
// 127.0.0.1:9999 and preferred, so A's steady state is "UDP Mesh".
class FastPathRig : public MeshSessionRig {
public:
    // Ownership of the fake socket passes to the base rig here, before the derived members exist,
    // so the constructor body has to fetch the pointer back from A's relay.
    FastPathRig() : MeshSessionRig(1, 1, std::make_unique<FakeMeshDatagramSocket>())
    {
        // The downcast holds because the constructor handed in exactly this type. Giving the base
        // another kind of socket would make it undefined behaviour.
        socket = static_cast<FakeMeshDatagramSocket*>(&a->udpRelay().socket());
        for (FakeMeshContext* context : {&contextA, &contextB}) {
            context->supportedTransports = "udp,wss";
            context->dataTransport = "udp";
        }
        contextA.ownIp = "10.0.0.1";
        contextB.ownIp = "10.0.0.2";
        establish();
        // Host, port and token here must match the bind answer delivered below; otherwise the
        // relay does not become ready and the steady state the tests start from is missing.
        RyJsonObject reply{{"meshV2", RyJsonValue(RyJsonObject{
                                          {"udpPort", RyJsonValue(static_cast<int>(kFastRelayPort))},
                                          {"udpBindToken", RyJsonValue("tok")},
                                          {"udpHost", RyJsonValue("127.0.0.1")},
                                          {"transport", RyJsonValue(RyJsonObject{{"supportsUdp", RyJsonValue(true)}})}})}};
        EXPECT_TRUE(a->udpRelay().configureMeshUdpRelay(reply));
        // Plays the relay's side of the binding by handing A a bind frame with its own id and the
        // configured token. The next line checks that this was enough to make the relay ready.
        socket->deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok"}), "127.0.0.1", kFastRelayPort);
        EXPECT_TRUE(a->udpRelay().meshRelayReady());
        // Forgets what was written during setup, since the outbound test expects exactly one
        // datagram after a relayed send and none after a silent drop.
        socket->written.clear();
    }

    std::shared_ptr<const MeshDataPlaneSnapshot> snapshotA()
    {
        // Tests change contexts, sessions and the clock first and call this afterwards, so that
        // the decision is made on the new state. The generation is incremented before use, so the
        // first snapshot of a rig gets 1 and later ones get higher numbers.
        return MeshDataPlaneSnapshot::build(contextA, *a, keeperA, ++generation);
    }

    // A frame B sends to A on its current session.
    RyByteArray frameFromB(std::uint64_t counter, const char* source = "10.0.0.2", std::uint32_t sequence = 7)
    {
        // Sealed with B's current send key and addressed to agent-a. `source` is the inner
        // packet's address, not the sender of the datagram, so a foreign inner source still yields
        // a frame that opens correctly and fails only the route check.
        return fastSealed(*sessionOnB(), "agent-b", counter, fastPacket(source, "10.0.0.1", sequence));
    }

    // Not owned: it points at the socket inside A's relay and is valid only as long as that relay
    // keeps it.
    FakeMeshDatagramSocket* socket = nullptr;
    // Lives as long as the rig, so successive snapshots are built from the same keeper and not
    // from a fresh one.
    MeshSessionCryptoKeeper keeperA;
    std::uint64_t generation = 0;
};

// Lets a failed comparison print the decision's name instead of a number. The switch has no
// default, so compilers that check enum switches can point out a newly added action; until it is
// handled here it reads as "?".
const char* outboundName(Outbound action)
{
    switch (action) {
    case Outbound::DropSilent:
        return "DropSilent";
    case Outbound::HandOver:
        return "HandOver";
    case Outbound::RekeyDue:
        return "RekeyDue";
    case Outbound::Relay:
        return "Relay";
    case Outbound::OfflineDirect:
        return "OfflineDirect";
    }
    return "?";
}

}  // namespace

TEST(MeshFastPathTest, OutboundDecidesAsTheOneThreadPath)
{
    // `adapterStep`: the adapter packet path drops the packet before the
    // data path sees it, so only the decision is compared.
    struct Row {
        const char* name;
        // Runs on a fresh, established rig before the snapshot is taken, so a row describes just
        // its difference from the steady state.
        std::function<void(FastPathRig&)> set;
        const char* destination;
        Outbound expected;
        bool adapterStep;
    };
    const std::vector<Row> rows = {
        {"steady state over the relay", [](FastPathRig&) {}, "10.0.0.2", Outbound::Relay, false},
        {"verbosity 3 wants the agent's lines", [](FastPathRig& r) { r.contextA.verbosity = 3; }, "10.0.0.2",
         Outbound::HandOver, false},
        {"log-only forward mode", [](FastPathRig& r) { r.contextA.tunFilter.forwardMode = 1; }, "10.0.0.2",
         Outbound::HandOver, true},
        {"adapter in transition", [](FastPathRig& r) { r.contextA.tunFilter.transitionInProgress = true; },
         "10.0.0.2", Outbound::DropSilent, true},
        {"the protocol filter refuses UDP", [](FastPathRig& r) { r.contextA.tunFilter.protocol = 1; }, "10.0.0.2",
         Outbound::DropSilent, true},
        {"a destination filter that is not canonical",
         [](FastPathRig& r) { r.contextA.tunFilter.destinationIp = "10.0.0.02"; }, "10.0.0.2", Outbound::DropSilent,
         true},
        {"the range mode blocks it",
         [](FastPathRig& r) {
             r.contextA.tunFilter.rangeMode = 2;
             r.contextA.tunFilter.blockedRanges = {{0x0A000000, 0xFF000000}};
         },
         "10.0.0.2", Outbound::DropSilent, true},
        {"no owner: not attributable, no line", [](FastPathRig&) {}, "172.16.0.1", Outbound::DropSilent, false},
        {"no session record", [](FastPathRig& r) { r.a->sessionTable().dropMeshSession("agent-b", RyString()); },
         "10.0.0.2", Outbound::HandOver, false},
        {"wss preferred", [](FastPathRig& r) { r.contextA.dataTransport = "wss"; }, "10.0.0.2", Outbound::HandOver,
         false},
        {"udp preferred but not supported: the no-transport line",
         [](FastPathRig& r) { r.contextA.supportedTransports = "wss"; }, "10.0.0.2", Outbound::HandOver, false},
        {"offline session with a known endpoint",
         [](FastPathRig& r) {
             // The session carries the peer's endpoint and the context reports an offline socket.
             // Both are set here, and the next row leaves the socket out to show that the endpoint
             // alone is not enough for a direct send.
             MeshSession& session = *r.sessionOnA();
             session.offlineTransport = true;
             session.offlineEndpointKnown = true;
             session.offlineHost = "192.168.5.9";
             session.offlinePort = 41000;
             r.contextA.offlineSocket = true;
         },
         "10.0.0.2", Outbound::OfflineDirect, false},
        {"offline session without its socket: the offline relay",
         [](FastPathRig& r) {
             // Same endpoint as the row above, but offlineSocket stays unset while the offline
             // side is eligible and running. The packet threads cannot send this themselves, so
             // the agent's thread gets the packet.
             MeshSession& session = *r.sessionOnA();
             session.offlineTransport = true;
             session.offlineEndpointKnown = true;
             session.offlineHost = "192.168.5.9";
             session.offlinePort = 41000;
             r.contextA.offlineEligible = true;
             r.contextA.offlineRunning = true;
         },
         "10.0.0.2", Outbound::HandOver, false},
        {"the rekey interval passed", [](FastPathRig& r) { r.bus.advance(kMeshDefaultRekeyIntervalSeconds + 1); },
         "10.0.0.2", Outbound::RekeyDue, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig per row keeps filters, clock changes, counters and rekey state from leaking
        // into the next row.
        FastPathRig rig;
        row.set(rig);
        const RyByteArray packet = fastPacket("10.0.0.1", row.destination, 1);
        const auto snapshot = rig.snapshotA();
        // The decision is taken before the real send, because that send uses up a counter and may
        // start a rekey, after which the same packet could be judged differently.
        const MeshFastPath::OutboundDecision decision =
            MeshFastPath::outbound(*snapshot, fastBytes(packet), fastSize(packet), rig.contextA.steady);
        EXPECT_STREQ(outboundName(decision.action), outboundName(row.expected));
        // Adapter rows stop here because calling the data path directly would bypass the step that
        // drops them. Handed-over packets stop too, since the agent's thread then does the work
        // itself and there is no second result to compare.
        if (row.adapterStep || decision.action == Outbound::HandOver)
            continue;

        // What the one-thread path does with the same packet.
        MeshSession* before = rig.sessionOnA();
        // Has to be read before the send. The one-thread path seals with this value, so the frame
        // rebuilt below matches only if it uses the counter from before the call.
        const std::uint64_t counter = before != nullptr ? before->sendCounter : 0;
        const std::size_t lines = rig.contextA.lines.size();
        RyString transport;
        const bool attributed = rig.a->dataPath().sendTunPacketToPeer(packet, transport);
        switch (decision.action) {
        case Outbound::DropSilent:
            // A silent drop means three things together: the packet is not attributed to a peer,
            // no log line is added and nothing reaches the socket.
            EXPECT_FALSE(attributed);
            EXPECT_EQ(rig.contextA.lines.size(), lines);
            EXPECT_TRUE(rig.socket->written.empty());
            break;
        case Outbound::RekeyDue:
        case Outbound::Relay: {
            // A due rekey does not hold the packet back: it still leaves over the relay on the
            // current session, which is why both actions share these checks and `otherwise` must
            // be Relay.
            EXPECT_EQ(transport, RyString("UDP Mesh"));
            ASSERT_EQ(rig.socket->written.size(), 1u);
            ASSERT_NE(decision.session, nullptr);
            EXPECT_EQ(decision.otherwise, Outbound::Relay);
            // The kept context seals the same frame for the same counter.
            std::vector<std::uint8_t> frame(decision.session->crypto->frameSize(fastSize(packet)));
            // Key, counter, header and packet are the same as in the one-thread send, so sealing
            // must give identical bytes. The result has to equal the full frame size, otherwise
            // the comparison below would cover unwritten bytes.
            ASSERT_EQ(decision.session->crypto->sealFrame(MeshCryptoSlot::Tun, counter, fastBytes(packet),
                                                          fastSize(packet), frame.data(), frame.size()),
                      frame.size());
            EXPECT_EQ(RyByteArray(reinterpret_cast<const char*>(frame.data()), frame.size()),
                      rig.socket->written[0]);
            if (decision.action == Outbound::RekeyDue) {
                ASSERT_NE(rig.sessionOnA(), nullptr);
                EXPECT_NE(rig.sessionOnA()->rekey, nullptr) << "the agent's thread started the shadow";
            }
            break;
        }
        case Outbound::OfflineDirect:
            EXPECT_EQ(transport, RyString("Offline UDP Mesh"));
            EXPECT_EQ(rig.contextA.offlineDatagrams, std::vector<RyString>{"192.168.5.9:41000"});
            EXPECT_TRUE(decision.session->offlineSendAddressKnown);
            EXPECT_EQ(decision.session->offlineSendAddress, fastAddress("192.168.5.9"));
            EXPECT_EQ(decision.session->offlinePort, 41000);
            break;
        case Outbound::HandOver:
            break;
        }
    }
}

TEST(MeshFastPathTest, ARunningShadowKeepsTheCurrentSessionSending)
{
    FastPathRig rig;
    rig.bus.holding = true;  // the shadow's handshake never completes
    // One second past the interval makes the rekey due, so the send below starts the shadow. With
    // the bus holding messages, the shadow stays unfinished for the rest of the test.
    rig.bus.advance(kMeshDefaultRekeyIntervalSeconds + 1);
    const RyByteArray packet = fastPacket("10.0.0.1", "10.0.0.2", 1);
    RyString transport;
    ASSERT_TRUE(rig.a->dataPath().sendTunPacketToPeer(packet, transport));
    ASSERT_NE(rig.sessionOnA()->rekey, nullptr);
    struct Step {
        const char* name;
        // Seconds added to the previous step, not counted from the start: 0, 4 and 1 give shadow
        // ages of 0, 4 and 5. Reordering the steps would change the ages.
        std::int64_t advance;
        Outbound expected;
    };
    // Stale after more than 4 whole seconds: then a forced open is due again.
    const Step steps[] = {{"just started", 0, Outbound::Relay}, {"4 s on", 4, Outbound::Relay},
                          {"5 s on: stale", 1, Outbound::RekeyDue}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rig.bus.advance(step.advance);
        // Rebuilt after each advance, so the decision sees the shadow at its new age.
        const auto snapshot = rig.snapshotA();
        EXPECT_STREQ(outboundName(MeshFastPath::outbound(*snapshot, fastBytes(packet), fastSize(packet),
                                                         rig.contextA.steady)
                                      .action),
                     outboundName(step.expected));
    }
}

TEST(MeshFastPathTest, InboundDecidesAsTheOneThreadPath)
{
    // One rig serves the whole table, so the rows depend on their order: the second row is a
    // replay only because the first used counter 1. A new row that should open needs a counter no
    // earlier row has committed.
    FastPathRig rig;
    const RyString lineReplay = "Mesh V2 dropped frame from peer agent-b due to replay/sequence window validation";
    struct Row {
        const char* name;
        std::function<RyByteArray(FastPathRig&)> datagram;
        Source from;
        const char* host;
        std::uint16_t port;
        Inbound expected;
        // For Open: the route authority's verdict.
        MeshFastRouteAuthority::Verdict verdict;
    };
    using Verdict = MeshFastRouteAuthority::Verdict;
    // Counter 2 can appear in both foreign rows because a frame refused for its sender is never
    // opened or committed here. Counter 3 is different: its frame opens and is committed, and only
    // then does the route check refuse the inner source.
    const std::vector<Row> rows = {
        {"a steady frame", [](FastPathRig& r) { return r.frameFromB(1); }, Source::Relay, "127.0.0.1",
         kFastRelayPort, Inbound::Open, Verdict::Authorized},
        {"the same counter again", [](FastPathRig& r) { return r.frameFromB(1); }, Source::Relay, "127.0.0.1",
         kFastRelayPort, Inbound::Replay, Verdict::Authorized},
        {"a frame from another sender", [](FastPathRig& r) { return r.frameFromB(2); }, Source::Relay, "127.0.0.2",
         kFastRelayPort, Inbound::Foreign, Verdict::Authorized},
        {"a frame from another port", [](FastPathRig& r) { return r.frameFromB(2); }, Source::Relay, "127.0.0.1",
         kFastRelayPort + 1, Inbound::Foreign, Verdict::Authorized},
        {"a source the peer may not use", [](FastPathRig& r) { return r.frameFromB(3, "10.1.2.3"); }, Source::Relay,
         "127.0.0.1", kFastRelayPort, Inbound::Open, Verdict::SourceNotAuthorized},
        {"a bind answer", [](FastPathRig&) { return encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok"}); },
         Source::Relay, "127.0.0.1", kFastRelayPort, Inbound::HandOver, Verdict::Authorized},
        {"another target",
         [](FastPathRig& r) {
             // Fills just the three fields that fastSealed reads. The session id and key are B's
             // real ones, so the target id alone is what makes this frame not for A.
             MeshSession copy;
             copy.peerClientId = "agent-z";
             copy.sessionId = r.sessionOnB()->sessionId;
             copy.sendKey = r.sessionOnB()->sendKey;
             return fastSealed(copy, "agent-b", 4, fastPacket("10.0.0.2", "10.0.0.1", 4));
         },
         Source::Relay, "127.0.0.1", kFastRelayPort, Inbound::NotForUs, Verdict::Authorized},
        {"an unknown session id",
         [](FastPathRig& r) {
             // The target is right and the key is real, so only the session id is unknown. The
             // packet threads do not drop such a frame themselves but leave it to the agent.
             MeshSession copy;
             copy.peerClientId = "agent-a";
             copy.sessionId = "00000000000000000000000000000000";
             copy.sendKey = r.sessionOnB()->sendKey;
             return fastSealed(copy, "agent-b", 5, fastPacket("10.0.0.2", "10.0.0.1", 5));
         },
         Source::Relay, "127.0.0.1", kFastRelayPort, Inbound::HandOver, Verdict::Authorized},
        {"a session id under another source id",
         [](FastPathRig& r) { return fastSealed(*r.sessionOnB(), "agent-c", 6, fastPacket("10.0.0.2", "10.0.0.1", 6)); },
         Source::Relay, "127.0.0.1", kFastRelayPort, Inbound::HandOver, Verdict::Authorized},
        {"counter 0 is no frame",
         [](FastPathRig& r) {
             // The counter is big-endian in bytes 11 to 18, and 256 is 0x0100, so its one nonzero
             // byte sits at offset 17. Clearing that byte yields counter 0 while the lengths stay
             // valid.
             RyByteArray bytes = r.frameFromB(256);
             bytes.data()[17] = 0;  // 256 -> 0
             return bytes;
         },
         Source::Relay, "127.0.0.1", kFastRelayPort, Inbound::HandOver, Verdict::Authorized},
        {"a tampered tag", [](FastPathRig& r) {
             RyByteArray bytes = r.frameFromB(9);
             // Flips one bit in the last byte, which belongs to the tag. The header is untouched,
             // so the decision is still Open and the damage shows up only when openFrame checks
             // the tag.
             bytes.data()[bytes.size() - 1] ^= 0x01;
             return bytes;
         },
         Source::Relay, "127.0.0.1", kFastRelayPort, Inbound::Open, Verdict::Authorized},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyByteArray datagram = row.datagram(rig);
        const auto snapshot = rig.snapshotA();
        const MeshFastPath::InboundDecision decision = MeshFastPath::inbound(
            *snapshot, row.from, fastBytes(datagram), fastSize(datagram), fastAddress(row.host), row.port);
        EXPECT_EQ(static_cast<int>(decision.action), static_cast<int>(row.expected));

        // Totals from before the delivery. The rig is shared between rows, so the checks below
        // compare against these and not against zero.
        const std::size_t lines = rig.contextA.lines.size();
        const std::size_t written = rig.contextA.tunPackets.size();
        const std::uint64_t foreign = rig.a->udpRelay().foreignDatagrams();
        const std::uint64_t decryptFailures = rig.a->dataPath().decryptFailures();
        rig.bus.advance(1);  // every drop line passes the limiter
        // The one-thread path now handles the same datagram. This comes after the snapshot's
        // decision, because the delivery can record the counter as seen.
        rig.socket->deliver(datagram, row.host, row.port);
        switch (decision.action) {
        case Inbound::Foreign:
            EXPECT_EQ(rig.a->udpRelay().foreignDatagrams(), foreign + 1);
            EXPECT_EQ(rig.contextA.tunPackets.size(), written);
            break;
        case Inbound::NotForUs:
            EXPECT_EQ(rig.contextA.lines.size(), lines);
            EXPECT_EQ(rig.contextA.tunPackets.size(), written);
            break;
        case Inbound::Replay:
            // Counts over the whole life of the rig, so it holds for a single Replay row; a second
            // one would bring the count to 2.
            EXPECT_EQ(rig.contextA.countStartingWith(lineReplay), 1);
            EXPECT_EQ(rig.contextA.tunPackets.size(), written);
            break;
        case Inbound::Open: {
            // The thread's steps: open with the kept context, commit, check.
            const MeshFastPath::FrameView& frame = decision.frame;
            // The tag takes 16 bytes of the ciphertext and the rest is the packet: 40 - 16 = 24
            // here. A ciphertext shorter than the tag would make this unsigned subtraction wrap.
            std::vector<std::uint8_t> packet(frame.ciphertextSize - 16);
            const bool opened = decision.session->crypto->openFrame(MeshCryptoSlot::Relay, frame.counter,
                                                                    fastBytes(datagram), frame.associatedSize,
                                                                    frame.ciphertext, frame.ciphertextSize,
                                                                    packet.data())
                                == ry::plat::AeadOpenResult::Ok;
            // Opening with the kept context must succeed exactly when the one-thread delivery
            // added no decrypt failure.
            EXPECT_EQ(opened, rig.a->dataPath().decryptFailures() == decryptFailures);
            if (!opened)
                break;
            // Committed only after the tag has been verified, so a forged frame cannot use up a
            // counter. It succeeds although the plane has just accepted the same counter, which
            // shows that the kept context records counters apart from the session.
            EXPECT_TRUE(decision.session->crypto->commitCounter(frame.counter));
            // The inner source address can be judged only now, because it was encrypted until the
            // frame was opened.
            const Verdict verdict = MeshFastPath::authorize(*snapshot, *decision.session, packet.data(), packet.size());
            EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(row.verdict));
            if (verdict == Verdict::Authorized) {
                ASSERT_EQ(rig.contextA.tunPackets.size(), written + 1);
                EXPECT_EQ(rig.contextA.tunPackets.back(),
                          RyByteArray(reinterpret_cast<const char*>(packet.data()), packet.size()));
            } else {
                EXPECT_EQ(rig.contextA.tunPackets.size(), written);
                // The refusal line must carry the same reason text that the fast path would
                // produce from its own verdict and packet, so the two paths log the same words.
                EXPECT_EQ(rig.contextA.countStartingWith("Mesh V2 dropped decrypted packet from peer agent-b: " +
                                                         MeshFastRouteAuthority::reasonText(verdict, packet.data(),
                                                                                            packet.size())),
                          1);
            }
            break;
        }
        case Inbound::HandOver:
            break;
        }
    }
    rig.expectInvariants();
}

TEST(MeshFastPathTest, OfflineFramesFromAnotherEndpointGoToTheAgent)
{
    FastPathRig rig;
    MeshSession& session = *rig.sessionOnA();
    session.offlineTransport = true;
    session.offlineEndpointKnown = true;
    session.offlineHost = "192.168.5.9";
    session.offlinePort = 41000;
    // One frame can serve all three rows: they only ask for a decision and never open the frame or
    // commit its counter, so counter 1 does not turn into a replay.
    const RyByteArray frame = rig.frameFromB(1);
    struct Row {
        const char* name;
        const char* host;
        std::uint16_t port;
        Inbound expected;
    };
    // On the relay a wrong sender is Foreign, but on the offline socket another host or port goes
    // to the agent. Host and port are varied separately to show that each of them counts.
    const Row rows[] = {{"the session's endpoint", "192.168.5.9", 41000, Inbound::Open},
                        {"another host", "192.168.5.10", 41000, Inbound::HandOver},
                        {"another port", "192.168.5.9", 41001, Inbound::HandOver}};
    const auto snapshot = rig.snapshotA();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(MeshFastPath::inbound(*snapshot, Source::Offline, fastBytes(frame),
                                                         fastSize(frame), fastAddress(row.host), row.port)
                                       .action),
                  static_cast<int>(row.expected));
    }
    // A JSON message on the offline socket is never a frame.
    const RyByteArray json = fastArray("{\"type\":\"mesh-offline-announce\"}");
    EXPECT_EQ(static_cast<int>(MeshFastPath::inbound(*snapshot, Source::Offline, fastBytes(json), fastSize(json),
                                                     fastAddress("192.168.5.9"), 41000)
                                   .action),
              static_cast<int>(Inbound::HandOver));
}

TEST(MeshFastPathTest, FramesReadInPlaceAsTheDecoderReadsThem)
{
    MeshV2DataFrame base;
    base.sourceClientId = "agent-b";
    base.targetClientId = "agent-a";
    base.sessionId = "0123456789abcdef";
    base.counter = 77;
    base.ciphertext = fastArray(std::string(40, 'x'));
    const RyByteArray good = encodeMeshV2DataFrame(base);
    // Patches one byte of a valid frame. The offsets used below are 3 in the magic, 4 for the
    // version, 5 for the high byte of the source length, and 19 and 22 for the highest and lowest
    // byte of the payload length.
    auto withByte = [&](int at, char value) {
        RyByteArray copy = good;
        copy.data()[at] = value;
        return copy;
    };
    auto withIds = [&](const char* source, const char* target, const char* session) {
        // Identifiers as given, untrimmed: the lengths are patched by hand.
        RyByteArray bytes = good.left(23);
        const std::string s(source), t(target), id(session);
        // The three lengths are two bytes each, high byte first, so with the high byte at 0 an
        // identifier may have at most 255 bytes. The counter and the payload length of 40 are kept
        // from the good frame, so the same 40 payload bytes must follow the identifiers.
        bytes.data()[5] = 0;
        bytes.data()[6] = static_cast<char>(s.size());
        bytes.data()[7] = 0;
        bytes.data()[8] = static_cast<char>(t.size());
        bytes.data()[9] = 0;
        bytes.data()[10] = static_cast<char>(id.size());
        bytes.append(s.data(), s.size());
        bytes.append(t.data(), t.size());
        bytes.append(id.data(), id.size());
        bytes.append(base.ciphertext.data(), base.ciphertext.size());
        return bytes;
    };
    RyByteArray withTail = good;
    // The payload length still says 40, so the four extra bytes lie outside the frame and both
    // readers must ignore them.
    withTail.append("tail", 4);
    struct Row {
        const char* name;
        RyByteArray bytes;
        MeshFastPath::FrameParse expected;
    };
    // The length rows sit at the edges: 41 claims one byte more than the 40 present, and 0xFF in
    // byte 5 turns a source length of 7 into 0xFF07. A payload length of 0 is refused even though
    // nothing reaches past the end.
    const std::vector<Row> rows = {
        {"a whole frame", good, MeshFastPath::FrameParse::Frame},
        {"bytes after the payload", withTail, MeshFastPath::FrameParse::Frame},
        {"another magic", withByte(3, 'U'), MeshFastPath::FrameParse::NotFrame},
        {"another version", withByte(4, 3), MeshFastPath::FrameParse::NotFrame},
        {"a payload reaching past the end", withByte(22, 41), MeshFastPath::FrameParse::NotFrame},
        {"a payload length near 4 GiB", withByte(19, static_cast<char>(0xFF)), MeshFastPath::FrameParse::NotFrame},
        {"an identifier reaching past the end", withByte(5, static_cast<char>(0xFF)),
         MeshFastPath::FrameParse::NotFrame},
        {"an empty payload", withByte(22, 0), MeshFastPath::FrameParse::NotFrame},
        {"a blank source", withIds(" ", "agent-a", "s1"), MeshFastPath::FrameParse::NotPlain},
        {"an empty session id", withIds("agent-b", "agent-a", ""), MeshFastPath::FrameParse::NotFrame},
        {"a source with blanks around it", withIds(" agent-b ", "agent-a", "s1"), MeshFastPath::FrameParse::NotPlain},
        {"a non-ASCII target", withIds("agent-b", "agent-\xC3\xA4", "s1"), MeshFastPath::FrameParse::NotPlain},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeshFastPath::FrameView view;
        const MeshFastPath::FrameParse parse = MeshFastPath::parseFrame(fastBytes(row.bytes), fastSize(row.bytes), view);
        EXPECT_EQ(static_cast<int>(parse), static_cast<int>(row.expected));
        MeshV2DataFrame decoded;
        RyByteArray associated;
        const bool decodes = decodeMeshV2DataFrame(row.bytes, decoded, &associated);
        // Identifiers that are not plain text are left to the decoder.
        if (parse == MeshFastPath::FrameParse::NotPlain)
            continue;
        // Only Frame and NotFrame get this far, so the decoder must accept exactly the frames that
        // the in-place parser accepts.
        EXPECT_EQ(decodes, parse == MeshFastPath::FrameParse::Frame);
        if (parse != MeshFastPath::FrameParse::Frame)
            continue;
        EXPECT_EQ(RyString(view.source), decoded.sourceClientId);
        EXPECT_EQ(RyString(view.target), decoded.targetClientId);
        EXPECT_EQ(RyString(view.sessionId), decoded.sessionId);
        EXPECT_EQ(view.counter, decoded.counter);
        EXPECT_EQ(view.associatedSize, fastSize(associated));
        // The view holds a pointer and a size instead of a copy, so row.bytes has to outlive it.
        // Comparing the contents catches a wrong offset as well as a wrong length.
        EXPECT_EQ(RyByteArray(reinterpret_cast<const char*>(view.ciphertext), view.ciphertextSize),
                  decoded.ciphertext);
    }
    // Every cut of a whole frame is refused by both.
    for (std::int64_t cut = 0; cut < static_cast<std::int64_t>(good.size()); ++cut) {
        const RyByteArray part = good.left(cut);
        MeshFastPath::FrameView view;
        MeshV2DataFrame decoded;
        EXPECT_EQ(MeshFastPath::parseFrame(fastBytes(part), fastSize(part), view) != MeshFastPath::FrameParse::NotFrame,
                  decodeMeshV2DataFrame(part, decoded))
            << "cut at " << cut;
    }
}
