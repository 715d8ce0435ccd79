/*
 * Drives two mesh planes, A as the initiator and B as the responder, over a fake signal bus and
 * checks what a handshake leaves behind. Success must give both sides crossed session keys and
 * wiped handshake data; failure must give one close message with a fixed reason and no session on
 * either side. A bus filter can rewrite or replace messages in flight, and one test calls the
 * establishing step directly on a hand-built state.
 */
#include "client/agent/mesh/MeshHandshake.h"

#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/NoiseHandshakeState.h"
#include "core/platform/fake/crypto/FaultyPeerCryptoProvider.h"
#include "mesh/wire/MeshV2SignalMessage.h"
#include "support/mesh/MeshSessionRig.h"

#include <gtest/gtest.h>

namespace {

// The provider is set through a static call, so while this object lives it serves both planes and
// the helpers below. The destructor sets null rather than the earlier provider, so use one at a
// time, and the provider must outlive it.
class ScopedHandshakeCrypto {
public:
    explicit ScopedHandshakeCrypto(ry::plat::PeerCryptoProvider* provider) { MeshV2Crypto::TEST_setProvider(provider); }
    ~ScopedHandshakeCrypto() { MeshV2Crypto::TEST_setProvider(nullptr); }
    ScopedHandshakeCrypto(const ScopedHandshakeCrypto&) = delete;
    ScopedHandshakeCrypto& operator=(const ScopedHandshakeCrypto&) = delete;
};

// Rewrites one text field of a message.
void handshakeRewriteField(FakeSignalBus::Message& message, const char* key, const RyString& value)
{
    // The insert changes only this local object, so the message text has to be written again from
    // it.
    RyJsonObject json = message.json();
    json.insert(key, RyJsonValue(value));
    message.text = RyJsonDocument(json).toJson(0);
}

// The same seed gives the same pair on each call. The one-byte payload case relies on this to hold
// B's ephemeral private key inside a filter.
MeshV2KeyPair handshakeFixedPair(int seed)
{
    MeshV2KeyPair pair;
    pair.privateKey = meshRigKeyText(seed);
    EXPECT_TRUE(MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, pair.privateKey, pair.publicKey));
    return pair;
}

// A failed agreement is only recorded by the EXPECT; the caller still gets whatever is in the
// buffer.
RyByteArray handshakeAgreement(const RyString& ownPrivate, const RyString& peerPublic)
{
    RyByteArray shared;
    EXPECT_TRUE(MeshV2Crypto::x25519(ownPrivate, peerPublic, shared));
    return shared;
}

}  // namespace

TEST(MeshHandshakeTest, FullHandshakeAgreesOnCrossedKeys)
{
    MeshSessionRig rig;
    rig.establish();
    const auto acks = rig.bus.deliveredFrom(1, "session-ack");
    ASSERT_EQ(acks.size(), 1u);
    // The static key is encrypted as its 44-character base64 text. With the 16-byte tag that makes
    // 60 bytes, or 80 base64 characters.
    EXPECT_EQ(acks[0].json().at("staticKeyCiphertext").toString().size(), 80u);
    // The regular payload is empty, so only the 16-byte tag is sent, which is 24 base64
    // characters.
    EXPECT_EQ(acks[0].json().at("payloadCiphertext").toString().size(), 24u);
    EXPECT_EQ(rig.bus.deliveredFrom(0, "session-finalize").size(), 1u);
    EXPECT_EQ(rig.bus.deliveredFrom(1, "session-ready").size(), 1u);

    MeshSession* a = rig.sessionOnA();
    MeshSession* b = rig.sessionOnB();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->sessionId, b->sessionId);
    EXPECT_TRUE(a->isInitiator);
    EXPECT_FALSE(b->isInitiator);
    for (MeshSession* s : {a, b}) {
        EXPECT_TRUE(s->keysReady && s->established);
        EXPECT_FALSE(s->handshakePending);
        EXPECT_EQ(s->sendCounter, 1u);
        EXPECT_EQ(s->replayHighest, 0u);
        EXPECT_EQ(s->replayBitmap, 0u);
        EXPECT_EQ(s->sendKey.size(), 32u);
        // Nothing of the handshake survives establishment.
        EXPECT_TRUE(s->localEphemeralPrivateKey.isEmpty());
        EXPECT_TRUE(s->localEphemeralPublicKey.isEmpty());
        EXPECT_FALSE(s->handshakeState.isInitialized());
        EXPECT_TRUE(s->handshakeState.cipherKey.isEmpty());
    }
    // Each direction has its own key. The inequality below matters because one key used both ways
    // would also pass these two checks.
    EXPECT_EQ(a->sendKey, b->receiveKey);
    EXPECT_EQ(a->receiveKey, b->sendKey);
    EXPECT_NE(a->sendKey, a->receiveKey);
    EXPECT_EQ(rig.eventsA.peers, std::vector<RyString>{"agent-b"});
    EXPECT_EQ(rig.eventsB.peers, std::vector<RyString>{"agent-a"});
    // A successful handshake logs nothing on either side.
    EXPECT_TRUE(rig.contextA.lines.empty());
    EXPECT_TRUE(rig.contextB.lines.empty());
    rig.expectInvariants();
}

