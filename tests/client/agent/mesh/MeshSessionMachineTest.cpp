/*
 * Drives two mesh planes, A and B, through the session handshake over a fake signal bus and checks
 * which session and keys each side ends up with. A handshake runs open (or rekey), ack, finalize,
 * ready; the tests steer it by holding, filtering, duplicating or stepping messages on the bus,
 * and by injecting hand-made ones straight into a plane. A rekey is built as a shadow beside the
 * running session and takes its place once confirmed, while the replaced keys stay available as
 * retired for a grace period. Time moves only where a test advances it, so stale limits and rate
 * limits can be hit to the second.
 */
#include "client/agent/mesh/MeshSessionMachine.h"

#include "client/agent/mesh/MeshSession.h"
#include "support/mesh/MeshSessionRig.h"

#include <gtest/gtest.h>

namespace {

// A signalling message as compact JSON from `source` to `target`.
RyString machineSignal(const char* action, const char* source, const char* target, const RyString& sessionId,
                       const RyString& extra = RyString())
{
    // The extra text is placed right behind the session id's closing quote, so it must be empty or
    // begin with its own comma. Nothing is escaped here; callers pass text that is already valid
    // inside JSON.
    return RyString(R"({"type": "mesh-v2","action": ")") + action + R"(","sourceClientId": ")" + source
           + R"(","targetClientId": ")" + target + R"(","sessionId": ")" + sessionId + "\"" + extra + "}";
}

// Bypasses the bus and its filter. A true result means the message was taken care of, which
// includes being ignored on purpose; it does not mean that a session changed.
bool injectSignal(MeshPlane& plane, const RyString& text)
{
    return plane.sessionMachine().handleMeshSignal(RyJsonDocument::fromJson(text).object());
}

// The private half is thrown away. The receiver can work out its answer to such a key, but nobody
// can finish the handshake, which is what a forged open looks like.
RyString machineAnyEphemeral()
{
    MeshV2KeyPair pair;
    EXPECT_TRUE(MeshV2Crypto::generateX25519KeyPair(pair));
    return pair.publicKey;
}

// The version is written as a bare JSON number. The default 1 goes with the rig's identities;
// another value than the receiver has listed is refused as a mismatch.
RyString machineOpenExtra(const RyString& ephemeral, int keyVersion = 1)
{
    return R"(,"ephemeralPubKey": ")" + ephemeral + R"(","keyVersion": )" + RyString::number(keyVersion);
}

// Hands out the ids in turn and starts over at the end, so a single id is returned for every
// request. The position sits behind a shared pointer so that copies of the source go on from the
// same place. The list must not be empty, as its size is the divisor.
MeshSessionMachine::SessionIdSource machineFixedIds(std::vector<RyString> ids)
{
    auto next = std::make_shared<std::size_t>(0);
    return [ids, next](RyString*) { return ids[(*next)++ % ids.size()]; };
}

const RyString kMachineReadyExtra = R"(,"keyVersion": 1)";
// When two handshakes cross, the smaller id wins. Fixing one low and one high id makes the winner
// known in advance, where random ids would decide it differently from run to run.
const RyString kMachineLowId = "00000000000000000000000000000001";
const RyString kMachineHighId = "ffffffffffffffffffffffffffffffff";

}  // namespace

TEST(MeshSessionMachineTest, CrossingOpensEndOnTheSmallerId)
{
    MeshSessionRig rig;
    rig.a->sessionMachine().TEST_setSessionIdSource(machineFixedIds({kMachineLowId}));
    rig.b->sessionMachine().TEST_setSessionIdSource(machineFixedIds({kMachineHighId}));
    // Queued on B before any session exists. It has to move into B's own pending session and from
    // there into the one that A's smaller id puts in its place.
    queuePendingPacket(rig.b->sessionTable().findMeshPeer("agent-a").pendingPackets, RyByteArray(RyString("p1")));
    // Both sides open before the bus moves, so neither has seen the other's open when it sends its
    // own.
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
    rig.b->sessionMachine().openMeshSession(rig.entryOfA(), false);
    rig.bus.pump();

    ASSERT_NE(rig.sessionOnA(), nullptr);
    ASSERT_NE(rig.sessionOnB(), nullptr);
    EXPECT_EQ(rig.sessionOnA()->sessionId, kMachineLowId);
    EXPECT_EQ(rig.sessionOnB()->sessionId, kMachineLowId);
    EXPECT_TRUE(rig.sessionOnA()->established && rig.sessionOnB()->established);
    EXPECT_TRUE(rig.sessionOnA()->isInitiator);
    ASSERT_EQ(rig.sessionOnB()->pendingPackets.size(), 1u);
    EXPECT_EQ(rig.sessionOnB()->pendingPackets.front(), RyByteArray(RyString("p1")));
    // A ignored the open for the larger id: it never answered it.
    EXPECT_EQ(rig.bus.deliveredFrom(0, "session-ack").size(), 0u);
    // One event for the one session that was established; the open B gave up must not have raised
    // another.
    EXPECT_EQ(rig.eventsB.peers, std::vector<RyString>{"agent-a"});
    rig.expectInvariants();
}

