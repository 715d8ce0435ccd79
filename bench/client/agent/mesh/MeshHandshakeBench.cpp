// Cost of Mesh V2 handshakes on the agent's thread, two planes joined by the
// fake signalling bus: "Initial" is a whole open, ack, finalize and ready
// from no session; "Rekey" a make-before-break rekey of an established
// session through to promotion on both sides; "Responder" only the answer to
// one session-open (what a flood of opens costs the responder).
#include "bench/client/agent/mesh/MeshBenchPair.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "core/types/RyJsonDocument.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeSignalBus.h"

#include <benchmark/benchmark.h>

namespace {

void Initial(benchmark::State& state)
{
    MeshBenchPair pair;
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
    MeshBenchPair pair;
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
    MeshBenchPair pair;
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
