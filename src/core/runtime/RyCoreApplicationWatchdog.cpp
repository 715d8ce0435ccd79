// The watchdog half of RyCoreApplication: the watchdog thread, its tick and
// the forced return of the loop thread to its main fiber.
#include "core/runtime/RyCoreApplication.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fiber/Fiber.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyLogStream.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kCoreApplicationWatchdogCategory = "ry.core.runtime.rycoreapplication";
constexpr std::int64_t kWatchdogTickNs = 5000000;
constexpr std::int64_t kOverrunLimitNs = 10999999;

// Runs inside the preemption signal handler on the loop thread. The watchdog
// decided on values it read from another thread; here they are read again
// where they cannot change underneath: the item must still be the one the
// request was made for (same fiber, same start stamp), still over its limit,
// and the thread must hold no framework lock and be in no no-preempt section.
bool loopThreadAtSafePoint(void* owner, const ry::plat::Fiber* fiber, std::int64_t stamp) noexcept
{
    auto* application = static_cast<RyCoreApplication*>(owner);
    if (application == nullptr || RyCoreApplication::instance() != application || !ry::runtime::isPreemptible()) {
        return false;
    }
    ry::plat::Fiber* work = application->currentWorkFiber().load(std::memory_order_acquire);
    if (work == nullptr || work != fiber || work != ry::plat::currentFiber()) {
        return false;
    }
    const std::int64_t startNs = application->workItemStartNs().load(std::memory_order_acquire);
    return startNs != 0 && startNs == stamp && ry::plat::steadyNanoseconds() - startNs > kOverrunLimitNs;
}

}  // namespace

void RyCoreApplication::startWatchdog()
{
    std::uint8_t expected = 0;
    if (!watchdogRunning_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        return;
    }
    // A failure here leaves every request refused; forceBackToMainFiber logs
    // one line per overrun.
    (void)preemptTarget_.prepare(threadHandle_, &RyCoreApplication::backToMainFiber_, &loopThreadAtSafePoint, this,
                                 &preemptRequested_);
    try {
        watchdogThread_ = std::thread([this] { watchdogLoop(); });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

void RyCoreApplication::watchdogLoop()
{
    ry::plat::onFrameworkThreadStart();
    ry::plat::setCurrentThreadName("RyWatchdog");
    std::int64_t nextTick = ry::plat::steadyNanoseconds();
    // The item last seen and the loop thread's CPU time when it was.
    const std::int64_t loopCpuClock = ry::plat::threadCpuClock(threadHandle_);
    std::int64_t seenStamp = 0;
    std::int64_t cpuWhenSeen = -1;
    while (watchdogRunning_.load(std::memory_order_acquire) != 0) {
        nextTick += kWatchdogTickNs;
        const std::int64_t now = ry::plat::steadyNanoseconds();
        if (nextTick <= now) {
            nextTick = now + kWatchdogTickNs;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(nextTick - now));
        if (watchdogRunning_.load(std::memory_order_acquire) == 0) {
            return;
        }
        if (currentWorkFiber_.load(std::memory_order_acquire) == nullptr) {
            continue;
        }
        const std::int64_t startNs = workItemStartNs_.load(std::memory_order_acquire);
        if (startNs == 0) {
            continue;
        }
        if (startNs != seenStamp) {
            seenStamp = startNs;
            cpuWhenSeen = ry::plat::cpuClockNanoseconds(loopCpuClock);
        }
        if (ry::plat::steadyNanoseconds() - startNs <= kOverrunLimitNs) {
            continue;
        }
        // On a loaded machine the loop thread can wait for a CPU past the
        // limit inside any item, the shortest and the framework's own
        // wake-ups included: only an item that ran that long is taken away.
        // Counted from the first sighting, which may come a tick late: a
        // spinning item is then taken away a little later, never earlier.
        if (cpuWhenSeen >= 0) {
            const std::int64_t cpuNow = ry::plat::cpuClockNanoseconds(loopCpuClock);
            if (cpuNow >= 0 && cpuNow - cpuWhenSeen <= kOverrunLimitNs) {
                continue;
            }
        }
        // Once per overrun: a request in flight, or a redirect the pool has
        // not handled yet, is not repeated.
        std::uint8_t idle = 0;
        if (preemptRequested_.compare_exchange_strong(idle, ry::plat::PreemptTarget::kRequested,
                                                      std::memory_order_acq_rel)) {
            forceBackToMainFiber();
        }
    }
}

void RyCoreApplication::forceBackToMainFiber()
{
    // The item may have ended since the tick looked; the stamp sent along
    // keeps the request from ending the next one.
    ry::plat::Fiber* fiber = currentWorkFiber_.load(std::memory_order_acquire);
    const std::int64_t startNs = workItemStartNs_.load(std::memory_order_acquire);
    if (fiber == nullptr || startNs == 0 || ry::plat::steadyNanoseconds() - startNs <= kOverrunLimitNs) {
        preemptRequested_.store(0, std::memory_order_release);
        return;
    }
    // A request that could not go out stays set, so this overrun is not
    // tried again every tick (the line once, not every 5 ms); the pool
    // clears it when the item comes back, and the next overrun tries anew.
    int error = 0;
    switch (preemptTarget_.request(fiber, startNs, &error)) {
    case ry::plat::PreemptTarget::Sent::Sent:
        return;
    case ry::plat::PreemptTarget::Sent::NoThread:
        RY_LOG_ERROR(kCoreApplicationWatchdogCategory) << "OpenThread failed";
        return;
    case ry::plat::PreemptTarget::Sent::Failed:
        RY_LOG_ERROR(kCoreApplicationWatchdogCategory) << "SuspendThread failed: " << error;
        return;
    }
}

void RyCoreApplication::backToMainFiber_()
{
    // The pool's side of the switch closes this section on the main fiber,
    // as it does after every switch back.
    ry::runtime::enterNoPreempt();
    RyCoreApplication* application = instance();
    if (application != nullptr && application->mainFiber_ != nullptr) {
        application->currentWorkFiber_.store(nullptr, std::memory_order_release);
        ry::plat::switchToFiberForGood(application->mainFiber_);
    }
    // Reaching here means there was no main fiber to go back to.
    __builtin_trap();
}

void RyCoreApplication::stopWatchdog_()
{
    if (watchdogRunning_.exchange(0, std::memory_order_acq_rel) != 0 && watchdogThread_.joinable()) {
        watchdogThread_.join();
    }
}
