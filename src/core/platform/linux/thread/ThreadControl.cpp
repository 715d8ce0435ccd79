/*
 * Adjusts and inspects threads: timer slack, nice value, CPU time and name, mostly for the calling
 * thread.
 */
#include "core/platform/thread/ThreadControl.h"

#include "core/platform/crash/CrashHandler.h"
#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace ry::plat {

int enableFineTimerSlack() noexcept
{
    // The slack is in nanoseconds, so timers may fire up to 1 us late for grouping.
    return ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0 ? 0 : lastError();
}

int restoreTimerSlack() noexcept
{
    // 0 resets the slack to the thread's default value.
    return ::prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL) == 0 ? 0 : lastError();
}

long currentTimerSlackNs() noexcept
{
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    return slack < 0 ? -1 : static_cast<long>(slack);
}

void raiseCurrentThreadPriority() noexcept
{
    // The priority change is best effort, and a refusal must not disturb the caller's errno.
    const int saved = errno;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
    errno = saved;
}

int currentThreadNiceValue() noexcept
{
    // -1 is also a valid nice value, so errno is cleared first: -1 with errno still 0 is a real
    // result.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

std::uint64_t currentThreadHandle() noexcept
{
    return static_cast<std::uint64_t>(::pthread_self());
}

// The result feeds cpuClockNanoseconds(), which passes the -1 of a failure through.
std::int64_t threadCpuClock(std::uint64_t handle) noexcept
{
    clockid_t clock = 0;
    if (handle == 0 || ::pthread_getcpuclockid(static_cast<pthread_t>(handle), &clock) != 0)
        return -1;
    return static_cast<std::int64_t>(clock);
}

std::int64_t cpuClockNanoseconds(std::int64_t clock) noexcept
{
    timespec now {};
    // Only -1 is refused, because Linux thread clock ids are themselves negative.
    if (clock == -1 || ::clock_gettime(static_cast<clockid_t>(clock), &now) != 0)
        return -1;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void setCurrentThreadName(const std::string& name) noexcept
{
    // Linux allows 15 bytes plus the terminator and rejects longer names outright, so
    // "BackgroundWorker1" becomes "BackgroundWorke".
    char cut[16] = {};
    name.copy(cut, 15);
    (void)::pthread_setname_np(::pthread_self(), cut);
}

void onFrameworkThreadStart() noexcept
{
    // A crash on this thread must find a stack to report from, also when the
    // fault is an overflow of the thread's own stack.
    ensureCrashAltStack();
}

}  // namespace ry::plat
