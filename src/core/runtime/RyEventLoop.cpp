#include "core/runtime/RyEventLoop.h"

#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <climits>

namespace {

std::atomic<std::uint32_t> tokenCounter{0};

}  // namespace

RyEventLoop::RyEventLoop() : RyObject(nullptr) {}

std::int32_t RyEventLoop::newWaitToken() noexcept
{
    return static_cast<std::int32_t>(~tokenCounter.fetch_add(1, std::memory_order_relaxed));
}

RyEventLoop::~RyEventLoop()
{
    quit();
}

std::uint64_t RyEventLoop::runningState_(std::int32_t token) noexcept
{
    return (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(token);
}

int RyEventLoop::exec(int milliseconds)
{
    if (isRunning()) {
        return -1;
    }
    RyCoreApplication* application = RyCoreApplication::instance(true);
    RyFiberPool& pool = application->fiberPool();
    if (pool.currentSlot() == nullptr) {
        // Nothing could wake a thread that is not a pooled fiber: there is no
        // wait, and the loop stays idle so a later exec is not refused.
        exitCode_ = 0;
        return exitCode_;
    }
    const std::int32_t token = newWaitToken();
    const std::uint64_t running = runningState_(token);
    // Announced before the loop shows as running: a quit or time-out that
    // comes before the park is kept by the pool and the park returns at once.
    pool.announceWait(token);
    exitCode_ = 0;
    token_.store(token, std::memory_order_release);
    state_.store(running, std::memory_order_release);

    int timeoutId = -1;
    if (milliseconds != 0) {
        const std::int64_t us = std::clamp<std::int64_t>(static_cast<std::int64_t>(milliseconds) * 1000, 1, INT_MAX);
        RyEventLoop* self = this;
        const std::uint64_t serial = this->serial();
        timeoutId = application->addTimer(
            [self, serial, running, token] {
                if (!RyObject::isAlive(self, serial)) {
                    return;
                }
                std::uint64_t expected = running;
                if (self->state_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
                    (void)RyCoreApplication::resumeWaitingFiber(token, 0);
                }
            },
            static_cast<int>(us), true, 0);
    }
    pool.suspendCurrent(token);
    // Woken by quit or the time-out, which cleared the state; anything else
    // that returns the fiber here leaves the loop idle too.
    state_.store(0, std::memory_order_release);
    if (timeoutId != -1) {
        application->removeTimer(timeoutId);
    }
    return exitCode_;
}

void RyEventLoop::quit()
{
    std::uint64_t current = state_.load(std::memory_order_acquire);
    while (current != 0) {
        if (state_.compare_exchange_weak(current, 0, std::memory_order_acq_rel)) {
            (void)RyCoreApplication::resumeWaitingFiber(static_cast<std::int32_t>(current & 0xffffffffu), 0);
            return;
        }
    }
}