TEST(MeshSessionMachineTest, EdgeCases)
{
    {
        SCOPED_TRACE("a reopen with the same id is answered with a new ephemeral");
        MeshSessionRig rig;
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        rig.bus.collect();
        ASSERT_EQ(rig.bus.queue.size(), 1u);
        // Puts a copy of the open behind the original, as a transport that delivers a message
        // twice would.
        rig.bus.queue.push_back(rig.bus.queue.front());
        // Holding keeps B's answers on the queue, where both can be compared.
        rig.bus.holding = true;
        ASSERT_TRUE(rig.bus.deliverOne());
        ASSERT_TRUE(rig.bus.deliverOne());
        rig.bus.collect();
        ASSERT_EQ(rig.bus.queue.size(), 2u);
        EXPECT_EQ(rig.bus.queue[0].action(), RyString("session-ack"));
        EXPECT_NE(rig.bus.queue[0].json().at("ephemeralPubKey").toString(),
                  rig.bus.queue[1].json().at("ephemeralPubKey").toString());
        // The second answer replaced the state of the first instead of adding a session beside it.
        EXPECT_EQ(rig.b->sessionTable().meshSessions().size(), 1u);
        rig.expectInvariants();
    }
    {
        SCOPED_TRACE("a close naming an older id leaves the session");
        MeshSessionRig rig;
        rig.establish();
        const RyByteArray key = rig.sessionOnA()->sendKey;
        // The id belongs to no session A knows, so the close is handled without effect. Even its
        // error text must not reach the log, or stale closes could fill it.
        EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-close", "agent-b", "agent-a", "0123",
                                                       R"(,"error": "decrypt-failed")")));
        ASSERT_NE(rig.sessionOnA(), nullptr);
        EXPECT_EQ(rig.sessionOnA()->sendKey, key);
        EXPECT_TRUE(rig.contextA.lines.empty());
    }
    {
        SCOPED_TRACE("ready without keys is ignored; ready for a confirming initiator establishes it");
        MeshSessionRig rig;
        // Drops the real ready on the bus, so that the injected ones are the only ones A sees and
        // their timing is up to the test.
        rig.bus.filter = [](FakeSignalBus::Message& m) { return m.action() != RyString("session-ready"); };
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        const RyString id = rig.sessionOnA()->sessionId;
        // This ready comes before the ack, when A has no keys yet. Accepting it would mark a
        // session as established that cannot seal a frame.
        EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-ready", "agent-b", "agent-a", id, kMachineReadyExtra)));
        EXPECT_FALSE(rig.sessionOnA()->keysReady);
        EXPECT_TRUE(rig.eventsA.peers.empty());
        // Open, ack and finalize get through and the ready is dropped, which leaves A with keys
        // but without B's confirmation.
        rig.bus.pump();
        ASSERT_TRUE(rig.sessionOnA()->keysReady);
        EXPECT_FALSE(rig.sessionOnA()->established);
        EXPECT_TRUE(rig.eventsA.peers.empty());
        // The very message that was ignored above now completes the session, as the keys are
        // there.
        EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-ready", "agent-b", "agent-a", id, kMachineReadyExtra)));
        EXPECT_TRUE(rig.sessionOnA()->established);
        EXPECT_FALSE(rig.sessionOnA()->handshakePending);
        EXPECT_EQ(rig.eventsA.peers, std::vector<RyString>{"agent-b"});
    }
    {
        SCOPED_TRACE("a foreign target returns true, a missing session id false");
        MeshSessionRig rig;
        // The message is well formed but meant for another agent, so it counts as handled and
        // draws no answer.
        EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-z", kMachineLowId,
                                                       machineOpenExtra(machineAnyEphemeral()))));
        EXPECT_FALSE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-a", "",
                                                        machineOpenExtra(machineAnyEphemeral()))));
        rig.bus.collect();
        EXPECT_TRUE(rig.bus.queue.empty());
        EXPECT_TRUE(rig.a->sessionTable().meshSessions().empty());
    }
    {
        SCOPED_TRACE("a key version mismatch draws its close and nothing else");
        MeshSessionRig rig;
        // B gets a listing of A with key version 2 while A goes on announcing its real version 1,
        // as happens when the two sides have device lists of different age.
        MeshRigIdentity seen = rig.idA;
        seen.keyVersion = 2;
        MeshSessionRig::list(*rig.b, rig.idB, seen.device("10.0.0.1"));
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        rig.bus.pump();
        const auto closes = rig.bus.deliveredFrom(1, "session-close");
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error(), RyString("peer-key-version-mismatch"));
        // The open and the close are the whole exchange: A must not answer the close or try again
        // by itself.
        EXPECT_EQ(rig.bus.delivered.size(), 2u);
        EXPECT_TRUE(rig.b->sessionTable().meshSessions().empty());
        EXPECT_TRUE(rig.contextB.lines.empty());
    }
    {
        SCOPED_TRACE("verification off: unverified peers are accepted, peers without metadata are not");
        MeshSessionRig rig;
        rig.contextB.requireVerified = false;
        RyJsonObject unverified = rig.idA.device("10.0.0.1");
        RyJsonObject block = unverified.at("meshV2").toObject();
        block.insert("e2eeVerifiedAt", RyJsonValue(""));
        unverified.insert("meshV2", RyJsonValue(block));
        MeshSessionRig::list(*rig.b, rig.idB, unverified);
        rig.establish();
        ASSERT_NE(rig.sessionOnB(), nullptr);
        EXPECT_TRUE(rig.sessionOnB()->established);
        // Exactly one line, written when B first accepts a peer under the relaxed setting; the
        // size check at the end of this block shows that it is not repeated.
        EXPECT_EQ(rig.contextB.lines, std::vector<RyString>{"WARNING: Mesh V2 accepts peers without operator "
                                                            "verification (mesh_v2/require_verified_peers is false)"});

        RyJsonObject bare;
        bare.insert("id", RyJsonValue("agent-a"));
        bare.insert("reservedIp", RyJsonValue("10.0.0.1"));
        // Replaces the listing with one that has no mesh metadata at all. Without it there is no
        // key to check the peer against, so the relaxed setting does not help.
        MeshSessionRig::list(*rig.b, rig.idB, bare);
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
        rig.bus.pump();
        const auto closes = rig.bus.deliveredFrom(1, "session-close");
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error(), RyString("peer-identity-unavailable"));
        // Refusing the rekey does not cost B the session it already had.
        EXPECT_TRUE(rig.sessionOnB()->established);
        EXPECT_EQ(rig.contextB.lines.size(), 1u);
    }
    {
        SCOPED_TRACE("a pending open is stale after more than 4 s, whatever the wall clock does");
        MeshSessionRig rig;
        // Nothing gets through, so A's open stays pending and only its age can change what the
        // next call does.
        rig.bus.filter = [](FakeSignalBus::Message&) { return false; };
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        const RyString first = rig.sessionOnA()->sessionId;
        // Sets the wall clock back an hour. If the age were taken from it, the open would seem to
        // lie in the future and would not become stale.
        rig.contextA.wall -= 3600;
        // At exactly 4 s the open is still fresh and the second call leaves it alone; one second
        // later the limit is passed and the third call starts over under a new id.
        rig.bus.advance(4);
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        EXPECT_EQ(rig.sessionOnA()->sessionId, first);
        rig.bus.advance(1);
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        EXPECT_NE(rig.sessionOnA()->sessionId, first);
        EXPECT_TRUE(rig.sessionOnA()->handshakePending);
        rig.bus.pump();
        EXPECT_EQ(rig.bus.delivered.size(), 0u);
        rig.expectInvariants();
    }
}

