// Shared holds are the hot path (every emission and liveness check); mutex
// holds guard the run-time services.
#include "core/base/RyMutex.h"
#include "core/base/RyRwLock.h"

#include <benchmark/benchmark.h>

namespace {

RyRwLock gSharedLock(0);
RyMutex gMutex(0);

void BM_ReadLockerUncontended(benchmark::State& state)
{
    for (auto _ : state) {
        RyRwLock::ReadLocker locker(&gSharedLock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLockerUncontended)->ThreadRange(1, 4);

void BM_MutexLockUnlock(benchmark::State& state)
{
    for (auto _ : state) {
        gMutex.lock();
        benchmark::ClobberMemory();
        gMutex.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexLockUnlock)->ThreadRange(1, 4);

}  // namespace
