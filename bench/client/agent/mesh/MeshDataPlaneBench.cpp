// Cost of the data plane's per-packet work on a worker, beside the agent's
// one-thread path in MeshDataPathBench: "Decide" is MeshFastPath's outbound
// decision alone over a snapshot; "SealAndSend" is the Tun worker's body
// for one packet (decision, kept-context seal, hand to a device that
// discards it); "OpenAndWrite" is the Relay worker's body for one frame
// (in-place read, window, kept-context open, commit, route authority, the
// adapter write), with the frames sealed beforehand by the peer's kept
// state in rounds. Offline-direct sessions, so no relay is needed;
// rekeying is off.
#include "bench/client/agent/mesh/MeshBenchPair.h"
#include "client/agent/mesh/MeshDataPlane.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionCrypto.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Runs the data plane's worker code on the benchmark's own thread, with this class taking the
// place of sockets and adapter. prepareOffline opens a session, marks it offline-direct on both
// planes and publishes it, and beginBatch then readies a worker to use it. Decide times the
// routing choice alone, SealAndSend the outbound path and OpenAndWrite the inbound one. Sends and
// adapter writes report success at once, while anything the worker passes back is counted in
// handOvers, which must stay zero for a run to be valid.
class DiscardingPlaneIo : public MeshDataPlaneIo {
public:
    int sendToRelay(const std::uint8_t*, std::size_t size, RyString&) override
    {
        bytes += size;
        return 0;
    }
    int sendToEndpoint(const std::uint8_t*, std::size_t size, std::uint32_t, std::uint16_t, RyString&) override
    {
        bytes += size;
        return 0;
    }
    bool writeToAdapter(const std::uint8_t*, std::size_t size) override
    {
        bytes += size;
        return true;
    }
    void handOverPacket(const std::uint8_t*, std::size_t) override { ++handOvers; }
    void handOverDatagram(MeshFastPath::InboundSource, const std::uint8_t*, std::size_t, std::uint32_t,
                          std::uint16_t) override
    {
        ++handOvers;
    }
    std::uint64_t bytes = 0;
    std::uint64_t handOvers = 0;
};