TEST(MeshSessionMachineTest, OneSidedRestartIsAnsweredInTheShadow)
{
    // Runs the same restart twice: with the shadow responder the peers find a common session
    // again, without it A turns B away.
    for (const bool mend : {true, false}) {
        SCOPED_TRACE(mend ? "shadow responder" : "refusal without it");
        MeshSessionRig rig;
        rig.a->sessionMachine().TEST_setShadowResponder(mend);
        rig.establish();
        const RyString oldId = rig.sessionOnA()->sessionId;
        const RyByteArray oldSend = rig.sessionOnA()->sendKey;
        // B loses its session while A still believes in the old one. The delivered list is cleared
        // after it so that the message count below covers only the new handshake.
        rig.restartB();
        rig.bus.delivered.clear();

        rig.b->sessionMachine().openMeshSession(rig.entryOfA(), false);
        // Delivers B's open alone. An open proves nothing about its sender yet, so A may prepare
        // an answer but must not let go of the running keys.
        ASSERT_TRUE(rig.bus.deliverOne());
        // A still carries traffic on the keys it had.
        ASSERT_NE(rig.sessionOnA(), nullptr);
        EXPECT_EQ(rig.sessionOnA()->sessionId, oldId);
        EXPECT_EQ(rig.sessionOnA()->sendKey, oldSend);
        EXPECT_TRUE(rig.sessionOnA()->established);
        rig.bus.pump();
        rig.expectInvariants();
        if (mend) {
            ASSERT_NE(rig.sessionOnB(), nullptr);
            const RyString newId = rig.sessionOnB()->sessionId;
            EXPECT_NE(newId, oldId);
            EXPECT_EQ(rig.sessionOnA()->sessionId, newId);
            EXPECT_TRUE(rig.sessionOnA()->established && rig.sessionOnB()->established);
            EXPECT_EQ(rig.sessionOnA()->sendKey, rig.sessionOnB()->receiveKey);
            EXPECT_EQ(rig.sessionOnA()->receiveKey, rig.sessionOnB()->sendKey);
            // A answered B's open, so it is the responder of the new session whatever role it had
            // in the old one.
            EXPECT_FALSE(rig.sessionOnA()->isInitiator);
            // One round trip: open, ack, finalize, ready.
            EXPECT_EQ(rig.bus.delivered.size(), 4u);
            // The shadow has moved into the running session's place and the old session has become
            // the retired one, so frames still on their way under the old keys can be opened.
            EXPECT_EQ(rig.sessionOnA()->rekey, nullptr);
            ASSERT_NE(rig.sessionOnA()->retired, nullptr);
            EXPECT_EQ(rig.sessionOnA()->retired->sessionId, oldId);
        } else {
            // A refuses with a close, B drops its pending session on receiving it, and A is left
            // with the old one.
            const auto closes = rig.bus.deliveredFrom(0, "session-close");
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].error(), RyString("session-already-established"));
            EXPECT_EQ(rig.sessionOnB(), nullptr);
            EXPECT_EQ(rig.sessionOnA()->sessionId, oldId);
        }
    }
}

