/*
 * Implements free functions for thread ids, priority, fibers, sleeping and deadlines on top of the
 * platform layer. cooperativeSleep parks a pooled fiber under a wait token that a timer resumes,
 * and blocks the thread everywhere else. Deadlines are kept as absolute steady-clock nanoseconds
 * and turned back into milliseconds left on request.
 */
#include "core/runtime/RyRuntimeFunctions.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fiber/Fiber.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"

#include <algorithm>
#include <chrono>
#include <thread>

int coreApplicationTlsIndex() noexcept
{
    return 0;
}

std::uint64_t threadIdHashOf(std::uint32_t threadId) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        // Shifting takes the lowest byte first on any byte order: id 0x0102 feeds 02, 01, 00, 00.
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

void cooperativeSleep(int milliseconds)
{
    std::int64_t leftMs = std::max(milliseconds, 0);
    RyCoreApplication* application = RyCoreApplication::instance(false);
    if (application == nullptr || application->fiberPool().currentSlot() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(leftMs));
        return;
    }
    RyFiberPool& pool = application->fiberPool();
    // The timer takes whole microseconds in an int: long sleeps go in pieces.
    constexpr std::int64_t kLongestPieceMs = 2000000;
    // The body runs at least once, so a sleep of 0 still parks the fiber for one 1 us timer and
    // gives the loop a turn.
    do {
        // 5000000 ms goes as 2000000, 2000000 and 1000000; the largest piece is 2000000000 us,
        // which still fits an int.
        const std::int64_t pieceMs = std::min(leftMs, kLongestPieceMs);
        leftMs -= pieceMs;
        const std::int32_t token = RyEventLoop::newWaitToken();
        pool.announceWait(token);
        const int timerId = application->addTimer(
            [token] { (void)RyCoreApplication::resumeWaitingFiber(token, 0); },
            static_cast<int>(std::max<std::int64_t>(pieceMs * 1000, 1)), true, 0);
        pool.suspendCurrent(token);
        application->removeTimer(timerId);
    } while (leftMs > 0);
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
    // Whole milliseconds only: 999999 ns left gives 0 although the deadline has not passed yet.
    const std::int64_t leftMs = leftNs / 1000000;
    // The cap keeps a distant finite deadline apart from 0xFFFFFFFF, which stands for infinite.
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