std::string dataPlaneBenchPacket(std::int64_t size, bool fromB)
{
    std::string bytes(static_cast<std::size_t>(size), '\x5a');
    unsigned char header[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    if (fromB) {
        header[15] = 2;
        header[19] = 1;
    }
    for (int i = 0; i < 20; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(header[i]);
    return bytes;
}

void prepareOffline(MeshBenchPair& pair)
{
    for (FakeMeshContext* context : {&pair.contextA, &pair.contextB}) {
        context->rekeyPacketLimit = 0;
        context->rekeyInterval = 0;
        // Set before the session is opened, together with the rekey limits, so the planes see an
        // offline socket from the start.
        context->offlineSocket = true;
    }
    pair.contextA.ownIp = "10.0.0.1";
    pair.contextB.ownIp = "10.0.0.2";
    pair.a.sessionMachine().openMeshSession(pair.entryOfB(), false);
    pair.bus.pump();
    for (MeshPlane* plane : {&pair.a, &pair.b}) {
        // The table is walked for the peer names, and findMeshPeer gives the session that can be
        // changed.
        for (const auto& [peer, record] : plane->sessionTable().meshSessions()) {
            MeshSession& session = plane->sessionTable().findMeshPeer(peer);
            session.offlineTransport = true;
            session.offlineEndpointKnown = true;
            // OpenAndWrite passes this same address and port as the origin of its frames; change
            // them together.
            session.offlineHost = "192.168.7.2";
            session.offlinePort = 41000;
        }
        // Has to follow the edits above, because the workers decide over a published snapshot and
        // not over the live session table.
        plane->dataPlane().publish();
    }
}

void Decide(benchmark::State& state)
{
    MeshBenchPair pair;
    prepareOffline(pair);
    pair.a.dataPlane().beginBatch(MeshDataPlane::Worker::Tun);
    const auto snapshot = pair.a.dataPlane().TEST_snapshot(MeshDataPlane::Worker::Tun);
    const std::string packet = dataPlaneBenchPacket(state.range(0), false);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
    for (auto _ : state) {
        const MeshFastPath::OutboundDecision decision =
            MeshFastPath::outbound(*snapshot, bytes, packet.size(), pair.contextA.steady);
        benchmark::DoNotOptimize(decision);
    }
    // Repeats the decision once, untimed, on the same input. Any other outcome would mean the loop
    // had timed a different path from the one SealAndSend takes.
    if (MeshFastPath::outbound(*snapshot, bytes, packet.size(), pair.contextA.steady).action
        != MeshFastPath::Outbound::OfflineDirect)
        state.SkipWithError("the packet does not stay on the worker");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void SealAndSend(benchmark::State& state)
{
    MeshBenchPair pair;
    prepareOffline(pair);
    MeshDataPlane& plane = pair.a.dataPlane();
    // Called once, so the whole loop runs as a single batch and the cost of starting one is not in
    // the figure.
    plane.beginBatch(MeshDataPlane::Worker::Tun);
    DiscardingPlaneIo io;
    const std::string packet = dataPlaneBenchPacket(state.range(0), false);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
    for (auto _ : state)
        plane.outboundPacket(MeshDataPlane::Worker::Tun, io, bytes, packet.size(), pair.contextA.steady);
    // The plane is new in this run, so its counter starts from nothing and must match the
    // iterations exactly.
    if (io.handOvers != 0 || plane.txFrames() != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("packets left the worker");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void OpenAndWrite(benchmark::State& state)
{
    MeshBenchPair pair;
    prepareOffline(pair);
    MeshDataPlane& planeA = pair.a.dataPlane();
    planeA.beginBatch(MeshDataPlane::Worker::Lan);
    pair.b.dataPlane().beginBatch(MeshDataPlane::Worker::Tun);
    // Takes B's sealing state for agent-a out of its snapshot, so frames can be sealed directly
    // without B's outbound path. The session must have been published and B's batch begun before
    // this.
    MeshSessionCrypto& senderB = *pair.b.dataPlane().TEST_snapshot(MeshDataPlane::Worker::Tun)->peer("agent-a")->session->crypto;
    const std::string packet = dataPlaneBenchPacket(state.range(0), true);
    constexpr std::size_t kRound = 256;
    // The buffers are sized once for the sealed form of the packet and reused in each round.
    std::vector<std::vector<std::uint8_t>> frames(kRound, std::vector<std::uint8_t>(senderB.frameSize(packet.size())));
    DiscardingPlaneIo io;
    // Starts at the end of a round, so the first iteration seals the first 256 frames; iterations
    // 256, 512 and so on seal the next ones.
    std::size_t next = kRound;
    const std::uint32_t endpoint = (192u << 24) | (168u << 16) | (7u << 8) | 2u;
    for (auto _ : state) {
        if (next == kRound) {
            state.PauseTiming();
            // Each frame takes a fresh send counter, since the receiver's window refuses a counter
            // it has already accepted and a round could not be replayed. Sealing is untimed, and
            // pausing once per 256 frames spreads the cost of the pause itself.
            for (auto& frame : frames)
                senderB.sealFrame(MeshCryptoSlot::Agent, senderB.takeSendCounter(),
                                  reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size(), frame.data(),
                                  frame.size());
            next = 0;
            state.ResumeTiming();
        }
        const std::vector<std::uint8_t>& frame = frames[next++];
        // Frames are fed in the order they were sealed, so their counters rise steadily, and they
        // enter through A's Lan worker as offline traffic.
        planeA.inboundDatagram(MeshDataPlane::Worker::Lan, io, MeshFastPath::InboundSource::Offline, frame.data(),
                               frame.size(), endpoint, 41000);
    }
    // A frame that was refused, or handed to the agent's thread, breaks one of these two
    // conditions.
    if (io.handOvers != 0 || planeA.rxFrames() != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("frames left the worker");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

// The arguments are packet sizes in bytes, header included.
BENCHMARK(Decide)->Arg(1420);
BENCHMARK(SealAndSend)->Arg(64)->Arg(1420);
BENCHMARK(OpenAndWrite)->Arg(64)->Arg(1420);