TEST(MeshSessionMachineTest, ForgedMessagesLeaveTheEstablishedSession)
{
    MeshSessionRig rig;
    rig.establish();
    const RyString id = rig.sessionOnA()->sessionId;
    const RyByteArray send = rig.sessionOnA()->sendKey;
    const RyByteArray receive = rig.sessionOnA()->receiveKey;
    // The ASSERT in here leaves only the lambda, not the test; it keeps the lines after it from
    // reading through a null session.
    auto untouched = [&] {
        ASSERT_NE(rig.sessionOnA(), nullptr);
        EXPECT_EQ(rig.sessionOnA()->sessionId, id);
        EXPECT_EQ(rig.sessionOnA()->sendKey, send);
        EXPECT_EQ(rig.sessionOnA()->receiveKey, receive);
        EXPECT_TRUE(rig.sessionOnA()->established);
        rig.expectInvariants();
    };
    // Drops whatever A sends, so B cannot answer and any change on A comes from the injected
    // messages alone.
    rig.bus.filter = [](FakeSignalBus::Message&) { return false; };

    // An open that is never finalized only builds a shadow.
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-a", kMachineHighId,
                                                   machineOpenExtra(machineAnyEphemeral()))));
    untouched();
    // The forged open got as far as a shadow and no further: without a finalize it cannot replace
    // the running session.
    ASSERT_NE(rig.sessionOnA()->rekey, nullptr);
    EXPECT_EQ(rig.sessionOnA()->rekey->sessionId, kMachineHighId);
    // A replayed open of the running session changes nothing at all.
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-a", id,
                                                   machineOpenExtra(machineAnyEphemeral()))));
    untouched();
    // A close with a wrong id changes nothing.
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-close", "agent-b", "agent-a", "feed",
                                                   R"(,"error": "forged")")));
    untouched();
    EXPECT_TRUE(rig.contextA.lines.empty());
    // The forged shadow is replaced by the next due rekey once it is stale.
    rig.bus.advance(5);
    // After 5 s the shadow is older than the 4 s limit, so a forged open can delay a real rekey
    // only for that long.
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    untouched();
    ASSERT_NE(rig.sessionOnA()->rekey, nullptr);
    EXPECT_TRUE(rig.sessionOnA()->rekey->isInitiator);
    EXPECT_NE(rig.sessionOnA()->rekey->sessionId, kMachineHighId);
    // The id index has to forget the replaced shadow too, or a frame naming the forged id would
    // still lead to this peer.
    EXPECT_EQ(rig.a->sessionTable().peerForSession(kMachineHighId), RyString());

    // An open that fails the responder steps leaves that rekey in place.
    const RyString ownShadow = rig.sessionOnA()->rekey->sessionId;
    const RyString zeros(RyByteArray(std::string(32, '\0').data(), 32).toBase64());
    // This id is the smallest possible, so it would win a crossing against A's own rekey. A's
    // shadow survives only if the responder steps are tried before anything is given up for the
    // new open.
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-a",
                                                   "00000000000000000000000000000000", machineOpenExtra(zeros))));
    untouched();
    ASSERT_NE(rig.sessionOnA()->rekey, nullptr);
    EXPECT_EQ(rig.sessionOnA()->rekey->sessionId, ownShadow);
}

