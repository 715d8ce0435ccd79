/*
 * Feeds decoded offline messages straight into the mesh handler and checks what comes out:
 * recorded peer states and routes, datagrams caught by a fake socket, and log lines. Accepted
 * bundles record a peer as direct, as relayed or as both, and the relay and send tests depend on
 * peers recorded that way first. Sessions with keys decide whether a peer list is read and whether
 * an endpoint may move. The rig's clocks, sent datagrams and log lines are shared by the rows of a
 * test, so a row resets what it is going to check before it calls the handler.
 */
#include "client/agent/mesh/OfflineMeshHandler.h"

#include "client/agent/mesh/MeshPeerMaps.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/MeshSignatureMemo.h"
#include "support/loop/LoopFixture.h"
#include "support/mesh/OfflineMeshRig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each body runs in a loop of its own: the cache's save timer starts there.
class OfflineMeshHandlerTest : public ::testing::Test {
protected:
    OfflineMeshHandlerTest() { rig_.runWithoutDriver(); }

    OfflineMeshHandler& handler() { return rig_.plane->offlineHandler(); }
    MeshPeerMaps& maps() { return rig_.plane->peerMaps(); }
    // Null means the peer was never recorded or has been cleared. The pointer leads into the live
    // map, so it must not be kept across a clear of the peer states.
    const OfflinePeer* state(const char* id)
    {
        auto it = maps().offlinePeerStates().find(id);
        return it == maps().offlinePeerStates().end() ? nullptr : &it->second;
    }

    OfflineMeshRig rig_;
};

// Keeps three cases apart in one string: "-" for an unknown peer, an empty string for a peer known
// only through others, and host:port for a direct one.
RyString handlerEndpoint(const OfflinePeer* peer)
{
    if (peer == nullptr)
        return "-";
    return peer->direct ? peer->endpointHost + ":" + RyString::number(static_cast<unsigned>(peer->endpointPort)) : "";
}

}  // namespace

