// What the packet threads' snapshot takes from the plane, and how it keeps,
// replaces and retires the sessions' cipher state across snapshots.
#include "client/agent/mesh/MeshDataPlaneSnapshot.h"

#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "support/mesh/MeshSessionRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Drives a real pair of planes and builds snapshots of A's side, checking each against the state
// it was built from. The keeper and the generation number live in the rig rather than in a
// snapshot, so successive builds in one test share them, and that is how cipher state can carry
// over or be retired. A test changes the session or context first and then builds, because a
// change shows only in a snapshot built after it.
class SnapshotRig : public MeshSessionRig {
public:
    SnapshotRig()
    {
        contextA.ownIp = "10.0.0.1";
        contextB.ownIp = "10.0.0.2";
    }

    std::shared_ptr<const MeshDataPlaneSnapshot> snapshotA()
    {
        // The increment comes before the build, so the first snapshot in a test has generation 1
        // and the second has 2.
        return MeshDataPlaneSnapshot::build(contextA, *a, keeper, ++generation);
    }

    MeshSessionCryptoKeeper keeper;
    std::uint64_t generation = 0;
};

}  // namespace

TEST(MeshDataPlaneSnapshotTest, OnlyEstablishedCurrentSessionsEnter)
{
    SnapshotRig rig;
    // Holding the bus keeps the handshake messages undelivered, so the session stays pending while
    // the first snapshot is taken.
    rig.bus.holding = true;
    rig.a->sessionMachine().openMeshSession(rig.entryOfB(), false);
    ASSERT_NE(rig.sessionOnA(), nullptr);
    ASSERT_TRUE(rig.sessionOnA()->handshakePending);
    const RyString pendingId = rig.sessionOnA()->sessionId;
    auto pending = rig.snapshotA();
    EXPECT_EQ(pending->sessionById(pendingId.view()), nullptr);
    ASSERT_NE(pending->peer("agent-b"), nullptr);
    // A peer is listed even without a usable session, so a reader must check the session for null
    // before using its keys.
    EXPECT_EQ(pending->peer("agent-b")->session, nullptr);
    EXPECT_TRUE(rig.keeper.empty());

    rig.bus.holding = false;
    rig.bus.pump();
    ASSERT_TRUE(rig.sessionOnA()->established);
    auto established = rig.snapshotA();
    const MeshDataPlaneSnapshot::Session* session = established->sessionById(rig.sessionOnA()->sessionId.view());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->peer, RyString("agent-b"));
    // Pointer equality: the lookup by session id and the lookup by peer lead to the same entry,
    // not to two copies.
    EXPECT_EQ(established->peer("agent-b")->session, session);
    EXPECT_EQ(session->crypto->nextSendCounter(), rig.sessionOnA()->sendCounter);
    EXPECT_EQ(established->generation, 2u);
    EXPECT_EQ(established->localClientId, RyString("agent-a"));
    EXPECT_TRUE(established->peer("agent-b")->usable);
    EXPECT_EQ(established->peer("agent-c"), nullptr);
    const RyString* owner = established->peerIndex.peerFor(0x0A000002);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(*owner, RyString("agent-b"));
}