TEST(MeshSessionMachineTest, OpensPerPeerAreLimitedPerSecond)
{
    MeshSessionRig rig;
    // Keeps the acks on the queue, where their number shows how many opens were answered.
    rig.bus.holding = true;
    for (int i = 0; i < 10; ++i) {
        // The ids differ in their last digit, so each open asks for a session of its own and none
        // is merely a repeat.
        const RyString id = RyString("1000000000000000000000000000000") + RyString::number(i);
        EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-a", id,
                                                       machineOpenExtra(machineAnyEphemeral()))));
    }
    rig.bus.collect();
    // Of ten opens within the same second four are answered and six are dropped and counted. The
    // dropped ones still return true, as they were handled.
    EXPECT_EQ(rig.bus.queue.size(), 4u);
    EXPECT_EQ(rig.a->sessionMachine().droppedOpens(), 6u);
    // One second later the peer may open again, and the fifth ack appears.
    rig.bus.advance(1);
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-open", "agent-b", "agent-a", kMachineHighId,
                                                   machineOpenExtra(machineAnyEphemeral()))));
    rig.bus.collect();
    EXPECT_EQ(rig.bus.queue.size(), 5u);
    rig.expectInvariants();
}

TEST(MeshSessionMachineTest, RekeyIsMakeBeforeBreak)
{
    MeshSessionRig rig;
    rig.establish();
    // These pointers are read again after the promotion, so the new keys must be moved into the
    // same session object; replacing the table entry would leave them dangling.
    MeshSession* a = rig.sessionOnA();
    MeshSession* b = rig.sessionOnB();
    const RyString oldId = a->sessionId;
    const RyByteArray oldSend = a->sendKey;
    const RyByteArray oldReceive = a->receiveKey;
    // Sets the counter to the packet limit, which makes the rekey due without sending that many
    // packets or waiting for the interval.
    a->sendCounter = kMeshDefaultRekeyPacketLimit;
    ASSERT_TRUE(isMeshRekeyDue(a->established, a->handshakePending, a->sendCounter, a->establishedSteady,
                               rig.contextA.steady, kMeshDefaultRekeyIntervalSeconds, kMeshDefaultRekeyPacketLimit));
    rig.bus.holding = true;
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    rig.bus.collect();
    ASSERT_EQ(rig.bus.queue.size(), 1u);
    EXPECT_EQ(rig.bus.queue.front().action(), RyString("session-rekey"));

    // The deliveries during which A must keep sending on its old keys. B holds both key sets after
    // its promotion, so nothing is lost while the ready is on its way.
    const char* steps[] = {"rekey to B", "ack to A", "finalize to B"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(rig.bus.deliverOne());
        EXPECT_EQ(a->sessionId, oldId);
        EXPECT_EQ(a->sendKey, oldSend);
        EXPECT_TRUE(a->established);
        rig.expectInvariants();
    }
    // B promoted at the finalize; A promotes on the ready.
    EXPECT_NE(b->sessionId, oldId);
    ASSERT_TRUE(rig.bus.deliverOne());
    EXPECT_EQ(a->sessionId, b->sessionId);
    EXPECT_NE(a->sendKey, oldSend);
    EXPECT_EQ(a->sendKey, b->receiveKey);
    // New keys start with a new counter and an empty replay window. Carrying the old window over
    // would make A refuse B's first frames, which count from 1 again.
    EXPECT_EQ(a->sendCounter, 1u);
    EXPECT_EQ(a->replayHighest, 0u);
    EXPECT_EQ(a->rekey, nullptr);
    // One event for the first session and one for the promotion, so whoever listens learns of new
    // keys as well.
    EXPECT_EQ(rig.eventsA.peers.size(), 2u);
    rig.expectInvariants();

    // The old receive key answers through the grace and is gone after it.
    for (int second = 0; second <= 10; ++second) {
        const MeshRetiredKeys* retired = rig.a->sessionMachine().retiredKeys("agent-b", oldId);
        ASSERT_NE(retired, nullptr) << second;
        EXPECT_EQ(retired->receiveKey, oldReceive);
        rig.expectInvariants();
        if (second < 10)
            rig.bus.advance(1);
    }
    rig.bus.advance(1);
    EXPECT_EQ(rig.a->sessionMachine().retiredKeys("agent-b", oldId), nullptr);
    // The old id must leave the index together with its keys, or it would lead to a peer that can
    // no longer open the frame.
    EXPECT_EQ(rig.a->sessionTable().peerForSession(oldId), RyString());
    rig.expectInvariants();
}

