#include "core/runtime/RyRuntimeFunctions.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fiber/Fiber.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/runtime/RyCoreApplication.h"

int coreApplicationTlsIndex() noexcept
{
    return 0;
}

std::uint64_t threadIdHashOf(std::uint32_t threadId) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        hash ^= (threadId >> (8 * i)) & 0xFFu;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t threadIdHash() noexcept
{
    return threadIdHashOf(ry::plat::currentThreadId());
}

void raiseThreadPriority() noexcept
{
    ry::plat::raiseCurrentThreadPriority();
}

ry::plat::Fiber* currentFiber() noexcept
{
    return ry::plat::currentFiber();
}

std::function<void()> leaveLoopCallable()
{
    return [] { RyCoreApplication::instance(true)->quit(); };
}

RyDeadline RyDeadline::inMilliseconds(std::int64_t ms) noexcept
{
    RyDeadline deadline;
    deadline.infinite = false;
    deadline.steadyNs = ry::plat::steadyNanoseconds() + (ms > 0 ? ms : 0) * 1000000;
    return deadline;
}

std::uint32_t deadlineRemainingMs(const RyDeadline& deadline) noexcept
{
    if (deadline.infinite) {
        return 0xFFFFFFFFu;
    }
    const std::int64_t leftNs = deadline.steadyNs - ry::plat::steadyNanoseconds();
    if (leftNs <= 0) {
        return 0;
    }
    const std::int64_t leftMs = leftNs / 1000000;
    return leftMs > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<std::uint32_t>(leftMs);
}

std::int64_t msToUs(std::int64_t ms) noexcept
{
    return ms * 1000;
}

std::int64_t usToMs(std::int64_t us) noexcept
{
    return us / 1000;
}
