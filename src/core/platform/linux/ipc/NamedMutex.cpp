/*
 * Shares a pthread mutex between processes by placing it in a mapped object file. The creator
 * initialises it through initialiseMutex; later openers map the same page and use it as it is. The
 * three lock calls pass their return code to finish_(), which turns it into an outcome and runs
 * the enter hook; unlock() runs the matching leave hook.
 */
#include "core/platform/ipc/NamedMutex.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/ipc/IpcScopeInternal.h"

#include <cerrno>
#include <pthread.h>
#include <time.h>

namespace ry::plat {

namespace {

// The mutex lives at the start of a page of its own.
constexpr std::uint64_t kMutexPageSize = 4096;
static_assert(sizeof(pthread_mutex_t) <= kMutexPageSize);

bool initialiseMutex(void* view, void*)
{
    pthread_mutexattr_t attr;
    int rc = ::pthread_mutexattr_init(&attr);
    if (rc == 0)
        rc = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = ::pthread_mutex_init(static_cast<pthread_mutex_t*>(view), &attr);
    ::pthread_mutexattr_destroy(&attr);
    // pthread calls return their error instead of setting errno, while NamedObjectFile::open reads
    // errno after a failed initialiser.
    errno = rc;
    return rc == 0;
}

}  // namespace

IpcOpenResult NamedMutex::open(std::string_view name)
{
    return file_.open(name, IpcObjectKind::Mutex, kMutexPageSize, &initialiseMutex);
}

MutexLockOutcome NamedMutex::finish_(int rc) noexcept
{
    auto* m = static_cast<pthread_mutex_t*>(file_.view());
    if (rc == 0) {
        // Runs for each acquisition, nested ones included, since the mutex is recursive; each
        // successful unlock() balances one.
        ipcdetail::criticalEnter();
        return MutexLockOutcome::Acquired;
    }
    if (rc == EOWNERDEAD) {
        // The holder died inside its section; what it guarded is the caller's
        // to check. Marking it consistent keeps the mutex usable afterwards.
        ::pthread_mutex_consistent(m);
        ipcdetail::criticalEnter();
        return MutexLockOutcome::Abandoned;
    }
    // Busy is an ordinary answer and leaves lastError_ as it was.
    if (rc == EBUSY || rc == ETIMEDOUT)
        return MutexLockOutcome::Busy;
    lastError_.store(systemErrorNumber(rc), std::memory_order_relaxed);
    return MutexLockOutcome::Failed;
}

MutexLockOutcome NamedMutex::lock() noexcept
{
    auto* m = static_cast<pthread_mutex_t*>(file_.view());
    // Not open: EBADF goes down the failure path of finish_(), which does not touch the null
    // pointer there.
    if (!m)
        return finish_(EBADF);
    return finish_(::pthread_mutex_lock(m));
}

MutexLockOutcome NamedMutex::tryLock() noexcept
{
    auto* m = static_cast<pthread_mutex_t*>(file_.view());
    if (!m)
        return finish_(EBADF);
    return finish_(::pthread_mutex_trylock(m));
}

MutexLockOutcome NamedMutex::lockWithin(std::uint32_t timeoutMs) noexcept
{
    auto* m = static_cast<pthread_mutex_t*>(file_.view());
    if (!m)
        return finish_(EBADF);
    if (timeoutMs == 0)
        return tryLock();
    const std::int64_t deadline = steadyNanoseconds() + static_cast<std::int64_t>(timeoutMs) * 1000000LL;
    timespec abs{};
    // The wait takes an absolute time, split into seconds and nanoseconds: 12,345,000,000 gives 12
    // s and 345,000,000 ns. steadyNanoseconds() must count on CLOCK_MONOTONIC, the clock named
    // below.
    abs.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
    abs.tv_nsec = static_cast<long>(deadline % 1000000000LL);
    return finish_(::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &abs));
}

bool NamedMutex::unlock() noexcept
{
    auto* m = static_cast<pthread_mutex_t*>(file_.view());
    if (!m)
        return false;
    // Fails when the calling thread does not own the mutex, and the leave hook must not run then.
    if (::pthread_mutex_unlock(m) != 0)
        return false;
    ipcdetail::criticalLeave();
    return true;
}

}  // namespace ry::plat
