// The agent's mesh half in a running agent object: the identity is made on
// first use and loaded by the next start, and the directory answers the two
// site-route operations; the offline hooks reach the plane's driver.
#include "client/agent/AgentPlanes.h"
#include "client/agent/HalvoVpnAgent.h"
#include "client/agent/mesh/MeshDataPlane.h"
#include "client/agent/mesh/MeshDataPlaneSnapshot.h"

#include "support/fs/FsTestSupport.h"
#include "core/platform/fake/proc/FakeSleepInhibitor.h"
#include "core/types/RyJsonDocument.h"
#include "mesh/wire/MeshV2SignalMessage.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/Ipv4Packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace agenttest;

namespace {

// Builds an agent whose hooks are replaced by a recorder, so calls into them land in `events` and
// don't reach the planes. Both logs are shared, because the agent lives inside the loop while the
// test may read them after it is gone.
std::unique_ptr<HalvoVpnAgent> makeAgent(const RyString& domain, std::shared_ptr<EventLog> events,
                                         std::shared_ptr<EventLog> lines)
{
    HalvoVpnAgent::Parts parts;
    parts.hooks = std::make_unique<RecordingHooks>(events);
    // The tap cuts the first ten characters of a line, so the recorded text starts at the message.
    // std::string::substr throws when a line has fewer than ten characters, so a shorter log
    // prefix would break every test that uses this tap.
    parts.logTap = [lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
    return std::make_unique<HalvoVpnAgent>(domain, "tunvpn", "HalvoVpnAgent", nullptr, std::move(parts));
}

}  // namespace

// Runs two agents one after the other with the same domain and the same home. The second has only
// the files to go by, so equal keys in both runs mean that the identity was read back and not made
// again.
TEST(HalvoVpnAgentMeshTest, TheIdentityIsMadeOnFirstUseAndLoadedByTheNextStart)
{
    // The home outlives both loops: the second agent must find the files the first one wrote.
    ScopedHome home("ry_agent_mesh");
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    const RyString domain(ry::test::uniqueIpcName("agentmesh"));
    auto events = std::make_shared<EventLog>();
    auto lines = std::make_shared<EventLog>();
    // The paths are read straight from the disk, without going through an agent, so the checks see
    // what was really written.
    const std::string settingsPath = home.config() + "/HALVO/HalvoVpnAgent/settings.json";
    const std::string voltFolder = home.config() + "/HALVO/HalvoVpnAgent/volt/meshV2Identity";

    // Declared outside the loop to carry the first agent's keys over to the comparison with the
    // second.
    RyString fingerprint;
    RyString staticPublic;
    // The agent is a local of the lambda, so it is destroyed before the files below are read.
    ry::test::runInLoop([&] {
        auto agent = makeAgent(domain, events, lines);
        // Construction alone doesn't load an identity; it takes the call to ensureMeshIdentity.
        EXPECT_FALSE(agent->meshIdentity().isLoaded());
        // A failed ASSERT leaves only the lambda, not the test. The fingerprint then stays empty
        // and the length check after the loop fails as well.
        ASSERT_TRUE(agent->ensureMeshIdentity());
        fingerprint = agent->meshIdentity().info().fingerprint;
        staticPublic = agent->meshIdentity().info().staticEncryptionPublicKey;
    });
    EXPECT_EQ(fingerprint.size(), 64u);
    const RyJsonObject group
        = RyJsonDocument::fromJson(RyString(readWholeFile(settingsPath))).object().at("meshV2Identity").toObject();
    EXPECT_EQ(group.at("fingerprint").toString(), fingerprint);
    EXPECT_EQ(namesIn(voltFolder).size(), 2u);

    // A fresh agent object holds nothing from the first run, and a newly made identity would show
    // up here as another fingerprint and another public key.
    ry::test::runInLoop([&] {
        auto agent = makeAgent(domain, events, lines);
        ASSERT_TRUE(agent->ensureMeshIdentity());
        EXPECT_EQ(agent->meshIdentity().info().fingerprint, fingerprint);
        EXPECT_EQ(agent->meshIdentity().info().staticEncryptionPublicKey, staticPublic);
    });
    // `lines` has collected both runs, so this covers the making of the identity as well as its
    // loading.
    for (const std::string& line : lines->events())
        EXPECT_EQ(line.find("Mesh V2 identity"), std::string::npos) << line;
}

// Fills the directory by hand, with no control channel, and reads the routes back through the
// agent's own operations.
TEST(HalvoVpnAgentMeshTest, SiteRouteOperationsAnswerFromTheDirectory)
{
    ScopedHome home("ry_agent_mesh");
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    auto events = std::make_shared<EventLog>();
    auto lines = std::make_shared<EventLog>();
    ry::test::runInLoop([&] {
        auto agent = makeAgent(RyString(ry::test::uniqueIpcName("agentmesh")), events, lines);
        EXPECT_TRUE(agent->remoteSiteRoutes().isEmpty());
        agent->meshPlane().peerDirectory().rebuild(
            RyJsonDocument::fromJson(R"([{"id": "peer", "reservedIp": "10.0.0.2",
                                         "siteRoutes": [{"cidr": "10.60.0.0/16"}, {"cidr": "10.61.0.0/24"}]}])")
                .array(),
            agent->clientId());
        const RyList<SiteRoute> routes = agent->remoteSiteRoutes();
        // Must be fatal, since the next lines index the list at 0 and 1.
        ASSERT_EQ(routes.size(), 2u);
        EXPECT_EQ(routes.at(0).cidr, RyString("10.60.0.0/16"));
        EXPECT_EQ(routes.at(1).cidr, RyString("10.61.0.0/24"));
        // Takes the routes away but leaves the peers, so the lookup of "peer" below must still
        // succeed.
        agent->clearPeerDirectoryRoutes();
        EXPECT_TRUE(agent->remoteSiteRoutes().isEmpty());
        EXPECT_NE(agent->meshPlane().peerDirectory().find("peer"), nullptr);
    });
}