TEST(MeshSessionMachineTest, ALostRekeyAckIsReplacedOnceStale)
{
    MeshSessionRig rig;
    rig.establish();
    MeshSession* a = rig.sessionOnA();
    const RyString id = a->sessionId;
    const RyByteArray send = a->sendKey;
    // The rekey reaches B but the answer is lost, so A's shadow waits without keys.
    rig.bus.filter = [](FakeSignalBus::Message& m) { return m.action() != RyString("session-ack"); };
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    rig.bus.pump();
    ASSERT_NE(a->rekey, nullptr);
    const RyString shadowId = a->rekey->sessionId;
    rig.bus.advance(4);
    // Asking again at 4 s must not restart the handshake, or repeated calls would discard an
    // attempt whose ack is merely slow.
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    EXPECT_EQ(a->rekey->sessionId, shadowId);
    rig.bus.advance(1);
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    EXPECT_NE(a->rekey->sessionId, shadowId);
    EXPECT_EQ(a->sessionId, id);
    EXPECT_EQ(a->sendKey, send);
    // With the filter gone, the replacement rekey still on the queue runs through to the ready. B
    // had a shadow from the first attempt and has to let the new one take over.
    rig.bus.filter = nullptr;
    rig.bus.pump();
    EXPECT_NE(a->sessionId, id);
    EXPECT_EQ(a->sessionId, rig.sessionOnB()->sessionId);
    rig.expectInvariants();
}

TEST(MeshSessionMachineTest, ClosesDropOnlyWhatTheyName)
{
    MeshSessionRig rig;
    rig.establish();
    MeshSession* a = rig.sessionOnA();
    const RyString id = a->sessionId;
    // The rekeys stay undelivered, so B takes no part and A's state changes only through the
    // injected closes.
    rig.bus.holding = true;
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    ASSERT_NE(a->rekey, nullptr);
    const RyString shadowId = a->rekey->sessionId;

    // The id names the shadow, so only the rekey is abandoned and the running session goes on.
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-close", "agent-b", "agent-a", shadowId)));
    EXPECT_EQ(a->rekey, nullptr);
    EXPECT_EQ(a->sessionId, id);
    rig.expectInvariants();

    rig.bus.advance(5);
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    ASSERT_NE(a->rekey, nullptr);
    const RyString next = a->rekey->sessionId;
    // The id now names the running session while a rekey is under way. The session goes, but the
    // handshake already started is kept, which saves the peers from beginning again.
    EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-close", "agent-b", "agent-a", id,
                                                   R"(,"error": "peer-static-key-mismatch")")));
    // The shadow under way became the pending session.
    a = rig.sessionOnA();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sessionId, next);
    EXPECT_TRUE(a->handshakePending && a->isInitiator);
    EXPECT_FALSE(a->established);
    // The line comes from this close, which carries an error text; the earlier close of the shadow
    // had none and left no line.
    EXPECT_EQ(rig.contextA.lines,
              std::vector<RyString>{"Mesh V2 session closed by peer agent-b: peer-static-key-mismatch"});
    rig.expectInvariants();
}

