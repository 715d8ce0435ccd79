/*
 * Runs a complete handshake between two in-process agents and compares it with an independent
 * computation by a helper process. Fixed ephemeral keys and a fixed session id make the result
 * repeatable, and the same values are sent to the helper as one JSON line. Its one-line answer is
 * checked against the messages the bus delivered, then against the send and receive keys held by
 * both sessions.
 */
#include "client/agent/mesh/MeshSession.h"
#include "core/types/RyJsonDocument.h"
#include "support/mesh/MeshSessionRig.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

namespace {

// Captures the key by value because the returned function outlives this call. The public half is
// derived from the private one, so the oracle needs only the private text to arrive at the same
// pair, and a failed derivation is returned to the handshake.
MeshHandshake::EphemeralSource oracleEphemeral(const RyString& privateKey)
{
    return [privateKey](MeshV2KeyPair& pair, RyString* error) {
        pair.privateKey = privateKey;
        return MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, privateKey, pair.publicKey, error);
    };
}

RyJsonObject oracleParty(const MeshRigIdentity& id, const RyString& ephemeralPrivate)
{
    RyJsonObject party;
    party.insert("clientId", RyJsonValue(id.clientId));
    party.insert("staticPrivate", RyJsonValue(id.staticPrivate));
    party.insert("ephemeralPrivate", RyJsonValue(ephemeralPrivate));
    party.insert("keyVersion", RyJsonValue(id.keyVersion));
    return party;
}

}  // namespace

// A second reading of the handshake in python3-cryptography must produce the
// same four texts and keys byte for byte, with this agent in either role.
TEST(MeshHandshakeOracleTest, TranscriptsMatchTheOracle)
{
    // One oracle process serves both passes, so each request must be answered by exactly one line
    // or the second pass would read a stale answer.
    ry::test::PeerProcess oracle(RY_TEST_PEERS_DIR "/mesh_oracle.py", {});
    ASSERT_GT(oracle.pid(), 0);
    const RyString sessionId = "0123456789abcdef0123456789abcdef";
    const RyString ephemeralA = meshRigKeyText(40);
    const RyString ephemeralB = meshRigKeyText(90);
    for (const bool aInitiates : {true, false}) {
        SCOPED_TRACE(aInitiates ? "agent-a initiates" : "agent-b initiates");
        // A fresh rig per pass starts with no sessions and an empty delivery list, which the count
        // of four below depends on.
        MeshSessionRig rig(3, 4);
        rig.a->sessionMachine().TEST_setEphemeralSource(oracleEphemeral(ephemeralA));
        rig.b->sessionMachine().TEST_setEphemeralSource(oracleEphemeral(ephemeralB));
        MeshPlane& initiator = aInitiates ? *rig.a : *rig.b;
        // Only the initiating side gets the fixed session id, the same text that goes into the
        // oracle's request.
        initiator.sessionMachine().TEST_setSessionIdSource([sessionId](RyString*) { return sessionId; });
        const MeshRigIdentity& idI = aInitiates ? rig.idA : rig.idB;
        const MeshRigIdentity& idR = aInitiates ? rig.idB : rig.idA;
        initiator.sessionMachine().openMeshSession(aInitiates ? rig.entryOfB() : rig.entryOfA(), false);
        // Pumping has to come before the delivered texts and the session keys are read.
        rig.bus.pump();

        RyJsonObject request;
        request.insert("op", RyJsonValue("transcript"));
        request.insert("sessionId", RyJsonValue(sessionId));
        // Ephemeral keys belong to the agent, not the role: when agent-b initiates, ephemeralB
        // goes under "initiator" and ephemeralA under "responder".
        request.insert("initiator", RyJsonValue(oracleParty(idI, aInitiates ? ephemeralA : ephemeralB)));
        request.insert("responder", RyJsonValue(oracleParty(idR, aInitiates ? ephemeralB : ephemeralA)));
        ASSERT_TRUE(oracle.writeLine(RyJsonDocument(request).toJson(0).toStdString()));
        const RyJsonObject answer = RyJsonDocument::fromJson(RyString(oracle.readLine())).object();
        ASSERT_FALSE(answer.contains("error")) << answer.at("error").toString();

        // A fatal check, since the loop below indexes four entries. The names in keys follow the
        // order of delivery.
        ASSERT_EQ(rig.bus.delivered.size(), 4u);
        const char* keys[] = {"open", "ack", "finalize", "ready"};
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(rig.bus.delivered[i].text, answer.at(keys[i]).toString()) << keys[i];

        MeshSession* i = aInitiates ? rig.sessionOnA() : rig.sessionOnB();
        MeshSession* r = aInitiates ? rig.sessionOnB() : rig.sessionOnA();
        ASSERT_NE(i, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(RyString(i->sendKey.toBase64()), answer.at("initiatorSend").toString());
        EXPECT_EQ(RyString(i->receiveKey.toBase64()), answer.at("initiatorReceive").toString());
        EXPECT_EQ(RyString(r->sendKey.toBase64()), answer.at("responderSend").toString());
        EXPECT_EQ(RyString(r->receiveKey.toBase64()), answer.at("responderReceive").toString());
    }
}