// Drives the session machine directly, without a connected channel, to show what its operations do
// to the plane's session table.
TEST(HalvoVpnAgentMeshTest, SessionOperationsReachThePlanesMachine)
{
    ScopedHome home("ry_agent_mesh");
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    auto events = std::make_shared<EventLog>();
    auto lines = std::make_shared<EventLog>();
    ry::test::runInLoop([&] {
        auto agent = makeAgent(RyString(ry::test::uniqueIpcName("agentmesh")), events, lines);
        // The machine belongs to the plane inside the agent, so this reference is good only while
        // the agent lives.
        MeshSessionMachine& machine = agent->meshPlane().sessionMachine();
        // The type alone is not enough: without an action the message is refused.
        EXPECT_FALSE(machine.handleMeshSignal(RyJsonDocument::fromJson(R"({"type": "mesh-v2"})").object()));
        // The result is true although the message names another client as its target, so true
        // doesn't tell a caller that the message was meant for this agent.
        EXPECT_TRUE(machine.handleMeshSignal(
            RyJsonDocument::fromJson(R"({"type": "mesh-v2", "action": "session-close", "sourceClientId": "peer",
                                         "targetClientId": "someone-else", "sessionId": "s1"})")
                .object()));
        // The lookup returns a reference, not a pointer, so the caller gets a session even for a
        // peer that has none set up. The table then holds one entry, whose send counter starts at
        // 1 and not 0.
        MeshSession& created = machine.findMeshPeer("peer");
        EXPECT_EQ(created.sendCounter, 1u);
        EXPECT_EQ(agent->meshPlane().sessionTable().meshSessions().size(), 1u);
        // A session matches no peer when the peer is null, so callers may pass on the result of a
        // failed directory lookup.
        EXPECT_FALSE(machine.sessionMatchesPeer(created, nullptr));
        // An empty session id still drops the peer's session. `created` is not used after this
        // point, because its entry has left the table.
        machine.dropMeshSession("peer", "");
        EXPECT_TRUE(agent->meshPlane().sessionTable().meshSessions().empty());
        // Puts a session back, so that the clear below has something to remove.
        machine.findMeshPeer("other");
        machine.clearMeshSessions();
        EXPECT_TRUE(agent->meshPlane().sessionTable().meshSessions().empty());
        // Without a control channel nothing can carry a message.
        MeshV2SignalMessage close;
        close.action = MeshV2SignalAction::SessionClose;
        close.sourceClientId = "me";
        close.targetClientId = "peer";
        close.sessionId = "s1";
        EXPECT_FALSE(machine.sendMeshSignal(close));
    });
}

