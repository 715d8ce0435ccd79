// RyPointer from a raw pointer: the connection path makes one for every
// request (a responder guards its session) and several per connection (the
// server and the new session), so both the per-use and the per-life cost
// show here. ObjectLife is the floor: an object made and destroyed with no
// pointer to it.
#include "core/object/RyPointer.h"

#include <benchmark/benchmark.h>

namespace {

// A pointer to an object that already has its record: the per-request case.
void BM_PointerToATrackedObject(benchmark::State& state)
{
    static RyObject* shared = nullptr;
    if (state.thread_index() == 0) {
        shared = new RyObject;
        RyPointer<RyObject> first(shared);
        benchmark::DoNotOptimize(first.data());
    }
    // Every thread's first pointer is made after the record exists: the
    // benchmark's threads start the loop together.
    for (auto _ : state) {
        RyPointer<RyObject> pointer(shared);
        benchmark::DoNotOptimize(pointer.data());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_PointerToATrackedObject)->ThreadRange(1, 4)->UseRealTime();

// The first pointer to a fresh object: one record made per object life.
void BM_ObjectLifeWithOnePointer(benchmark::State& state)
{
    for (auto _ : state) {
        auto* object = new RyObject;
        {
            RyPointer<RyObject> pointer(object);
            benchmark::DoNotOptimize(pointer.data());
        }
        delete object;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectLifeWithOnePointer);

// A life with a pointer made three more times, as a session's first request
// does (the accept's guard, the responder, the closing handler).
void BM_ObjectLifeWithFourPointers(benchmark::State& state)
{
    for (auto _ : state) {
        auto* object = new RyObject;
        for (int i = 0; i < 4; ++i) {
            RyPointer<RyObject> pointer(object);
            benchmark::DoNotOptimize(pointer.data());
        }
        delete object;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectLifeWithFourPointers);

void BM_ObjectLife(benchmark::State& state)
{
    for (auto _ : state) {
        auto* object = new RyObject;
        benchmark::DoNotOptimize(object);
        delete object;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjectLife);

}  // namespace
