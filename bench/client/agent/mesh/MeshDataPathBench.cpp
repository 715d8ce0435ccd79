// Cost of the Mesh V2 data path on the agent's thread, one packet at a time
// as the adapter hands them over: "Send" seals one IPv4 packet into a frame
// for the channel; "RoundTrip" also opens it on the other plane, checks its
// addresses and hands it to the (recording) adapter. Two planes with an
// established session; rekeying is switched off so every iteration is the
// same work.
#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "core/types/RyJsonArray.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeSignalBus.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Measures sealing a packet on plane A and, in the second benchmark, opening it again on plane B.
// The pair supplies two planes with exchanged public keys, and prepare fixes the transport and
// opens the session by pumping the signalling bus. After that no signalling is needed: sealed
// frames land in contextA.sentFrames, from where RoundTrip feeds them to B by hand. Both loops
// empty the recording lists as they go, and a check after the loop rejects runs in which the
// traffic did not flow.
struct DataPathBenchParty {
    RyString clientId;
    RyString identityPrivate;
    RyString identityPublic;
    RyString staticPrivate;
    RyString staticPublic;

    explicit DataPathBenchParty(const char* id) : clientId(id)
    {
        // The public key is the first output argument and the private key the second; swapping
        // them would publish the private one through info.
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

    // The private keys go into this party's own plane, while the directory entry carries the
    // peer's id, address and public keys.
    void setUp(MeshPlane& plane, const DataPathBenchParty& peer, const char* peerIp) const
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

struct DataPathBenchPair {
    DataPathBenchParty partyA{"agent-a"};
    DataPathBenchParty partyB{"agent-b"};
    FakeMeshContext contextA;
    FakeMeshContext contextB;
    MeshPlane a{contextA};
    MeshPlane b{contextB};
    // Refers to the contexts and planes above, so it has to be declared after them.
    FakeSignalBus bus{contextA, a, contextB, b};

    DataPathBenchPair()
    {
        contextA.clientId = partyA.clientId;
        contextB.clientId = partyB.clientId;
        partyA.setUp(a, partyB, "10.0.0.2");
        partyB.setUp(b, partyA, "10.0.0.1");
    }
    const MeshPeerEntry& entryOfB() const { return *a.peerDirectory().find("agent-b"); }
};

RyByteArray dataPathBenchPacket(std::int64_t size)
{
    std::string bytes(static_cast<std::size_t>(size), '\x5a');
    const unsigned char header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    for (int i = 0; i < 20; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(header[i]);
    return RyByteArray(bytes.data(), bytes.size());
}

// Settings and own addresses are in place before the session is opened, so the handshake already
// runs under them. The pump then carries the signals between the two planes.
void prepare(DataPathBenchPair& pair)
{
    for (FakeMeshContext* context : {&pair.contextA, &pair.contextB}) {
        // With this transport the frames end up in the context's sentFrames under the label "WSS
        // Mesh", which both benchmarks rely on.
        context->supportedTransports = "wss";
        context->rekeyPacketLimit = 0;
        context->rekeyInterval = 0;
    }
    pair.contextA.ownIp = "10.0.0.1";
    pair.contextB.ownIp = "10.0.0.2";
    pair.a.sessionMachine().openMeshSession(pair.entryOfB(), false);
    pair.bus.pump();
}

void Send(benchmark::State& state)
{
    DataPathBenchPair pair;
    prepare(pair);
    const RyByteArray packet = dataPathBenchPacket(state.range(0));
    RyString transport;
    for (auto _ : state) {
        pair.a.dataPath().sendTunPacketToPeer(packet, transport);
        // Emptied inside the timed loop, so its small cost is counted, but memory does not grow
        // with the iterations.
        pair.contextA.sentFrames.clear();
    }
    // The send writes the label of the channel it used. A session that never came up leaves it
    // empty and the run is reported as an error.
    if (transport != RyString("WSS Mesh"))
        state.SkipWithError("no frame was sent");
    // Counts the bytes of the plain packet, not of the larger sealed frame.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void RoundTrip(benchmark::State& state)
{
    DataPathBenchPair pair;
    prepare(pair);
    const RyByteArray packet = dataPathBenchPacket(state.range(0));
    RyString transport;
    for (auto _ : state) {
        pair.a.dataPath().sendTunPacketToPeer(packet, transport);
        // Stands in for the channel: the frames A recorded are handed straight to B, under the
        // label of the transport they were sent on.
        for (const RyByteArray& frame : pair.contextA.sentFrames)
            pair.b.dataPath().handleMeshDataFrame(frame, "WSS Mesh");
        pair.contextA.sentFrames.clear();
        pair.contextB.tunPackets.clear();
    }
    // One packet must give one delivered frame, so the counter has to equal the iterations; a
    // frame dropped on opening or at the address check would show here.
    if (pair.contextB.rxFrames != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("not every frame was delivered");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(Send)->Arg(64)->Arg(1320);
BENCHMARK(RoundTrip)->Arg(64)->Arg(1320);