// The production hooks answer from the plane: the control plane's peer
// lists reach the directory through one copy of the member lists, the packet
// path reaches the data path, and the relay hooks read the relay.
TEST(HalvoVpnAgentMeshTest, TheProductionHooksAnswerFromThePlane)
{
    ScopedHome home("ry_agent_mesh");
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    auto lines = std::make_shared<EventLog>();
    ry::test::runInLoop([&] {
        // No hooks are handed in here, so the agent uses its own production hooks, which the cast
        // below relies on.
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        parts.logTap = [lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
        auto agent = std::make_unique<HalvoVpnAgent>(RyString(ry::test::uniqueIpcName("agentmesh")), "tunvpn",
                                                     "HalvoVpnAgent", nullptr, std::move(parts));
        // A failed cast to a reference throws std::bad_cast, so an agent with other hooks stops
        // the test here.
        auto& planes = dynamic_cast<AgentPlanes&>(agent->hooks());

        RyJsonObject e2ee;
        // The peer is given the agent's own public identity, which saves the test from making a
        // second set of keys. The verification time is added on top of it.
        ASSERT_TRUE(agent->hooks().meshIdentityE2eeJson(e2ee));
        e2ee.insert("e2eeVerifiedAt", RyJsonValue(RyString("2026-01-01T00:00:00Z")));
        RyJsonObject peer = RyJsonDocument::fromJson(R"({"id": "peer-b", "reservedIp": "10.7.0.2"})").object();
        peer.insert("meshV2", RyJsonValue(e2ee));
        RyJsonArray peers;
        peers.append(RyJsonValue(peer));

        // The VPN whose members the catalogue holds is the current hotspot.
        planes.catalog().endpointsHotspotId = "vpn-1";
        // One call has to reach three places: the directory, the plane's member cache and the
        // catalogue's member cache, the last two under the key "vpn-1".
        agent->controlContext().acceptPeerDirectory("vpn-1", peers);
        ASSERT_NE(agent->meshPlane().peerDirectory().find("peer-b"), nullptr);
        EXPECT_EQ(agent->meshPlane().peerMaps().endpointsCache().at("vpn-1").size(), 1u);
        EXPECT_EQ(planes.catalog().endpointsCache.at("vpn-1").size(), 1u);
        // What the catalogue forgets the directory forgets too.
        planes.catalog().resetVpnState();
        agent->hooks().refreshPeerDirectory();
        EXPECT_EQ(agent->meshPlane().peerDirectory().find("peer-b"), nullptr);

        // The reset emptied the catalogue, so the hotspot id and the member list are put back, the
        // id first, before the packet checks need the peer again.
        planes.catalog().endpointsHotspotId = "vpn-1";
        agent->controlContext().acceptPeerDirectory("vpn-1", peers);
        ASSERT_NE(agent->meshPlane().peerDirectory().find("peer-b"), nullptr);
        // A packet for the peer's address makes the session machine open a
        // session, which no connected channel can carry.
        agent->channelState().controlAuthenticated = true;
        RyString label;
        Ipv4Packet packet;
        packet.source = "10.7.0.1";
        packet.destination = "10.7.0.2";
        // True although nothing was sent: the address belongs to a known peer, so the mesh has
        // taken the packet. The label stays empty because no path carried it.
        EXPECT_TRUE(agent->hooks().sendTunPacketToPeer(packet.array(), label));
        EXPECT_TRUE(label.isEmpty());
        EXPECT_EQ(lines->count("Mesh V2 could not send session open to peer peer-b"), 1u);
        packet.destination = "10.7.0.3";
        EXPECT_FALSE(agent->hooks().sendTunPacketToPeer(packet.array(), label));
        agent->channelState().controlAuthenticated = false;
        EXPECT_FALSE(agent->hooks().handleMeshDataFrame(RyByteArray("not a frame"), "WSS Mesh"));

        EXPECT_FALSE(agent->hooks().meshRelayConfigured());
        const RyJsonObject reply = RyJsonDocument::fromJson(R"({"meshV2": {"udpHost": "127.0.0.1", "udpPort": 9,
            "udpBindToken": "t", "transport": {"supportsUdp": true}}})").object();
        // The relay is now configured and has an address but is not ready: the service's reply
        // alone doesn't make it usable. The reset below must clear both the configured state and
        // the address.
        EXPECT_TRUE(agent->hooks().configureMeshUdpRelay(reply));
        EXPECT_TRUE(agent->hooks().meshRelayConfigured());
        EXPECT_EQ(agent->hooks().meshRelayAddress(), RyString("127.0.0.1"));
        EXPECT_FALSE(agent->hooks().meshRelayReady());
        agent->hooks().resetMeshRelay();
        EXPECT_FALSE(agent->hooks().meshRelayConfigured());
        EXPECT_TRUE(agent->hooks().meshRelayAddress().isEmpty());
    });
}