TEST(MeshDataPlaneSnapshotTest, KeptStateLivesWithTheSessionAndIsRetiredWhenItGoes)
{
    SnapshotRig rig;
    rig.establish();
    auto first = rig.snapshotA();
    const std::shared_ptr<MeshSessionCrypto> kept = first->peer("agent-b")->session->crypto;

    struct Step {
        const char* name;
        std::function<void(SnapshotRig&)> change;
        bool sameObject;   // the next snapshot holds the object kept so far
        bool oldRetired;   // the object kept so far is retired
        bool entered;      // the peer has a session in the next snapshot
    };
    // The steps run in order on one rig and build on each other: the drop at the end removes the
    // session that the rekey step put in place.
    const std::vector<Step> steps = {
        {"nothing changed", [](SnapshotRig&) {}, true, false, true},
        {"a counter moved on the agent's thread", [](SnapshotRig& r) { r.sessionOnA()->sendCounter += 5; }, true,
         false, true},
        {"a rekey promoted a new session",
         [](SnapshotRig& r) {
             // One second past the default interval, so the rekey is due by age.
             r.bus.advance(kMeshDefaultRekeyIntervalSeconds + 1);
             r.a->sessionMachine().openMeshSession(r.entryOfB(), true);
             r.bus.pump();
             // B's first frame on the new keys confirms the shadow on A.
             r.a->sessionMachine().authenticFrameReceived("agent-b", r.sessionOnA()->rekey
                                                                         ? r.sessionOnA()->rekey->sessionId
                                                                         : r.sessionOnA()->sessionId);
         },
         false, true, true},
        {"the session was dropped", [](SnapshotRig& r) { r.a->sessionMachine().dropMeshSession("agent-b", RyString()); },
         false, true, false},
    };
    std::shared_ptr<MeshSessionCrypto> current = kept;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(rig);
        auto next = rig.snapshotA();
        const MeshDataPlaneSnapshot::Session* session = next->peer("agent-b")->session;
        EXPECT_EQ(session != nullptr, step.entered);
        // Checked after the build and before `current` moves on, so it looks at the object from
        // the previous step. In the rekey step that is the old session's object, in the drop step
        // the one the rekey brought in.
        EXPECT_EQ(current->retired(), step.oldRetired);
        if (session != nullptr) {
            // Compares the pointers: a moved send counter must not produce a new object, while a
            // new session id must.
            EXPECT_EQ(session->crypto == current, step.sameObject);
            EXPECT_EQ(session->crypto->sessionId(), rig.sessionOnA()->sessionId);
            EXPECT_FALSE(session->crypto->retired());
            current = session->crypto;
        }
    }
    EXPECT_TRUE(rig.keeper.empty());
    // The first snapshot still holds its (retired) object: nothing is freed
    // under a thread that has not taken a new snapshot yet.
    EXPECT_TRUE(first->peer("agent-b")->session->crypto->retired());
}

TEST(MeshDataPlaneSnapshotTest, TakesTheAdapterFiltersAndTransportInputs)
{
    SnapshotRig rig;
    rig.establish();
    rig.contextA.tunFilter.forwardMode = 2;
    rig.contextA.tunFilter.transitionInProgress = true;
    rig.contextA.tunFilter.protocol = 1;
    rig.contextA.verbosity = 2;
    // The spaces and capitals are deliberate: the preference must still come out as Wss.
    rig.contextA.dataTransport = " WSS ";
    rig.contextA.supportedTransports = "udp, wss";
    rig.contextA.rekeyInterval = 120;
    rig.contextA.rekeyPacketLimit = 2000000;
    rig.contextA.tunOpen = false;
    auto snapshot = rig.snapshotA();
    EXPECT_EQ(snapshot->forwardMode, 2);
    EXPECT_TRUE(snapshot->transitionInProgress);
    EXPECT_FALSE(snapshot->adapterOpen);
    EXPECT_EQ(snapshot->verbosity, 2);
    EXPECT_EQ(snapshot->preference, MeshV2DataTransport::Wss);
    EXPECT_TRUE(snapshot->wssSupported);
    // UDP is in the supported list, but this test never configures a relay, so support alone does
    // not make UDP usable.
    EXPECT_FALSE(snapshot->udpUsable);
    EXPECT_FALSE(snapshot->relayAddressKnown);
    EXPECT_EQ(snapshot->rekeyIntervalSeconds, 120);
    EXPECT_EQ(snapshot->rekeyPacketLimit, 2000000u);
    EXPECT_TRUE(snapshot->controlAuthenticated);
    EXPECT_TRUE(snapshot->controlConnected);
    // The protocol filter came along: a UDP packet is refused.
    unsigned char udp[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    EXPECT_FALSE(snapshot->filter.passes(udp, sizeof udp));
}
