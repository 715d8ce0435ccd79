// A signal emitted to the slots connected by key, on the emitting thread:
// every readiness report, read and finished write of a socket emits one or
// two, so what an emission costs besides the slots themselves shows here.
#include "core/object/RyObject.h"

#include <benchmark/benchmark.h>

namespace {

class EmitBenchSender : public RyObject {
public:
    RY_OBJECT_CLASS(EmitBenchSender, RyObject)

    void ping() { emitSignalByNameAndKey("ping", RySignalKey::of(&EmitBenchSender::ping)); }
};

void BM_EmitToSlots(benchmark::State& state)
{
    EmitBenchSender sender;
    std::int64_t calls = 0;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        RyObject::connectLambda(&sender, &EmitBenchSender::ping, [&calls] { ++calls; });
    for (auto _ : state)
        sender.ping();
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitToSlots)->Arg(1)->Arg(4);

}  // namespace