TEST_F(OfflineMeshHandlerTest, AnnounceIsAnsweredWithOneGossipOfTheSameGroupOnly)
{
    ry::test::runInLoop([&] {
        struct Row {
            const char* name;
            bool otherGroup;
            bool localExpired;
            int gossips;
        };
        const Row rows[] = {
            {"same group", false, false, 1},
            {"another group", true, false, 0},
            {"local bundle expired", false, true, 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            rig_.socket->sent.clear();
            // The later time lies past the local bundle's expiry and the earlier one before it.
            // Setting it in each row keeps the expired case from leaking into rows added after it.
            rig_.context.wall = row.localExpired ? 2000000000 : 1700000000;
            OfflineAnnounce announce;
            announce.groupHash = row.otherGroup ? RyString(64, 'e') : rig_.local.groupHash;
            announce.nonce = "00112233445566778899aabb";
            // True says the message was taken, not that it was answered: the two rows without a
            // gossip return true as well. Only the stopped node at the end of the test returns
            // false.
            EXPECT_TRUE(handler().onOfflineAnnounce(announce, "198.18.12.3", 47777));
            ASSERT_EQ(rig_.socket->sent.size(), static_cast<std::size_t>(row.gossips));
            if (row.gossips == 1) {
                EXPECT_EQ(rig_.socket->sent[0].host, "198.18.12.3");
                EXPECT_EQ(rig_.socket->sent[0].port, 47777);
                const RyJsonObject gossip = rig_.sentObjects()[0];
                EXPECT_TRUE(isOfflineGossip(gossip));
                // The list has to be present even when there is nobody to name, so the type is
                // checked before the size.
                EXPECT_TRUE(gossip.at("peers").isArray());
                EXPECT_EQ(gossip.at("peers").toArray().size(), 0u);
            }
        }
        rig_.running = false;
        EXPECT_FALSE(handler().onOfflineAnnounce(OfflineAnnounce{rig_.local.groupHash, "00"}, "198.18.12.3", 47777));
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, GossipSourceChecks)
{
    ry::test::runInLoop([&] {
        // The bundle is signed again after the change, so its signature fits its contents and the
        // key id is left as the reason to refuse it. The expired bundle below is likewise signed
        // after its expiry is set.
        MeshOfflineBundle foreignKeyId = rig_.bundleB();
        foreignKeyId.signerKeyId = "signer-2";
        ASSERT_TRUE(foreignKeyId.sign(rig_.signer.privateKey()));
        MeshOfflineBundle expired = OfflineMeshRig::fields("agent-b", "10.7.0.2", &rig_.idB);
        expired.expiresAt = 1600000000;
        expired = rig_.signer.signedBundle(expired);

        struct Row {
            const char* name;
            MeshOfflineBundle source;
            const char* line;  // empty: none
            bool recorded;
        };
        const Row rows[] = {
            {"own bundle", rig_.local, "", false},
            {"another signer key id", foreignKeyId, "Mesh offline ignored gossip source bundle: bundle-signer-or-group-mismatch",
             false},
            {"expired", expired, "Mesh offline ignored gossip source bundle: bundle-expired", false},
            {"valid", rig_.bundleB(), "", true},
        };
        // The rows share one peer map, so the valid bundle has to come last: once agent-b is
        // recorded, a later row expecting no record would fail.
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            rig_.context.lines.clear();
            rig_.context.steady += 2;
            EXPECT_TRUE(handler().onOfflineGossip(rig_.gossipOf(row.source), "198.18.12.3", 47777));
            // An empty expectation demands silence. The node's own bundle coming back is dropped
            // without a line, while a foreign or expired one is named with its reason.
            if (row.line[0] == '\0')
                EXPECT_TRUE(rig_.context.lines.empty()) << rig_.context.lines.front();
            else
                EXPECT_EQ(rig_.context.lines, std::vector<RyString>{row.line});
            EXPECT_EQ(state("agent-b") != nullptr, row.recorded);
            EXPECT_EQ(state("agent-a"), nullptr);
        }
        // The endpoint is the address the gossip arrived from, as passed to the handler beside the
        // message.
        EXPECT_EQ(handlerEndpoint(state("agent-b")), "198.18.12.3:47777");
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, PeerListsNeedAnEstablishedSessionAndAreReadSixteenDeep)
{
    ry::test::runInLoop([&] {
        // Four more than the handler reads: agent-p0 to agent-p15 are taken, agent-p16 to
        // agent-p19 are left out. Each has its own id and address, so none can merge with another.
        std::vector<MeshOfflineBundle> twenty;
        for (int i = 0; i < 20; ++i)
            twenty.push_back(rig_.member(("agent-p" + std::to_string(i)).c_str(), ("10.7.0." + std::to_string(20 + i)).c_str()));
        const OfflineGossip gossip = rig_.gossipOf(rig_.bundleB(), twenty);

        ASSERT_TRUE(handler().onOfflineGossip(gossip, "198.18.12.3", 47777));
        EXPECT_EQ(rig_.context.lines,
                  std::vector<RyString>{"Mesh offline ignored peer gossip list before an established direct session"});
        EXPECT_EQ(maps().offlinePeerStates().size(), 1u) << "the sender is recorded, the list not read";

        // The same gossip from the same address is read once B has a session with keys there,
        // which leaves the session as the only difference between the two calls.
        rig_.keyedSessionWithB("198.18.12.3", 47777);
        rig_.context.lines.clear();
        ASSERT_TRUE(handler().onOfflineGossip(gossip, "198.18.12.3", 47777));
        EXPECT_TRUE(rig_.context.lines.empty());
        // The sender and sixteen listed members.
        EXPECT_EQ(maps().offlinePeerStates().size(), 17u);
        EXPECT_NE(state("agent-p15"), nullptr);
        EXPECT_EQ(state("agent-p16"), nullptr);
        // The sender of the list becomes the way to its members, both in the peer's own state and
        // in the next-hop map that routing uses.
        EXPECT_EQ(state("agent-p3")->relayVia, "agent-b");
        EXPECT_EQ(maps().offlineRelayNextHop().at("agent-p3"), "agent-b");
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, DirectAndRelayedRoutes)
{
    ry::test::runInLoop([&] {
        // A bundle is accepted in one of two forms: with the id of the peer that listed it, an
        // empty host and port 0, or with no such id and the endpoint it was heard from.
        const MeshOfflineBundle c = rig_.member("agent-c", "10.7.0.3");
        // Relayed first, then heard directly: the route goes.
        ASSERT_TRUE(handler().acceptOfflinePeerBundle(c, "agent-b", "", 0));
        EXPECT_TRUE(state("agent-c")->relayed);
        ASSERT_TRUE(handler().acceptOfflinePeerBundle(c, "", "198.18.12.5", 47777));
        EXPECT_EQ(handlerEndpoint(state("agent-c")), "198.18.12.5:47777");
        EXPECT_FALSE(state("agent-c")->relayed);
        EXPECT_EQ(maps().offlineRelayNextHop().count("agent-c"), 0u);
        // Direct, then listed by someone: the endpoint stays, a route is added.
        ASSERT_TRUE(handler().acceptOfflinePeerBundle(c, "agent-b", "", 0));
        // Direct and relayed are not opposites. Being listed by agent-b must not cost agent-c its
        // known endpoint, so both flags hold at once here, whereas hearing a peer directly removes
        // an earlier route.
        EXPECT_EQ(handlerEndpoint(state("agent-c")), "198.18.12.5:47777");
        EXPECT_TRUE(state("agent-c")->relayed);
        EXPECT_EQ(maps().offlineRelayNextHop().at("agent-c"), "agent-b");
        // The member reached the hotspot's lists and the directory.
        EXPECT_NE(rig_.plane->peerDirectory().find("agent-c"), nullptr);
        EXPECT_TRUE(maps().offlineCacheDirty());
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, RelaysAreHandledOncePerWindowAndForwardedOneHopCloser)
{
    ry::test::runInLoop([&] {
        // B is direct and D is reachable through B only, so whatever is forwarded below leaves for
        // B's address, whether it is meant for B or for D.
        handler().acceptOfflinePeerBundle(rig_.bundleB(), "", "198.18.12.3", 47777);
        handler().acceptOfflinePeerBundle(rig_.member("agent-d", "10.7.0.4"), "agent-b", "", 0);
        struct Row {
            const char* name;
            const char* target;
            const char* relayId;
            int ttl;
            const char* previousHop;
            std::int64_t steadyStep;
            std::int64_t wallStep;
            bool forwarded;
        };
        // The rows form one timeline, so their order matters. r-1 is handled at 0 s, refused at
        // 119 s and handled again at 121 s; had the refused copies renewed the window, the last
        // would be refused too. The wall clock going back an hour changes nothing, because the
        // window runs on the steady clock.
        const Row rows[] = {
            {"ttl 2 to a direct peer", "agent-b", "r-1", 2, "agent-c", 0, 0, true},
            {"same id at 119 s", "agent-b", "r-1", 2, "agent-c", 119, 0, false},
            {"same id after the wall clock went back an hour", "agent-b", "r-1", 2, "agent-c", 0, -3600, false},
            {"same id at 121 s", "agent-b", "r-1", 2, "agent-c", 2, 0, true},
            {"ttl 1", "agent-b", "r-2", 1, "agent-c", 0, 0, false},
            {"through a route", "agent-d", "r-3", 3, "agent-c", 0, 0, true},
            {"the only next hop is the previous hop", "agent-d", "r-4", 3, "agent-b", 0, 0, false},
            {"no route", "agent-x", "r-5", 3, "agent-c", 0, 0, false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            rig_.context.steady += row.steadyStep;
            rig_.context.wall += row.wallStep;
            rig_.socket->sent.clear();
            // A relay that is dropped as a duplicate, for its ttl or for want of a route is still
            // a handled message, so the result is true in each row and only the socket shows the
            // difference.
            EXPECT_TRUE(handler().onOfflineRelay(rig_.relayTo(row.target, row.relayId, row.ttl, row.previousHop),
                                                 "198.18.12.7", 40000));
            ASSERT_EQ(rig_.socket->sent.size(), row.forwarded ? 1u : 0u);
            if (row.forwarded) {
                EXPECT_EQ(rig_.socket->sent[0].host, "198.18.12.3");
                const OfflineRelay copy = OfflineRelay::fromJson(rig_.sentObjects()[0]);
                // Forwarding rewrites two fields and keeps the rest: ttl 2 leaves as 1, and the
                // previous hop becomes this node, which lets the next one avoid sending it back.
                // The relay id must survive, or later nodes could not recognise a duplicate.
                EXPECT_EQ(copy.ttl, row.ttl - 1);
                EXPECT_EQ(copy.previousHopClientId, "agent-a");
                EXPECT_EQ(copy.relayId, row.relayId);
                EXPECT_EQ(copy.sourceClientId, "agent-c");
            }
        }
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, NegotiatesOnlyFromVouchedPeersReachTheMachine)
{
    ry::test::runInLoop([&] {
        // This bundle itself is not marked as revoked and serves the vouched row too. The
        // revocation sits in the member entry's meshV2 block, which is a copy and has to be
        // inserted back after the change.
        MeshOfflineBundle revoked = rig_.bundleB();
        RyJsonObject revokedMember = TestOfflineSigner::memberObject(revoked);
        RyJsonObject block = revokedMember.at("meshV2").toObject();
        block.insert("e2eeRevokedAt", RyJsonValue("2026-02-01T00:00:00Z"));
        revokedMember.insert("meshV2", RyJsonValue(block));
        struct Row {
            const char* name;
            bool listed;
            bool revoked;
            bool reaches;
        };
        const Row rows[] = {
            {"absent from the directory", false, false, false},
            {"revoked", true, true, false},
            {"vouched", true, false, true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The vouched row records agent-b, so the map is emptied to make its presence the
            // result of the current row alone.
            maps().offlinePeerStates().clear();
            rig_.context.lines.clear();
            rig_.context.steady += 2;
            RyJsonArray list;
            if (row.listed)
                list.append(RyJsonValue(row.revoked ? revokedMember : TestOfflineSigner::memberObject(revoked)));
            // Replaces the hotspot's whole member list, with an empty one in the first row, and
            // then has the directory follow it. The directory is what vouches for the sender of a
            // negotiate.
            maps().endpointsCache()["hs-1"] = list;
            maps().refreshPeerDirectory();
            EXPECT_TRUE(handler().onOfflineNegotiate(rig_.openFromB("11112222333344445555666677778888"), "198.18.12.3",
                                                     47777));
            // A refused negotiate must leave no trace: neither a peer state nor an attempt to
            // answer.
            EXPECT_EQ(state("agent-b") != nullptr, row.reaches);
            // The fake context has no offline transport, so the machine's answer
            // fails with its own line: proof that the message reached it.
            EXPECT_EQ(rig_.context.countStartingWith("Mesh V2 could not send session ack"), row.reaches ? 1 : 0);
        }
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, EndpointsMoveOnlyWhileNoSessionHasKeys)
{
    ry::test::runInLoop([&] {
        // B has to be listed, since a negotiate from a sender absent from the directory would be
        // turned away before its endpoint mattered.
        rig_.listMembers({rig_.bundleB()});
        struct Row {
            const char* name;
            bool keyed;
            bool viaGossip;
            const char* endpointAfter;
            bool keyedOnline = false;  // the keyed session ran over the service
        };
        const Row rows[] = {
            {"negotiate, no keyed session", false, false, "198.18.12.4:47777"},
            {"gossip, no keyed session", false, true, "198.18.12.4:47777"},
            {"negotiate naming a keyed B", true, false, "198.18.12.3:47777"},
            {"gossip replaying B's bundle", true, true, "198.18.12.3:47777"},
            {"gossip while B's keyed session is online", true, true, "198.18.12.4:47777", true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            rig_.plane->sessionTable().clearMeshSessions();
            maps().offlinePeerStates().clear();
            rig_.context.lines.clear();
            rig_.context.steady += 2;
            ASSERT_TRUE(handler().acceptOfflinePeerBundle(rig_.bundleB(), "", "198.18.12.3", 47777));
            // The session is created with keys in place and only then marked as running over the
            // service or offline. A keyed session pins the endpoint only while it is an offline
            // one, which is why the last row moves to 198.18.12.4.
            if (row.keyed)
                rig_.keyedSessionWithB("198.18.12.3", 47777).offlineTransport = !row.keyedOnline;
            if (row.viaGossip)
                EXPECT_TRUE(handler().onOfflineGossip(rig_.gossipOf(rig_.bundleB()), "198.18.12.4", 47777));
            else
                EXPECT_TRUE(handler().onOfflineNegotiate(rig_.openFromB("99998888777766665555444433332222"),
                                                         "198.18.12.4", 47777));
            EXPECT_EQ(handlerEndpoint(state("agent-b")), row.endpointAfter);
            // The session holds an endpoint of its own beside the peer state, so both are checked.
            // Moving either would let a replayed message redirect the traffic of a working
            // session.
            if (row.keyed && !row.keyedOnline) {
                const MeshSession* session = rig_.plane->sessionTable().find("agent-b");
                ASSERT_NE(session, nullptr);
                EXPECT_TRUE(session->keysReady);
                EXPECT_EQ(session->offlineHost, "198.18.12.3");
                EXPECT_EQ(session->offlinePort, 47777);
            }
            // Holding the endpoint does not mean dropping the message: the session machine still
            // gets the negotiate and tries to answer it, once per row.
            if (!row.viaGossip) {
                EXPECT_EQ(rig_.context.countStartingWith("Mesh V2 could not send session ack"), 1)
                    << "the negotiate still reaches the session machine";
            }
        }
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, ReplayedGossipsCostOneSignatureCheck)
{
    ry::test::runInLoop([&] {
        rig_.listMembers({rig_.bundleB()});
        ASSERT_TRUE(handler().acceptOfflinePeerBundle(rig_.bundleB(), "", "198.18.12.3", 47777));
        // Writes out what accepting B left pending, so the dirty flag and the write count taken
        // next can only change through the gossips.
        maps().flushOfflineCache();
        const std::uint64_t writesBefore = maps().offlineCacheWrites();
        MeshSignatureMemo& memo = rig_.plane->signatureMemo();
        const std::uint64_t missesBefore = memo.misses();
        const int rebuildsBefore = rig_.context.siteRouteApplies;
        const OfflineGossip gossip = rig_.gossipOf(rig_.bundleB());
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(handler().onOfflineGossip(gossip, "198.18.12.4", 47777));
        // 2000 gossips carry the same signed bundle, so nearly every check has to be answered from
        // the memo. The bound does not grow with the number of gossips.
        EXPECT_LE(memo.misses() - missesBefore, 2u);
        EXPECT_EQ(rig_.context.siteRouteApplies, rebuildsBefore) << "no directory rebuild for an unchanged member";
        // The gossips come from another address than the one recorded for B, yet neither that nor
        // the repeated bundle may lead to a cache write.
        EXPECT_FALSE(maps().offlineCacheDirty());
        EXPECT_EQ(maps().offlineCacheWrites(), writesBefore);
    }, kOfflineLoopHangLimit);
}

TEST_F(OfflineMeshHandlerTest, Senders)
{
    ry::test::runInLoop([&] {
        // Port 0 and a host of nothing but blanks are refused before the socket is touched, which
        // the empty list of sent datagrams confirms.
        EXPECT_FALSE(handler().sendOfflineGossip("198.18.12.3", 0, true));
        EXPECT_FALSE(handler().sendOfflineGossip(" \t", 47777, true));
        EXPECT_TRUE(rig_.socket->sent.empty());

        MeshV2SignalMessage ready;
        ready.action = MeshV2SignalAction::SessionReady;
        ready.sourceClientId = "agent-a";
        ready.targetClientId = "agent-d";
        ready.sessionId = "0123456789abcdef0123456789abcdef";
        ready.keyVersion = 1;
        // Neither direct nor with a session endpoint: a relay, which needs a route.
        EXPECT_FALSE(handler().sendOfflineNegotiate(ready, false));
        EXPECT_TRUE(rig_.socket->sent.empty());
        // Gives the relay its route: D is known through B, and B has an endpoint to send to.
        handler().acceptOfflinePeerBundle(rig_.bundleB(), "", "198.18.12.3", 47777);
        handler().acceptOfflinePeerBundle(rig_.member("agent-d", "10.7.0.4"), "agent-b", "", 0);
        EXPECT_TRUE(handler().sendOfflineNegotiate(ready, false));
        ASSERT_EQ(rig_.socket->sent.size(), 1u);
        // The datagram goes to B while the relay inside it names agent-d as its target.
        EXPECT_EQ(rig_.socket->sent[0].host, "198.18.12.3");
        const OfflineRelay relay = OfflineRelay::fromJson(rig_.sentObjects()[0]);
        EXPECT_EQ(relay.targetClientId, "agent-d");
        // A new relay starts at 4. As each forwarder sends it on with one less and a ttl of 1 is
        // not forwarded, it can pass through three forwarders at most.
        EXPECT_EQ(relay.ttl, 4);
        EXPECT_EQ(relay.payloadKind, "control");

        // Towards a direct peer the negotiate goes straight there; a failed send
        // answers false.
        ready.targetClientId = "agent-b";
        EXPECT_TRUE(handler().sendOfflineNegotiate(ready, false));
        // The list was not cleared, so the relay is still at index 0 and the direct negotiate is
        // at index 1.
        ASSERT_EQ(rig_.socket->sent.size(), 2u);
        EXPECT_TRUE(isOfflineNegotiate(rig_.sentObjects()[1]));
        // A queued error is used up by one send: the negotiate below fails, and the announce after
        // it goes out again.
        rig_.socket->sendErrors.push_back(10065);
        EXPECT_FALSE(handler().sendOfflineNegotiate(ready, false));

        // One announce to the group.
        rig_.socket->sent.clear();
        handler().sendOfflineAnnounce();
        ASSERT_EQ(rig_.socket->sent.size(), 1u);
        EXPECT_EQ(rig_.socket->sent[0].host, "239.255.77.1");
        EXPECT_EQ(rig_.socket->sent[0].port, 47777);
        EXPECT_TRUE(isOfflineAnnounce(rig_.sentObjects()[0]));
        rig_.socket->sendErrors.push_back(10065);
        handler().sendOfflineAnnounce();
        // The announce gives its caller no result to check here, so a failed send shows only in
        // the log.
        EXPECT_EQ(rig_.context.lines.back(), "Mesh offline announce send failed: sendto failed");
    }, kOfflineLoopHangLimit);
}

TEST(OfflineMeshHandlerFunctionsTest, CollectPeerBundles)
{
    // The bundle holds nothing but a client id and is still collected: the function looks for an
    // object under the key and leaves checking its contents to others.
    RyJsonObject withBundle;
    withBundle.insert("offlineBundle", RyJsonValue(RyJsonObject{{"clientId", RyJsonValue("x")}}));
    RyJsonObject textBundle;
    textBundle.insert("offlineBundle", RyJsonValue("not an object"));
    const RyJsonArray members{RyJsonValue(withBundle), RyJsonValue("text"), RyJsonValue(textBundle),
                              RyJsonValue(withBundle), RyJsonValue(withBundle)};
    EXPECT_EQ(collectPeerBundles(members, 0).size(), 0u);
    // The limit counts bundles found, not entries looked at: the second one is the fourth entry,
    // after a text member and a member whose bundle is text. With room for 16, the three objects
    // are returned and the two unusable entries are skipped.
    EXPECT_EQ(collectPeerBundles(members, 2).size(), 2u);
    EXPECT_EQ(collectPeerBundles(members, 16).size(), 3u);
}
