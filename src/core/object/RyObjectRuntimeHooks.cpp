/*
 * Keeps the four replaceable functions in process-wide atomics and forwards the object model's
 * calls to them. A setter swaps its pointer in one step and hands back the old one, so a caller
 * can restore it later. Each forwarding call loads its pointer once, then tests and calls that
 * copy; the acquire load pairs with the setter's exchange, so what was written before installation
 * is visible.
 */
#include "core/object/RyObjectRuntimeHooks.h"

#include "core/object/RyObject.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<RyObjectRuntimeHooks::ApplicationDelivery> applicationDelivery{nullptr};
std::atomic<RyObjectRuntimeHooks::QueueHandOver> queueHandOver{nullptr};
std::atomic<RyObjectRuntimeHooks::BlockHandOver> blockHandOver{nullptr};
std::atomic<RyObjectRuntimeHooks::DeferredDeletion> deferredDeletion{nullptr};

}  // namespace

RyObjectRuntimeHooks::ApplicationDelivery RyObjectRuntimeHooks::setApplicationDelivery(ApplicationDelivery delivery)
{
    return applicationDelivery.exchange(delivery, std::memory_order_acq_rel);
}

RyObjectRuntimeHooks::QueueHandOver RyObjectRuntimeHooks::setQueueHandOver(QueueHandOver handOver)
{
    return queueHandOver.exchange(handOver, std::memory_order_acq_rel);
}

RyObjectRuntimeHooks::BlockHandOver RyObjectRuntimeHooks::setBlockHandOver(BlockHandOver handOver)
{
    return blockHandOver.exchange(handOver, std::memory_order_acq_rel);
}

bool RyObjectRuntimeHooks::deliverThroughApplication(RyObject* receiver, RyEvent* event, bool* result)
{
    const ApplicationDelivery delivery = applicationDelivery.load(std::memory_order_acquire);
    // With no function set, the call is skipped and `*result` stays untouched.
    return delivery != nullptr && delivery(receiver, event, result);
}

void RyObjectRuntimeHooks::queue(ry::atomic::Thread* target, std::function<void()> callable)
{
    // The local copy matters: a second load after the test could read null if another thread
    // unsets the function in between.
    const QueueHandOver handOver = queueHandOver.load(std::memory_order_acquire);
    if (handOver != nullptr) {
        handOver(target, std::move(callable));
    }
}

void RyObjectRuntimeHooks::block(ry::atomic::Thread* target, ry::atomic::Thread* reference,
                                 std::function<void()> callable)
{
    const BlockHandOver handOver = blockHandOver.load(std::memory_order_acquire);
    if (handOver != nullptr) {
        handOver(target, reference, std::move(callable));
    }
}

RyObjectRuntimeHooks::DeferredDeletion RyObjectRuntimeHooks::setDeferredDeletion(DeferredDeletion deletion)
{
    return deferredDeletion.exchange(deletion, std::memory_order_acq_rel);
}

void RyObjectRuntimeHooks::deleteLater(RyObject* object)
{
    if (object == nullptr) {
        return;
    }
    const DeferredDeletion deletion = deferredDeletion.load(std::memory_order_acquire);
    if (deletion != nullptr) {
        deletion(object);
    } else {
        // The object is gone when this returns, so the caller must not touch it afterwards.
        delete object;
    }
}