TEST(MeshSessionMachineTest, CloseLinesAreLimitedAndSanitised)
{
    MeshSessionRig rig;
    const RyString error = RyString("line one\nline two ") + RyString(std::string(300, 'x'));
    for (int i = 0; i < 100; ++i) {
        // The close before removed the session, so each pass needs a new one: a close counts only
        // if it names the current id.
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        ASSERT_NE(rig.sessionOnA(), nullptr);
        // Inside the raw string the backslash and the n stay two characters, and the JSON parser
        // turns them into a real line break. Written to the log as it is, it would let a peer make
        // up lines of its own.
        EXPECT_TRUE(injectSignal(*rig.a, machineSignal("session-close", "agent-b", "agent-a",
                                                       rig.sessionOnA()->sessionId,
                                                       R"(,"error": "line one\nline two )" + std::string(300, 'x')
                                                           + "\"")));
        EXPECT_EQ(rig.sessionOnA(), nullptr);
        // The clock moves once, after the 50th close, which splits the 100 closes over two seconds
        // with one log line allowed in each.
        if (i == 49)
            rig.bus.advance(1);
    }
    ASSERT_EQ(rig.contextA.lines.size(), 2u);
    for (const RyString& line : rig.contextA.lines) {
        EXPECT_EQ(line.toStdString().find('\n'), std::string::npos);
        EXPECT_EQ(line.toStdString().rfind("Mesh V2 session closed by peer agent-b: line one line two x", 0), 0u);
        // The error text is longer than a line may carry, so it is cut and the cut is marked.
        EXPECT_EQ(line.toStdString().substr(line.size() - 3), "...");
    }
    // Suppressed closes are counted, not lost without trace: 100 closes less the 2 written lines.
    EXPECT_EQ(rig.a->logLimiter().suppressedCount(), 98u);
}

TEST(MeshSessionMachineTest, AnAuthenticFrameConfirmsTheShadow)
{
    MeshSessionRig rig;
    rig.establish();
    MeshSession* a = rig.sessionOnA();
    const RyString oldId = a->sessionId;
    // The ready is lost although B has already promoted its side. A holds the new keys in its
    // shadow but has no word that B uses them.
    rig.bus.filter = [](FakeSignalBus::Message& m) { return m.action() != RyString("session-ready"); };
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    rig.bus.pump();
    ASSERT_NE(a->rekey, nullptr);
    ASSERT_TRUE(a->rekey->keysReady);
    const RyString shadowId = a->rekey->sessionId;
    // A frame under the old id says nothing about the new keys, so the shadow has to stay where it
    // is.
    rig.a->sessionMachine().authenticFrameReceived("agent-b", oldId);
    EXPECT_EQ(a->sessionId, oldId);
    // A frame that opened under the shadow's keys proves that B has them, which is as good as the
    // lost ready, and A promotes.
    rig.a->sessionMachine().authenticFrameReceived("agent-b", shadowId);
    EXPECT_EQ(a->sessionId, shadowId);
    EXPECT_EQ(a->sendKey, rig.sessionOnB()->receiveKey);
    EXPECT_EQ(rig.eventsA.peers.size(), 2u);
    rig.expectInvariants();
}

namespace {

// Records what goes to the offline transport.
class OfflineMeshContext : public FakeMeshContext {
public:
    bool isOfflineMeshActive() const override { return offlineActive; }
    // Reports an address for agent-b alone, and only once direct is set. On false the caller's
    // host and port are left as they were.
    bool offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const override
    {
        if (!direct || peer != RyString("agent-b"))
            return false;
        host = "192.168.7.2";
        port = 4500;
        return true;
    }
    // Records the attempt even when it then reports failure, with a suffix that tells flooded
    // messages from direct ones. The false result is what makes the session machine see the
    // message as not carried.
    bool sendMeshSignalOffline(const MeshV2SignalMessage& message, bool flood) override
    {
        offline.push_back(meshV2SignalActionName(message.action) + (flood ? " flood" : " direct"));
        return offlineActive;
    }
    bool offlineActive = false;
    bool direct = false;
    std::vector<RyString> offline;
};

}  // namespace

