// Cost of Mesh V2 handshakes on the agent's thread, two planes joined by the
// fake signalling bus: "Initial" is a whole open, ack, finalize and ready
// from no session; "Rekey" a make-before-break rekey of an established
// session through to promotion on both sides; "Responder" only the answer to
// one session-open (what a flood of opens costs the responder).
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeSignalBus.h"

#include <benchmark/benchmark.h>

namespace {

struct BenchParty {
    RyString clientId;
    RyString identityPrivate;
    RyString identityPublic;
    RyString staticPrivate;
    RyString staticPublic;

    explicit BenchParty(const char* id) : clientId(id)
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
        info.fingerprint = "fp-" + clientId;
        info.verifiedAt = "2026-01-01T00:00:00Z";
        info.keyVersion = 1;
        return info;
    }

    void setUp(MeshPlane& plane, const BenchParty& peer, const char* peerIp) const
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

struct BenchPair {
    BenchParty partyA{"agent-a"};
    BenchParty partyB{"agent-b"};
    FakeMeshContext contextA;
    FakeMeshContext contextB;
    MeshPlane a{contextA};
    MeshPlane b{contextB};
    FakeSignalBus bus{contextA, a, contextB, b};

    BenchPair()
    {
        contextA.clientId = partyA.clientId;
        contextB.clientId = partyB.clientId;
        partyA.setUp(a, partyB, "10.0.0.2");
        partyB.setUp(b, partyA, "10.0.0.1");
    }
    const MeshPeerEntry& entryOfB() const { return *a.peerDirectory().find("agent-b"); }
};

void Initial(benchmark::State& state)
{
    BenchPair pair;
    for (auto _ : state) {
        // A new second each time keeps the per-peer open limit out of it.
        pair.bus.advance(1);
        pair.a.sessionTable().clearMeshSessions();
        pair.b.sessionTable().clearMeshSessions();
        pair.a.sessionMachine().openMeshSession(pair.entryOfB(), false);
        pair.bus.pump();
        pair.bus.delivered.clear();
    }
    if (!pair.a.sessionTable().find("agent-b")->established)
        state.SkipWithError("the handshake did not complete");
}
BENCHMARK(Initial)->Unit(benchmark::kMicrosecond);

void Rekey(benchmark::State& state)
{
    BenchPair pair;
    pair.a.sessionMachine().openMeshSession(pair.entryOfB(), false);
    pair.bus.pump();
    RyString before = pair.a.sessionTable().find("agent-b")->sessionId;
    for (auto _ : state) {
        pair.bus.advance(1);
        pair.a.sessionMachine().openMeshSession(pair.entryOfB(), true);
        pair.bus.pump();
        pair.bus.delivered.clear();
    }
    if (pair.a.sessionTable().find("agent-b")->sessionId == before || pair.contextA.lines.size() > 0)
        state.SkipWithError("the rekey did not promote");
}
BENCHMARK(Rekey)->Unit(benchmark::kMicrosecond);

void Responder(benchmark::State& state)
{
    BenchPair pair;
    pair.a.sessionMachine().openMeshSession(pair.entryOfB(), false);
    pair.bus.collect();
    const RyJsonObject open = pair.bus.queue.front().json();
    std::int64_t second = 1;
    for (auto _ : state) {
        pair.contextB.steady = ++second;
        pair.b.sessionMachine().handleMeshSignal(open);
        pair.contextB.sentTexts.clear();
    }
}
BENCHMARK(Responder)->Unit(benchmark::kMicrosecond);

}  // namespace