TEST(MeshHandshakeTest, EstablishSplitsAndWipes)
{
    FakeMeshContext context;
    context.steady = 42;
    MeshIdentity identity;
    MeshHandshake handshake(context, identity);
    MeshSession session;
    session.localEphemeralPrivateKey = "secret";
    session.localEphemeralPublicKey = "public";
    // Leftovers of an earlier use: establishing must set the counter back from 77 to 1 and the
    // replay mark from 5 to 0.
    session.sendCounter = 77;
    session.replayHighest = 5;
    // With a known offline endpoint, establishing also gossips host and port, joined by a colon.
    session.offlineTransport = true;
    session.offlineEndpointKnown = true;
    session.offlineHost = "192.168.1.9";
    session.offlinePort = 4242;
    NoiseHandshakeState state;
    ASSERT_TRUE(state.initialize(RyByteArray()));
    ASSERT_TRUE(state.mixKey(RyByteArray(RyString("ikm"))));
    // The session holds its own copy of the state, so both the copy and the state passed in are
    // checked for wiping.
    session.handshakeState = state;
    RyByteArray k1;
    RyByteArray k2;
    // The expected keys have to be taken before the call below, which wipes the state. The split
    // is made with true and the establishing with false, so the session must send with k2 and
    // receive with k1.
    ASSERT_TRUE(state.split(true, k1, k2));

    // Success must clear an old error text, not just leave it alone.
    RyString error = "stale";
    ASSERT_TRUE(handshake.establishMeshSession(session, state, false, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(session.sendKey, k2);
    EXPECT_EQ(session.receiveKey, k1);
    EXPECT_EQ(session.sendCounter, 1u);
    EXPECT_EQ(session.replayHighest, 0u);
    EXPECT_EQ(session.establishedSteady, 42);
    EXPECT_TRUE(session.keysReady);
    EXPECT_TRUE(session.localEphemeralPrivateKey.isEmpty());
    EXPECT_TRUE(session.handshakeState.chainingKey.isEmpty());
    EXPECT_FALSE(state.isInitialized());
    EXPECT_EQ(context.gossips, std::vector<RyString>{"192.168.1.9:4242"});

    // A state that was never initialized is refused before the session is touched, so the keys
    // from the first call stay in place.
    NoiseHandshakeState blank;
    EXPECT_FALSE(handshake.establishMeshSession(session, blank, true, &error));
    EXPECT_EQ(error, RyString("Invalid Noise handshake state"));
    EXPECT_EQ(session.sendKey, k2);
}

TEST(MeshHandshakeTest, FailuresCloseWithTheirReason)
{
    struct Case {
        const char* name;
        // The side that detects the failure (0 = A, the initiator).
        int closer;
        const char* reason;
        // Prefix of the closer's log line; null: no line at all.
        const char* line;
        // Runs on a new rig before A opens the session, so it may replace a plane or install a
        // filter.
        std::function<void(MeshSessionRig&)> arrange;
    };
    const Case cases[] = {
        {"flipped static ciphertext byte", 0, "noise-static-decrypt-failed",
         "Mesh V2 could not decrypt responder static key from peer agent-b: ",
         [](MeshSessionRig& rig) {
             rig.bus.filter = [](FakeSignalBus::Message& m) {
                 if (m.action() == RyString("session-ack")) {
                     RyByteArray bytes;
                     EXPECT_TRUE(decodeHandshakeCiphertext(m.json().at("staticKeyCiphertext").toString(), bytes));
                     // Byte 10 lies in the encrypted key text, ahead of the tag. One changed bit
                     // there is enough to fail authentication.
                     bytes[10] = static_cast<char>(bytes[10] ^ 0x40);
                     handshakeRewriteField(m, "staticKeyCiphertext", handshakeCiphertextText(bytes));
                 }
                 return true;
             };
         }},
        {"another static key", 0, "peer-static-key-mismatch", nullptr,
         [](MeshSessionRig& rig) {
             // This B has the right name but keys from another seed. Its handshake is consistent
             // in itself, so A decrypts the static key and fails only when comparing it with the
             // one it expects.
             MeshRigIdentity other = MeshRigIdentity::fixed("agent-b", 200);
             rig.b = std::make_unique<MeshPlane>(rig.contextB);
             MeshSessionRig::setUp(*rig.b, other, rig.idA, "10.0.0.1", rig.eventsB);
             // The assignment above destroyed the plane the bus was delivering to, so the bus
             // needs the new one before the first message.
             rig.bus.replacePlane(1, *rig.b);
         }},
        {"one-byte payload", 0, "invalid-handshake-payload",
         "Mesh V2 rejected responder handshake payload from peer agent-b",
         [](MeshSessionRig& rig) {
             rig.b->sessionMachine().TEST_setEphemeralSource([](MeshV2KeyPair& pair, RyString*) {
                 pair = handshakeFixedPair(300);
                 return true;
             });
             // Repeats the responder's steps up to the payload with B's real keys. The order must
             // match the protocol, as each step feeds the hash or key of the next; otherwise A
             // would report a decryption failure instead of a bad payload.
             rig.bus.filter = [&rig](FakeSignalBus::Message& m) {
                 if (m.action() != RyString("session-ack"))
                     return true;
                 const MeshV2KeyPair own = handshakeFixedPair(300);
                 // A's session is still pending while the ack is in flight, so its ephemeral key
                 // has not been wiped yet.
                 const RyString peerEphemeral = rig.sessionOnA()->localEphemeralPublicKey;
                 NoiseHandshakeState s;
                 EXPECT_TRUE(s.initialize(meshV2NoisePrologue(m.sessionId(), "agent-a", "agent-b", 1, 1)));
                 EXPECT_TRUE(s.mixHash(trimmedTextBytes(peerEphemeral)));
                 EXPECT_TRUE(s.mixHash(trimmedTextBytes(own.publicKey)));
                 EXPECT_TRUE(s.mixKey(handshakeAgreement(own.privateKey, peerEphemeral)));
                 RyByteArray staticCiphertext;
                 // The result is not sent, but encrypting also mixes the ciphertext into the hash.
                 // B's own ciphertext in the message is identical, because all inputs are the
                 // same.
                 EXPECT_TRUE(s.encryptAndHash(trimmedTextBytes(rig.idB.staticPublic), staticCiphertext));
                 EXPECT_TRUE(s.mixKey(handshakeAgreement(rig.idB.staticPrivate, peerEphemeral)));
                 RyByteArray payload;
                 // This decrypts correctly, so A can only object to the content: one byte where
                 // none is expected.
                 EXPECT_TRUE(s.encryptAndHash(RyByteArray(RyString("x")), payload));
                 handshakeRewriteField(m, "payloadCiphertext", handshakeCiphertextText(payload));
                 return true;
             };
         }},
        {"finalize sent to the initiator", 0, "unexpected-session-finalize", nullptr,
         [](MeshSessionRig& rig) {
             rig.bus.filter = [](FakeSignalBus::Message& m) {
                 if (m.action() == RyString("session-open")) {
                     // The reply takes the place of A's open message and is delivered to A as if
                     // from B, so B never sees an open.
                     FakeSignalBus::Message reply;
                     reply.from = 1;
                     reply.text = RyString(R"({"type": "mesh-v2","action": "session-finalize",)")
                                  + R"("sourceClientId": "agent-b","targetClientId": "agent-a","sessionId": ")"
                                  + m.sessionId()
                                  + R"(","staticKeyCiphertext": "AAAA","payloadCiphertext": "AAAA","keyVersion": 1})";
                     m = reply;
                 }
                 return true;
             };
         }},
        {"all-zero ephemeral key", 1, "noise-ee-failed", "Mesh V2 could not derive responder ee for peer agent-a: ",
         [](MeshSessionRig& rig) {
             rig.bus.filter = [](FakeSignalBus::Message& m) {
                 // The length is given explicitly, since the data has no character before its
                 // first null byte. The key keeps its normal size of 32 bytes, and B fails at the
                 // key agreement.
                 const RyByteArray zeros(std::string(32, '\0').data(), 32);
                 if (m.action() == RyString("session-open"))
                     handshakeRewriteField(m, "ephemeralPubKey", RyString(zeros.toBase64()));
                 return true;
             };
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        MeshSessionRig rig;
        row.arrange(rig);
        rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
        rig.bus.pump();
        const auto closes = rig.bus.deliveredFrom(row.closer, "session-close");
        // A failed ASSERT leaves the whole test, so the rows after it do not run; the trace names
        // the row.
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].error(), RyString(row.reason));
        const FakeMeshContext& closer = row.closer == 0 ? rig.contextA : rig.contextB;
        if (row.line == nullptr) {
            // The streamed front() is evaluated only when the check fails, that is, when there is
            // a line to show.
            EXPECT_TRUE(closer.lines.empty()) << closer.lines.front();
        } else {
            ASSERT_EQ(closer.lines.size(), 1u);
            // Searching from position 0 only makes this a test for the start of the line; what
            // follows is free detail.
            EXPECT_EQ(closer.lines[0].toStdString().rfind(row.line, 0), 0u) << closer.lines[0];
        }
        // Neither side keeps a record: the closer dropped its own, the
        // other side dropped the one the close names.
        EXPECT_EQ(rig.sessionOnA(), nullptr);
        EXPECT_EQ(rig.sessionOnB(), nullptr);
        EXPECT_TRUE(rig.eventsA.peers.empty());
        rig.expectInvariants();
    }
}

