#include "core/runtime/RyLongDelay.h"

#include "core/platform/clock/Clock.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

std::atomic<std::int64_t> maxStepMs{RyLongDelay::kMaxStepMs};

}  // namespace

void RyLongDelay::TEST_setMaxStepMs(std::int64_t milliseconds)
{
    maxStepMs = milliseconds > 0 ? std::min(milliseconds, kMaxStepMs) : kMaxStepMs;
}

void RyLongDelay::singleShot(std::int64_t milliseconds, std::function<void()> callable)
{
    if (milliseconds <= 0) {
        RyTimer::singleShot(0, std::move(callable));
        return;
    }
    // Saturating: a delay of hundreds of years is simply never due.
    const std::int64_t now = ry::plat::steadyNanoseconds();
    const std::int64_t limitMs = (INT64_MAX - now) / 1000000;
    armStep_(now + std::min(milliseconds, limitMs) * 1000000, std::move(callable));
}

void RyLongDelay::armStep_(std::int64_t deadlineNs, std::function<void()> callable)
{
    const std::int64_t remainingNs = deadlineNs - ry::plat::steadyNanoseconds();
    if (remainingNs <= 0) {
        callable();
        return;
    }
    // Rounded up, so a step never ends before the deadline it aims at.
    const std::int64_t remainingMs = (remainingNs + 999999) / 1000000;
    const std::int64_t step = std::min(remainingMs, maxStepMs.load());
    // The timer keeps its callable in a std::function, which must be
    // copyable; the shared holder keeps the callable itself moved once.
    auto held = std::make_shared<std::function<void()>>(std::move(callable));
    RyTimer::singleShot(static_cast<int>(step), [deadlineNs, held] { armStep_(deadlineNs, std::move(*held)); });
}
