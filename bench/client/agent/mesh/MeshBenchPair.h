// MeshBenchPair: two agents' mesh planes ("agent-a" at 10.0.0.1 and
// "agent-b" at 10.0.0.2) with fresh identities adopted in memory, each
// listing the other in its peer directory, joined by a FakeSignalBus. Shared
// by the mesh benchmarks; no session is open yet.
#pragma once

#include "client/agent/mesh/MeshPlane.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeSignalBus.h"

#include <utility>

// Builds two mesh agents in memory that are ready to open a session with each other. Each party
// owns its key pairs and installs them in its plane, and gives the other side just the public half
// through a one-entry peer directory. The pair wires contexts, planes and bus together in its
// constructor. A benchmark then opens a session with entryOfB and pumps the bus to carry the
// signals.
struct MeshBenchParty {
    RyString clientId;
    RyString identityPrivate;
    RyString identityPublic;
    RyString staticPrivate;
    RyString staticPublic;

    explicit MeshBenchParty(const char* id) : clientId(id)
    {
        MeshV2Crypto::generateKeyPair(MeshV2KeyAlgorithm::Ed25519, identityPublic, identityPrivate);
        MeshV2Crypto::generateKeyPair(MeshV2KeyAlgorithm::X25519, staticPublic, staticPrivate);
    }

    MeshE2eeInfo info() const
    {
        MeshE2eeInfo info;
        info.capable = true;
        info.identityPublicKey = identityPublic;
        info.staticEncryptionPublicKey = staticPublic;
        // A readable label such as "fp-agent-a", not a digest of the keys.
        info.fingerprint = "fp-" + clientId;
        info.verifiedAt = "2026-01-01T00:00:00Z";
        info.keyVersion = 1;
        return info;
    }

    // Installs this party's private keys in the plane and lists the peer, with public keys and
    // address, as the directory's one device. The address is the peer's, not the party's own.
    void setUp(MeshPlane& plane, const MeshBenchParty& peer, const char* peerIp) const
    {
        MeshIdentitySnapshot snapshot;
        snapshot.info = info();
        snapshot.identityPrivateKey = identityPrivate;
        snapshot.staticEncryptionPrivateKey = staticPrivate;
        plane.meshIdentity().TEST_adopt(std::move(snapshot));
        RyJsonObject device;
        device.insert("id", RyJsonValue(peer.clientId));
        device.insert("reservedIp", RyJsonValue(peerIp));
        device.insert("meshV2", RyJsonValue(peer.info().toJson()));
        RyJsonArray devices;
        devices.append(RyJsonValue(device));
        plane.peerDirectory().rebuild(devices, clientId);
    }
};

struct MeshBenchPair {
    // Members are built in this order and destroyed in reverse: planes refer to contexts and the
    // bus to both, so the bus must stay last.
    MeshBenchParty partyA{"agent-a"};
    MeshBenchParty partyB{"agent-b"};
    FakeMeshContext contextA;
    FakeMeshContext contextB;
    MeshPlane a{contextA};
    MeshPlane b{contextB};
    FakeSignalBus bus{contextA, a, contextB, b};

    MeshBenchPair()
    {
        contextA.clientId = partyA.clientId;
        contextB.clientId = partyB.clientId;
        partyA.setUp(a, partyB, "10.0.0.2");
        partyB.setUp(b, partyA, "10.0.0.1");
    }
    // Dereferences the lookup without a check, relying on the constructor having listed agent-b in
    // a's directory.
    const MeshPeerEntry& entryOfB() const { return *a.peerDirectory().find("agent-b"); }
};
