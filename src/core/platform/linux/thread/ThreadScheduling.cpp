/*
 * Reports how many processors the process may use and maps framework priorities to Linux
 * scheduling for the calling thread.
 */
#include "core/platform/thread/ThreadScheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ry::plat {

int availableProcessorCount() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors in the affinity mask, not those installed: a thread bound to 2 of 8
    // gets 2. Failure gives 1.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

// Lower nice values get more processor time.
int niceValueOf(ThreadPriority priority) noexcept
{
    switch (priority) {
    case ThreadPriority::Idle:
        return 19;
    case ThreadPriority::Lowest:
        return 10;
    case ThreadPriority::BelowNormal:
        return 5;
    case ThreadPriority::Normal:
        return 0;
    case ThreadPriority::AboveNormal:
        return -5;
    case ThreadPriority::Highest:
        return -10;
    case ThreadPriority::TimeCritical:
        return -20;
    }
    return 0;
}

void setCurrentThreadPriority(ThreadPriority priority) noexcept
{
    const pid_t self = ::gettid();
    sched_param param{};
    // SCHED_IDLE and SCHED_OTHER both require a static priority of 0.
    param.sched_priority = 0;
    if (priority == ThreadPriority::Idle) {
        (void)::sched_setscheduler(self, SCHED_IDLE, &param);
        // Idle is a policy of its own, so its nice value of 19 is not applied here.
        return;
    }
    // Leaving SCHED_IDLE first, so the nice value below takes effect.
    if (::sched_getscheduler(self) == SCHED_IDLE) {
        (void)::sched_setscheduler(self, SCHED_OTHER, &param);
    }
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(self), niceValueOf(priority));
}

}  // namespace ry::plat