TEST(HalvoVpnAgentMeshTest, OfflineHooksReachThePlanesDriver)
{
    ScopedHome home("ry_agent_offline");
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    auto lines = std::make_shared<EventLog>();
    ry::test::runInLoop([&] {
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        parts.logTap = [lines](const RyString& line) { lines->add(line.toStdString().substr(10)); };
        auto agent = std::make_unique<HalvoVpnAgent>(RyString(ry::test::uniqueIpcName("agentoffline")), "tunvpn",
                                                     "HalvoVpnAgent", nullptr, std::move(parts));
        // These settings move the hotspot, the offline switch, the multicast group and the port
        // off their defaults (empty, false, empty, 0) before the driver is asked whether offline
        // mode is possible. Values go in as text, whatever the type of the key.
        EXPECT_TRUE(agent->setRemoteConfig("ws/hotspot", "hs-1"));
        EXPECT_TRUE(agent->setRemoteConfig("mesh_v2/offline_enabled", "true"));
        EXPECT_TRUE(agent->setRemoteConfig("mesh_v2/offline_multicast_group", "239.255.77.1"));
        EXPECT_TRUE(agent->setRemoteConfig("mesh_v2/offline_multicast_port", "47777"));
        EXPECT_TRUE(agent->meshPlane().offlineDriver().offlineModeEligible());

        // Nothing cached for the hotspot yet: the loss of the channel arms
        // nothing.
        agent->hooks().armOfflineFallback();
        EXPECT_FALSE(agent->offlineGraceTimer().isActive());
        // An empty list is enough: what arms the timer is that the hotspot has an entry in the
        // cache, not how many peers it holds.
        agent->meshPlane().peerMaps().cachedPeersByHotspot()["hs-1"] = RyJsonArray();
        agent->hooks().armOfflineFallback();
        EXPECT_TRUE(agent->offlineGraceTimer().isActive());
        agent->hooks().cancelOfflineFallback();
        EXPECT_FALSE(agent->offlineGraceTimer().isActive());

        // The grace timeout's start is refused without a signed local bundle.
        agent->hooks().startOfflineMode();
        EXPECT_EQ(lines->count("Mesh offline skipped: no valid signed local bundle for hotspot hs-1"), 1u);
        EXPECT_FALSE(agent->hooks().offlineActive());
        // The empty object carries no bundle, so the assignment is refused with a log line of its
        // own.
        agent->hooks().persistOfflineAssignment("hs-1", RyJsonObject());
        EXPECT_EQ(lines->count("Mesh offline assignment not persisted: missing or invalid signed offline bundle"), 1u);
        // Leaving without having entered must do no harm, and the socket stays closed.
        agent->hooks().leaveOfflineMode(false);
        EXPECT_FALSE(agent->meshPlane().offlineSocket().isOpen());
    });
}

// With the packet threads, what an operation on the agent's thread changed
// is in the snapshot published after it, even where the mesh asks for the
// snapshot before it changes anything: the relay named by the service (the
// address the relay worker takes datagrams from) and the relay forgotten.
TEST(HalvoVpnAgentMeshTest, TheThreadsSnapshotHoldsTheRelayAsTheOperationLeftIt)
{
    ScopedHome home("ry_agent_mesh");
    ScopedWorkFolder folder;
    ry::plat::proc::ScopedFakeSleepInhibitor inhibitor;
    ry::test::runInLoop([&] {
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        auto agent = std::make_unique<HalvoVpnAgent>(RyString(ry::test::uniqueIpcName("agentmesh")), "tunvpn",
                                                     "HalvoVpnAgent", nullptr, std::move(parts));
        MeshDataPlane& plane = agent->meshPlane().dataPlane();
        // The mode is switched before the relay is configured, so the change has to travel through
        // a published snapshot.
        plane.setMode(MeshDataPlaneMode::Threads);
        // No adapter opens here, so no packet thread runs: the test reads
        // the relay worker's snapshot itself.
        auto relayKnown = [&plane](std::uint32_t& address, std::uint16_t& port) {
            if (!plane.beginBatch(MeshDataPlane::Worker::Relay))
                return false;
            const MeshDataPlaneSnapshot& snapshot = *plane.batchSnapshot(MeshDataPlane::Worker::Relay);
            address = snapshot.relayAddress;
            port = snapshot.relayPort;
            return snapshot.relayAddressKnown;
        };
        std::uint32_t address = 0;
        std::uint16_t port = 0;

        const RyJsonObject reply = RyJsonDocument::fromJson(R"({"meshV2": {"udpHost": "127.0.0.1", "udpPort": 9,
            "udpBindToken": "t", "transport": {"supportsUdp": true}}})").object();
        ASSERT_TRUE(agent->hooks().configureMeshUdpRelay(reply));
        // The snapshot is published after the operation, not within the call, so the test polls
        // for it.
        ASSERT_TRUE(spinUntil([&] { return relayKnown(address, port); }, "a snapshot with the relay's address"));
        EXPECT_EQ(address, 0x7F000001u);
        EXPECT_EQ(port, 9u);

        agent->hooks().resetMeshRelay();
        EXPECT_TRUE(spinUntil([&] { return !relayKnown(address, port); }, "a snapshot without the relay"));
    }, std::chrono::seconds(90));
}
