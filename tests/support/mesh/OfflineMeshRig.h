// OfflineMeshRig: one agent's mesh plane ("agent-a", 10.7.0.1, hotspot
// "hs-1") set up for offline mode: a fixed identity, a recording fake
// offline socket, the six offline keys (group 239.255.77.1, port 47777), a
// signed local bundle and assignment from a TestOfflineSigner, and helpers
// that build the other members' bundles ("agent-b" has a real identity, so
// handshakes with it work), their gossips, negotiates and relays as the
// datagrams a peer would send. The home folder is private to the rig.
#pragma once

#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/OfflineAnnounce.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "client/agent/mesh/OfflineDatagram.h"
#include "client/agent/mesh/OfflineGossip.h"
#include "client/agent/mesh/OfflineNegotiate.h"
#include "client/agent/mesh/OfflineRelay.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2SignalMessage.h"
#include "support/fs/FsTestSupport.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeMeshDatagramSocket.h"
#include "support/mesh/MeshSessionRig.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

// The loop's hang guard in the offline tests: only a hang gets there, and a
// loaded machine under the sanitizers needs far longer than the default.
inline constexpr std::chrono::milliseconds kOfflineLoopHangLimit{120000};

class OfflineMeshRig {
public:
    OfflineMeshRig() : idA(MeshRigIdentity::fixed("agent-a", 1)), idB(MeshRigIdentity::fixed("agent-b", 129))
    {
        context.clientId = "agent-a";
        context.wsHotspot = "hs-1";
        context.ownIp = "10.7.0.1";
        context.steady = 100;
        context.offlineEligible = true;
        context.settings.enabled = true;
        context.settings.group = "239.255.77.1";
        context.settings.port = 47777;
        context.settings.graceMs = 300;
        auto fake = std::make_unique<FakeMeshDatagramSocket>();
        socket = fake.get();
        plane = std::make_unique<MeshPlane>(context, nullptr, std::move(fake));
        plane->peerMaps().TEST_setSaveDelayMs(600000);
        idA.adoptInto(plane->meshIdentity());
        local = signer.signedBundle(fields("agent-a", "10.7.0.1", &idA));
        OfflineAssignment own;
        own.ip = "10.7.0.1";
        own.subnet = "10.7.0.0/24";
        own.gateway = "10.7.0.254";
        own.prefix = 24;
        own.mtu = 1280;
        own.offlineBundle = local.toSignedJson();
        plane->peerMaps().cachedAssignments()["hs-1"] = own;
    }

    // Handler tests: offline mode counts as running while `running` is set,
    // the socket as bound while it is open.
    void runWithoutDriver()
    {
        socket->open = true;
        plane->offlineHandler().setDriverHooks([this] { return running; }, [this] { return socket->open; });
    }

    // Unsigned fields of a member of hs-1; with an identity its real keys.
    static MeshOfflineBundle fields(const char* clientId, const char* address, const MeshRigIdentity* identity)
    {
        MeshOfflineBundle bundle = TestOfflineSigner::fields(clientId, address, "hs-1");
        if (identity != nullptr)
            bundle.meshV2 = identity->info();
        return bundle;
    }
    MeshOfflineBundle member(const char* clientId, const char* address) const
    {
        return signer.signedBundle(fields(clientId, address, clientId == idB.clientId ? &idB : nullptr));
    }
    MeshOfflineBundle bundleB() const { return member("agent-b", "10.7.0.2"); }

    // The hotspot's member lists hold these members; the directory is
    // rebuilt from them.
    void listMembers(const std::vector<MeshOfflineBundle>& bundles)
    {
        RyJsonArray list;
        for (const MeshOfflineBundle& bundle : bundles)
            list.append(RyJsonValue(TestOfflineSigner::memberObject(bundle)));
        plane->peerMaps().endpointsCache()["hs-1"] = list;
        plane->peerMaps().cachedPeersByHotspot()["hs-1"] = list;
        plane->peerMaps().refreshPeerDirectory();
    }

    OfflineGossip gossipOf(const MeshOfflineBundle& source, const std::vector<MeshOfflineBundle>& peers = {}) const
    {
        OfflineGossip gossip;
        gossip.groupHash = source.groupHash;
        gossip.sourceBundle = source;
        for (const MeshOfflineBundle& peer : peers)
            gossip.peers.append(RyJsonValue(peer.toSignedJson()));
        return gossip;
    }

    // A session-open from B to A with a fresh, valid ephemeral key.
    OfflineNegotiate openFromB(const RyString& sessionId) const
    {
        MeshV2KeyPair pair;
        EXPECT_TRUE(MeshV2Crypto::generateX25519KeyPair(pair));
        OfflineNegotiate negotiate;
        negotiate.groupHash = local.groupHash;
        negotiate.control.action = MeshV2SignalAction::SessionOpen;
        negotiate.control.sourceClientId = "agent-b";
        negotiate.control.targetClientId = "agent-a";
        negotiate.control.sessionId = sessionId;
        negotiate.control.ephemeralPubKey = pair.publicKey;
        negotiate.control.keyVersion = 1;
        return negotiate;
    }

    OfflineRelay relayTo(const char* target, const char* relayId, int ttl, const char* previousHop) const
    {
        OfflineRelay relay;
        relay.groupHash = local.groupHash;
        relay.relayId = relayId;
        relay.sourceClientId = "agent-c";
        relay.targetClientId = target;
        relay.previousHopClientId = previousHop;
        relay.ttl = ttl;
        relay.payloadKind = kOfflineRelayData;
        relay.dataFrameBase64 = "AAAA";
        return relay;
    }

    // B keyed with A, offline at host:port (a session record as the machine
    // leaves it, with the given receive key).
    MeshSession& keyedSessionWithB(const char* host, std::uint16_t port, const RyByteArray& receiveKey = {})
    {
        MeshSession session;
        session.peerClientId = "agent-b";
        session.sessionId = "0123456789abcdef0123456789abcdef";
        session.peerFingerprint = idB.info().fingerprint;
        session.peerStaticEncryptionPublicKey = idB.staticPublic;
        session.peerKeyVersion = 1;
        session.sendKey = RyByteArray(RyString(32, 'k'));
        session.receiveKey = receiveKey.isEmpty() ? RyByteArray(RyString(32, 'r')) : receiveKey;
        session.keysReady = true;
        session.established = true;
        session.offlineTransport = true;
        session.offlineEndpointKnown = true;
        session.offlineHost = host;
        session.offlinePort = port;
        EXPECT_TRUE(plane->sessionTable().store(std::move(session)));
        return *plane->sessionTable().find("agent-b");
    }

    // The JSON objects sent on the offline socket, in order.
    std::vector<RyJsonObject> sentObjects() const
    {
        std::vector<RyJsonObject> out;
        for (const FakeMeshDatagramSocket::Sent& sent : socket->sent)
            out.push_back(RyJsonDocument::fromJsonBytes(sent.bytes).object());
        return out;
    }

    ScopedHome home{"ry_offline_mesh"};
    TestOfflineSigner signer;
    FakeMeshContext context;
    MeshRigIdentity idA;
    MeshRigIdentity idB;
    FakeMeshDatagramSocket* socket = nullptr;
    std::unique_ptr<MeshPlane> plane;
    MeshOfflineBundle local;
    bool running = true;
};