TEST(MeshSessionMachineTest, SignallingFallsBackToTheOfflineTransport)
{
    OfflineMeshContext context;
    context.clientId = "agent-a";
    MeshPlane plane(context);
    const MeshRigIdentity own = MeshRigIdentity::fixed("agent-a", 1);
    own.adoptInto(plane.meshIdentity());
    MeshSessionRig::list(plane, own, MeshRigIdentity::fixed("agent-b", 129).device("10.0.0.2"));
    // Valid only because agent-b was listed just before; without the listing, find would have
    // nothing to point to.
    const MeshPeerEntry& peer = *plane.peerDirectory().find("agent-b");
    MeshSessionMachine& machine = plane.sessionMachine();

    // Nothing carries it: the open is dropped with its line.
    machine.openMeshSession(peer, false);
    // A session whose open could not be sent must not stay pending, as it would block the next
    // attempt until it became stale.
    EXPECT_EQ(plane.sessionTable().find("agent-b"), nullptr);
    EXPECT_EQ(context.lines, std::vector<RyString>{"Mesh V2 could not send session open to peer agent-b"});

    context.offlineActive = true;
    // Works at once, without advancing any clock, because the failed attempt left nothing behind.
    machine.openMeshSession(peer, false);
    ASSERT_NE(plane.sessionTable().find("agent-b"), nullptr);
    const RyString id = plane.sessionTable().find("agent-b")->sessionId;
    machine.sendSessionClose("agent-b", id, "peer-not-verified");
    // The open is flooded because no address for the peer is known yet; the close goes out
    // unflooded.
    EXPECT_EQ(context.offline, (std::vector<RyString>{"session-open flood", "session-close direct"}));

    // A direct peer's session is an offline one: even with the control
    // channel up its signalling stays on the local network, unflooded.
    context.offline.clear();
    context.direct = true;
    context.controlUp = true;
    // The open sent a moment ago is still fresh, and with it in place the next call would not
    // start a new one.
    plane.sessionTable().clearMeshSessions();
    machine.openMeshSession(peer, false);
    const MeshSession* session = plane.sessionTable().find("agent-b");
    ASSERT_NE(session, nullptr);
    // The endpoint is stored with the session when it is opened, so it is already known before the
    // peer has answered.
    EXPECT_TRUE(session->offlineTransport);
    EXPECT_TRUE(session->offlineEndpointKnown);
    EXPECT_EQ(session->offlineHost, RyString("192.168.7.2"));
    EXPECT_EQ(session->offlinePort, 4500);
    EXPECT_EQ(context.offline, std::vector<RyString>{"session-open direct"});
    // The control channel was up and would have taken the message, so an empty list shows that the
    // direct peer was given preference over it.
    EXPECT_TRUE(context.sentTexts.empty());
}

TEST(MeshSessionMachineTest, CrossingRekeysEndOnTheSmallerShadow)
{
    MeshSessionRig rig;
    rig.establish();
    const RyString oldId = rig.sessionOnA()->sessionId;
    // Set after the first session is established, so the fixed ids go to the rekeys and the old
    // session keeps an id of its own.
    rig.a->sessionMachine().TEST_setSessionIdSource(machineFixedIds({kMachineLowId}));
    rig.b->sessionMachine().TEST_setSessionIdSource(machineFixedIds({kMachineHighId}));
    // Both shadows exist before the bus delivers anything. The rule for crossing opens then
    // applies to them: B gives up its high id and answers A's rekey.
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), true);
    rig.b->sessionMachine().openMeshSession(rig.entryOfA(), true);
    rig.bus.pump();
    ASSERT_NE(rig.sessionOnA(), nullptr);
    ASSERT_NE(rig.sessionOnB(), nullptr);
    EXPECT_EQ(rig.sessionOnA()->sessionId, kMachineLowId);
    EXPECT_EQ(rig.sessionOnB()->sessionId, kMachineLowId);
    EXPECT_EQ(rig.sessionOnA()->rekey, nullptr);
    EXPECT_EQ(rig.sessionOnB()->rekey, nullptr);
    EXPECT_EQ(rig.sessionOnA()->sendKey, rig.sessionOnB()->receiveKey);
    // Both sides retired the session they shared before, not the shadow that B gave up on the way.
    EXPECT_EQ(rig.sessionOnA()->retired->sessionId, oldId);
    EXPECT_EQ(rig.sessionOnB()->retired->sessionId, oldId);
    // The crossing is settled without a close from either side; a close here could have torn down
    // the handshake that won.
    EXPECT_TRUE(rig.bus.deliveredFrom(0, "session-close").empty());
    EXPECT_TRUE(rig.bus.deliveredFrom(1, "session-close").empty());
    rig.expectInvariants();
}
