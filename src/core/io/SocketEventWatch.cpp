#include "core/io/SocketEventWatch.h"

#include "core/object/RyObject.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"

namespace ry::io {

namespace {

RyIoDispatcher::WatchRef attachInterest_(RyIoDispatcher& dispatcher, std::uint64_t id, ry::plat::sock::SocketEvent& event)
{
    RyIoDispatcher::WatchRef watch = dispatcher.watchRef(id);
    event.setInterestListener([watch](std::uint32_t interest) { watch.setInterest(interest); });
    // The interest may have moved between the registration and the listener.
    watch.setInterest(event.interest());
    return watch;
}

}  // namespace

RyIoDispatcher::WatchRef watchSocketEvent(RyObject* owner, ry::plat::sock::SocketEvent& event,
                                          std::function<void()> onReady, int* errorNumber)
{
    if (errorNumber != nullptr)
        *errorNumber = 0;
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr || owner == nullptr)
        return {};
    ry::atomic::Thread* target = owner->thread();
    ry::atomic::Thread* const current = ry::atomic::Thread::currentThread();
    if (target == nullptr || !ry::atomic::Thread::isAlive(target))
        target = current;
    const std::uint64_t serial = RyObject::serialOf(owner);
    RyIoDispatcher& dispatcher = app->ioDispatcher();
    std::uint64_t id = 0;
    if (target == current && dispatcher.hasLoopSet()) {
        // The owner lives here: this loop's own wait finds the readiness,
        // and the bits it found spare the socket a second look.
        ry::plat::sock::SocketEvent* const watched = &event;
        id = dispatcher.watchOnLoop(
            ry::plat::WaitHandle::levelReadiness(event.nativeHandle(), event.interest()),
            [owner, serial, watched, onReady](std::uint32_t bits) {
                if (RyObject::isAlive(owner, serial)) {
                    watched->offerReadiness(bits);
                    onReady();
                }
            },
            errorNumber);
        if (id == 0 && errorNumber != nullptr && *errorNumber != 0)
            return {};
    }
    if (id != 0)
        return attachInterest_(dispatcher, id, event);
    auto poster = [target](std::function<void()> delivery) {
        // The dispatcher keeps one delivery per watch in flight, so the loop
        // may keep it while its pool is full. Dropped (the thread is gone),
        // the dispatcher offers the readiness again.
        if (target != nullptr && ry::atomic::Thread::isAlive(target))
            (void)target->postDeliveryOnLane(std::move(delivery), 2);
    };
    id = dispatcher.watchHandle(
        ry::plat::WaitHandle::levelReadiness(event.nativeHandle(), event.interest()), poster,
        [owner, serial, onReady = std::move(onReady)] {
            if (RyObject::isAlive(owner, serial))
                onReady();
        },
        errorNumber);
    if (id == 0)
        return {};
    return attachInterest_(dispatcher, id, event);
}

void notifyOnOwnerThread(RyObject* owner, std::atomic<bool>& pending, std::function<void()> emit)
{
    if (pending.exchange(true))
        return;
    ry::atomic::Thread* target = owner->thread();
    if (target != nullptr && ry::atomic::Thread::isAlive(target) && target != ry::atomic::Thread::currentThread()) {
        const std::uint64_t serial = RyObject::serialOf(owner);
        // `pending` stays set until `emit` runs, so a refused post would
        // silence the owner for good: the loop keeps this one (one per flag)
        // until its pool has room.
        (void)target->postDeliveryOnLane(
            [owner, serial, emit = std::move(emit)] {
                if (RyObject::isAlive(owner, serial))
                    emit();
            },
            2);
        return;
    }
    emit();
}

}  // namespace ry::io
