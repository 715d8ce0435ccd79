#include "core/runtime/RyTimer.h"

#include "core/object/RySignalKey.h"
#include "core/platform/clock/Clock.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <climits>

namespace {

int clampedIntervalUs(std::int64_t intervalUs)
{
    return static_cast<int>(std::clamp<std::int64_t>(intervalUs, 1, INT_MAX));
}

}  // namespace

RyTimer::RyTimer(RyObject* parent) : RyObject(parent) {}

RyTimer::RyTimer(int milliseconds, RyObject* parent)
    : RyObject(parent), intervalUs_(static_cast<std::int64_t>(milliseconds) * 1000)
{
}

RyTimer::~RyTimer()
{
    live_->store(false);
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

bool RyTimer::forwardToOwnThread_(std::function<void(RyTimer*)> call)
{
    ry::atomic::Thread* own = thread();
    if (own == nullptr || own == ry::atomic::Thread::currentThread()) {
        return false;
    }
    RyTimer* self = this;
    const std::uint64_t serial = this->serial();
    (void)own->post([self, serial, live = live_, call = std::move(call)] {
        if (live->load() && RyObject::isAlive(self, serial)) {
            call(self);
        }
    });
    return true;
}

void RyTimer::start()
{
    if (forwardToOwnThread_([](RyTimer* timer) { timer->start(); })) {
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
        [self, serial, generation, live = live_] {
            if (!live->load() || !RyObject::isAlive(self, serial) || self->startGeneration_ != generation) {
                return;
            }
            self->lastStampNs_ = ry::plat::steadyNanoseconds();
            self->timeout();
        },
        registeredIntervalUs_, singleShot_, 2);
    registeredApplication_ = application;
    registeredInstance_ = application->instanceNumber();
}

void RyTimer::start(int milliseconds)
{
    if (forwardToOwnThread_([milliseconds](RyTimer* timer) { timer->start(milliseconds); })) {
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
    if (forwardToOwnThread_([](RyTimer* timer) { timer->stop(); })) {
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
