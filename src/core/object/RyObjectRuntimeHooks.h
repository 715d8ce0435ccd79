// The object model's only ways into the loop side of the runtime.
//
// The object code never calls a loop or an application itself. It reaches
// them through three process-wide, replaceable functions:
//
// - application delivery: "deliver this event through the calling thread's
//   application, if it has one". Unset, every thread counts as having no
//   application, and events take the object's own filters and
//   RyObject::event.
// - queue hand-over: receives every non-empty callable that
//   RyObject::executeQueuedOnThread must post to a thread.
// - block hand-over: receives every callable that
//   RyObject::executeBlockingOnThread must run on another running thread; it
//   returns only once the callable has run or has been dropped.
//
// - deferred deletion: receives every RyObject::deleteLater call.
//
// With a hand-over unset, a callable handed to it is destroyed unrun and the
// caller returns; with no deferred deletion set, deleteLater deletes the
// object at once (a process without loops has nothing to defer to). The
// runtime installs the real functions at start-up; tests install recording
// ones. Setters and getters are safe on any thread (plain
// atomic function pointers); install before the first object that may use
// them and keep a function valid until no thread can still call it.
#pragma once

#include <functional>

class RyEvent;
class RyObject;

namespace ry::atomic {
class Thread;
}

class RyObjectRuntimeHooks {
public:
    // Answers true when the calling thread has an application, after
    // delivering `event` to `receiver` through it and storing the delivery's
    // answer in `*result`; answers false (and leaves *result) otherwise.
    using ApplicationDelivery = bool (*)(RyObject* receiver, RyEvent* event, bool* result);

    using QueueHandOver = void (*)(ry::atomic::Thread* target, std::function<void()> callable);

    // `reference` is the thread the blocking caller counts as its own.
    using BlockHandOver = void (*)(ry::atomic::Thread* target, ry::atomic::Thread* reference,
                                   std::function<void()> callable);

    using DeferredDeletion = void (*)(RyObject* object);

    // Each setter answers the function it replaced; null unsets.
    static ApplicationDelivery setApplicationDelivery(ApplicationDelivery delivery);
    static QueueHandOver setQueueHandOver(QueueHandOver handOver);
    static BlockHandOver setBlockHandOver(BlockHandOver handOver);
    static DeferredDeletion setDeferredDeletion(DeferredDeletion deletion);

    // The application delivery when one is set and it reports an application;
    // false otherwise.
    static bool deliverThroughApplication(RyObject* receiver, RyEvent* event, bool* result);

    // Hand `callable` over, or destroy it unrun when no hand-over is set.
    static void queue(ry::atomic::Thread* target, std::function<void()> callable);
    static void block(ry::atomic::Thread* target, ry::atomic::Thread* reference, std::function<void()> callable);
    // The deferred deletion when set; otherwise deletes `object` at once.
    static void deleteLater(RyObject* object);
};