TEST(MeshHandshakeTest, ResponderKeyGenerationFailure)
{
    MeshSessionRig rig;
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
    // Fetches A's open message without delivering it. A has made its own key by now, so the fault
    // below can hit only B.
    rig.bus.collect();
    ASSERT_EQ(rig.bus.queue.size(), 1u);
    {
        // Declared before the scope object and so destroyed after it; the static pointer never
        // outlives the provider. The fault covers just the one delivery in which B generates its
        // key.
        ry::plat::fake::FaultyPeerCryptoProvider failing(ry::plat::fake::FaultyPeerCryptoProvider::Fault::Generate);
        ScopedHandshakeCrypto scoped(&failing);
        ASSERT_TRUE(rig.bus.deliverOne());
    }
    // With the normal provider back, B's close reaches A, which then drops its session.
    rig.bus.pump();
    const auto closes = rig.bus.deliveredFrom(1, "session-close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].error(), RyString("ephemeral-keygen-failed"));
    ASSERT_EQ(rig.contextB.lines.size(), 1u);
    const std::string expected = "Mesh V2 could not generate response key for peer agent-a: ";
    EXPECT_EQ(rig.contextB.lines[0].toStdString().rfind(expected, 0), 0u);
    EXPECT_EQ(rig.sessionOnA(), nullptr);
    EXPECT_EQ(rig.sessionOnB(), nullptr);
}
