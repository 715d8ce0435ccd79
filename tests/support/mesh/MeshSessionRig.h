// MeshSessionRig: two agents' mesh planes ("agent-a" and "agent-b") with
// fixed identities adopted in memory, each listing the other in its peer
// directory as verified, joined by a FakeSignalBus and recording the
// sessionEstablished events of each side. Identities are derived from fixed
// private key bytes, so transcripts can be recomputed elsewhere.
#pragma once

#include "client/agent/mesh/MeshIdentity.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSessionEvents.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeSignalBus.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Base64 of 32 bytes counting up from `first`: a fixed private key.
inline RyString meshRigKeyText(int first)
{
    RyByteArray bytes;
    for (int i = 0; i < 32; ++i)
        bytes.append(static_cast<char>((first + i) & 0xFF));
    return RyString(bytes.toBase64());
}

struct MeshRigIdentity {
    RyString clientId;
    RyString identityPrivate;
    RyString identityPublic;
    RyString staticPrivate;
    RyString staticPublic;
    int keyVersion = 1;

    static MeshRigIdentity fixed(const char* clientId, int seed, int keyVersion = 1)
    {
        MeshRigIdentity id;
        id.clientId = clientId;
        id.identityPrivate = meshRigKeyText(seed);
        id.staticPrivate = meshRigKeyText(seed + 64);
        id.keyVersion = keyVersion;
        EXPECT_TRUE(MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::Ed25519, id.identityPrivate, id.identityPublic));
        EXPECT_TRUE(MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, id.staticPrivate, id.staticPublic));
        return id;
    }

    MeshE2eeInfo info() const
    {
        MeshE2eeInfo info;
        info.capable = true;
        info.identityPublicKey = identityPublic;
        info.staticEncryptionPublicKey = staticPublic;
        info.fingerprint = "fp-" + clientId;
        info.verifiedAt = "2026-01-01T00:00:00Z";
        info.keyVersion = keyVersion;
        return info;
    }

    void adoptInto(MeshIdentity& identity) const
    {
        MeshIdentitySnapshot snapshot;
        snapshot.info = info();
        snapshot.identityPrivateKey = identityPrivate;
        snapshot.staticEncryptionPrivateKey = staticPrivate;
        RyString error;
        EXPECT_TRUE(identity.TEST_adopt(std::move(snapshot), &error)) << error;
    }

    // The device object the coordination service would list.
    RyJsonObject device(const char* reservedIp) const
    {
        RyJsonObject object;
        object.insert("id", RyJsonValue(clientId));
        object.insert("reservedIp", RyJsonValue(reservedIp));
        object.insert("meshV2", RyJsonValue(info().toJson()));
        return object;
    }
};

// Records each establishment, then passes it on to `next` when set (the
// plane's data path in the data-path tests).
struct RecordingSessionEvents : MeshSessionEvents {
    void sessionEstablished(const RyString& peerClientId) override
    {
        peers.push_back(peerClientId);
        if (next != nullptr)
            next->sessionEstablished(peerClientId);
    }
    std::vector<RyString> peers;
    MeshSessionEvents* next = nullptr;
};

class MeshSessionRig {
public:
    // A's relay socket is `socketA` when given (a real one otherwise).
    explicit MeshSessionRig(int keyVersionA = 1, int keyVersionB = 1,
                            std::unique_ptr<MeshDatagramSocket> socketA = nullptr)
        : idA(MeshRigIdentity::fixed("agent-a", 1, keyVersionA)),
          idB(MeshRigIdentity::fixed("agent-b", 129, keyVersionB)),
          a(std::make_unique<MeshPlane>(contextA, std::move(socketA))), b(std::make_unique<MeshPlane>(contextB)),
          bus(contextA, *a, contextB, *b)
    {
        contextA.clientId = idA.clientId;
        contextB.clientId = idB.clientId;
        contextA.steady = contextB.steady = 100;
        setUp(*a, idA, idB, "10.0.0.2", eventsA);
        setUp(*b, idB, idA, "10.0.0.1", eventsB);
    }

    // B restarts: a fresh plane over the same identity, with no sessions.
    void restartB()
    {
        b = std::make_unique<MeshPlane>(contextB);
        setUp(*b, idB, idA, "10.0.0.1", eventsB);
        bus.replacePlane(1, *b);
    }

    // `peerAsSeen` is listed in `plane`'s directory (a changed copy lets a
    // test publish another key or key version).
    static void setUp(MeshPlane& plane, const MeshRigIdentity& own, const MeshRigIdentity& peerAsSeen,
                      const char* peerIp, RecordingSessionEvents& events)
    {
        own.adoptInto(plane.meshIdentity());
        list(plane, own, peerAsSeen.device(peerIp));
        plane.sessionMachine().setEvents(&events);
    }

    static void list(MeshPlane& plane, const MeshRigIdentity& own, const RyJsonObject& peerDevice)
    {
        RyJsonArray devices;
        devices.append(RyJsonValue(peerDevice));
        plane.peerDirectory().rebuild(devices, own.clientId);
    }

    const MeshPeerEntry& entryOfB() const { return *a->peerDirectory().find(idB.clientId); }
    const MeshPeerEntry& entryOfA() const { return *b->peerDirectory().find(idA.clientId); }

    MeshSession* sessionOnA() { return a->sessionTable().find(idB.clientId); }
    MeshSession* sessionOnB() { return b->sessionTable().find(idA.clientId); }

    void expectInvariants() const
    {
        RyString problem;
        EXPECT_TRUE(a->sessionTable().checkIndexInvariant(&problem)) << "A: " << problem;
        EXPECT_TRUE(b->sessionTable().checkIndexInvariant(&problem)) << "B: " << problem;
    }

    // A opens and the bus runs the handshake to the end.
    void establish()
    {
        a->sessionMachine().openMeshSession(entryOfB(), false);
        bus.pump();
    }

    FakeMeshContext contextA;
    FakeMeshContext contextB;
    MeshRigIdentity idA;
    MeshRigIdentity idB;
    RecordingSessionEvents eventsA;
    RecordingSessionEvents eventsB;
    std::unique_ptr<MeshPlane> a;
    std::unique_ptr<MeshPlane> b;
    FakeSignalBus bus;
};
