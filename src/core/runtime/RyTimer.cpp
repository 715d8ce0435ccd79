#include "core/runtime/RyTimer.h"

#include "core/object/RySignalKey.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyMutexLocker.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <climits>

namespace {

int clampedIntervalUs(std::int64_t intervalUs)
{
    return static_cast<int>(std::clamp<std::int64_t>(intervalUs, 1, INT_MAX));
}

}  // namespace

RyTimer::RyTimer(RyObject* parent) : RyTimer(1000, parent) {}

RyTimer::RyTimer(int milliseconds, RyObject* parent)
    : RyObject(parent), intervalUs_(static_cast<std::int64_t>(milliseconds) * 1000)
{
    if (ry::atomic::Thread::currentThread() == nullptr) {
        unboundMaker_.store(ry::plat::currentThreadId(), std::memory_order_release);
    }
}

RyTimer::~RyTimer()
{
    {
        // Waits for a posted call running on the timer's thread; every later
        // one finds the gate closed.
        RyMutexLocker hold(&gate_->mutex);
        gate_->live = false;
    }
    stop();
    // The stop above went to the timer's thread (and will find the timer
    // gone there): remove the entry from here instead.
    if (timerId_ != -1) {
        forgetRegistration_();
    }
}

void RyTimer::setInterval(int milliseconds)
{
    if (active_) {
        return;
    }
    intervalUs_ = milliseconds <= 0 ? 1 : static_cast<std::int64_t>(milliseconds) * 1000;
}

bool RyTimer::forwardToOwnThread_(std::function<void(RyTimer*)> call, bool binds)
{
    const std::uint32_t maker = unboundMaker_.load(std::memory_order_acquire);
    if (maker != 0 && maker == ry::plat::currentThreadId()) {
        // The fallback core thread only stood in for a thread without a
        // loop: posting there would run this timer, and later its slots,
        // beside the thread that owns it. A stop or a destruction needs no
        // application; a start makes one, and with it this thread's record.
        if (binds) {
            (void)RyCoreApplication::instance(true);
            if (bindToCallingThread_()) {
                unboundMaker_.store(0, std::memory_order_release);
            }
        }
        return false;
    }
    ry::atomic::Thread* own = thread();
    if (own == nullptr || own == ry::atomic::Thread::currentThread()) {
        return false;
    }
    RyTimer* self = this;
    const std::uint64_t serial = this->serial();
    (void)own->post([self, serial, gate = gate_, call = std::move(call)] {
        RyMutexLocker hold(&gate->mutex);
        if (gate->live && RyObject::isAlive(self, serial)) {
            call(self);
        }
    });
    return true;
}

void RyTimer::start()
{
    if (forwardToOwnThread_([](RyTimer* timer) { timer->start(); }, true)) {
        return;
    }
    if (active_) {
        return;
    }
    active_ = true;
    lastStampNs_ = ry::plat::steadyNanoseconds();
    const std::uint64_t generation = ++startGeneration_;
    RyCoreApplication* application = RyCoreApplication::instance(true);
    registeredIntervalUs_ = clampedIntervalUs(intervalUs_);
    RyTimer* self = this;
    const std::uint64_t serial = this->serial();
    timerId_ = application->addTimer(
        [self, serial, generation, gate = gate_] {
            {
                RyMutexLocker hold(&gate->mutex);
                if (!gate->live || !RyObject::isAlive(self, serial) || self->startGeneration_ != generation) {
                    return;
                }
                self->lastStampNs_ = ry::plat::steadyNanoseconds();
            }
            // Emitted with the gate open: slots may run long (the watchdog
            // must be able to abandon them) and may destroy the timer.
            self->timeout();
        },
        registeredIntervalUs_, singleShot_, 2);
    registeredApplication_ = application;
    registeredInstance_ = application->instanceNumber();
}

void RyTimer::start(int milliseconds)
{
    if (forwardToOwnThread_([milliseconds](RyTimer* timer) { timer->start(milliseconds); }, true)) {
        return;
    }
    if (active_) {
        return;
    }
    setInterval(milliseconds);
    start();
}

void RyTimer::stop()
{
    if (forwardToOwnThread_([](RyTimer* timer) { timer->stop(); }, false)) {
        return;
    }
    if (!active_) {
        return;
    }
    active_ = false;
    ++startGeneration_;
    if (timerId_ == -1) {
        return;
    }
    forgetRegistration_();
}

void RyTimer::forgetRegistration_()
{
    // An application that is gone took its table with it; one at the same
    // address is another application whose ids mean other timers.
    (void)RyCoreApplication::removeTimerIfRegistered(registeredApplication_, registeredInstance_, timerId_);
    timerId_ = -1;
    registeredApplication_ = nullptr;
    registeredInstance_ = 0;
}

void RyTimer::timeout()
{
    emitSignalByNameAndKey("timeout", RySignalKey::of(&RyTimer::timeout));
}

void RyTimer::singleShot(int milliseconds, std::function<void()> callable)
{
    auto* timer = new RyTimer(nullptr);
    timer->intervalUs_ = static_cast<std::int64_t>(milliseconds) * 1000;
    timer->singleShot_ = true;
    RyObject::connectLambda(timer, &RyTimer::timeout, [timer, callable = std::move(callable)] {
        if (callable) {
            callable();
        }
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}
