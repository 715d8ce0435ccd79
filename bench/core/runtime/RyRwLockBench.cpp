// Shared holds are the hot path (every emission and liveness check); mutex
// holds guard the run-time services, recursive holds the mode-1 forms.
#include "core/base/RyMutex.h"
#include "core/base/RyRecursiveMutex.h"
#include "core/base/RyRwLock.h"

#include <benchmark/benchmark.h>

namespace {

// Times an acquire and release pair on each kind of lock, at one, two and four threads, with
// nothing inside the hold but a compiler barrier. Google Benchmark runs the function once per
// thread, so the locks live at namespace scope: a local one would give each thread its own lock
// and no contention. Shared and exclusive holds use separate locks.
RyRwLock gSharedLock(0);
RyRwLock gWriteLock(0);
RyMutex gMutex(0);
RyRecursiveMutex gRecursive;

void BM_ReadLockerUncontended(benchmark::State& state)
{
    for (auto _ : state) {
        RyRwLock::ReadLocker locker(&gSharedLock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLockerUncontended)->ThreadRange(1, 4);

void BM_WriteLocker(benchmark::State& state)
{
    for (auto _ : state) {
        RyRwLock::WriteLocker locker(&gWriteLock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLocker)->ThreadRange(1, 4);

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

void BM_RecursiveLockUnlock(benchmark::State& state)
{
    for (auto _ : state) {
        // The inner lock is taken while this thread already owns the mutex, and two unlocks must
        // follow before another thread can enter.
        gRecursive.lock();
        gRecursive.lock();
        benchmark::ClobberMemory();
        gRecursive.unlock();
        gRecursive.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecursiveLockUnlock)->ThreadRange(1, 4);

}  // namespace
