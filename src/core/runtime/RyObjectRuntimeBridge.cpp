#include "core/runtime/RyObjectRuntimeBridge.h"

#include "core/object/RyDeferredDeleteEvent.h"
#include "core/object/RyLiveObjectSet.h"
#include "core/object/RyObject.h"
#include "core/object/RyObjectRuntimeHooks.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/AtomicThread.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/runtime/RyCoreApplication.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

using ry::atomic::Thread;

namespace {

bool deliverThroughApplication(RyObject* receiver, RyEvent* event, bool* result)
{
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        return false;
    }
    *result = app->notify(receiver, event);
    return true;
}

// The thread a queued call goes to; null when no record could be found or made.
Thread* chooseThread(Thread* target)
{
    if (Thread::isAlive(target)) {
        return target;
    }
    Thread* own = Thread::currentThread();
    return own != nullptr ? own : Thread::fallbackCoreThread();
}

void queueOnThread(Thread* target, std::function<void()> callable)
{
    if (!callable) {
        return;
    }
    Thread* chosen = chooseThread(target);
    if (chosen != nullptr) {
        // A queued call carries its arguments and must not be lost or
        // overtaken while the receiver's pool is full.
        (void)chosen->postInOrderOnLane(std::move(callable), 2, RyCoreApplication::kSlotCallStream);
        return;
    }
    (void)RyCoreApplication::instance(true)->postInOrderOnLane(std::move(callable), 2,
                                                                RyCoreApplication::kSlotCallStream, true);
}

struct BlockingContext {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;

    void release()
    {
        {
            // No-preempt: the releasing side may run on a pooled fiber, and
            // an abandoned hold would keep the caller blocked for ever.
            const ry::runtime::NoPreemptScope section;
            std::lock_guard<std::mutex> hold(mutex);
            done = true;
        }
        condition.notify_one();
    }
};

// Releases the waiting caller when the wrapper has run, thrown, or been
// destroyed unrun, whichever comes first.
class BlockingRelease {
public:
    explicit BlockingRelease(std::shared_ptr<BlockingContext> context) : context_(std::move(context)) {}
    ~BlockingRelease() { context_->release(); }
    BlockingRelease(const BlockingRelease&) = delete;
    BlockingRelease& operator=(const BlockingRelease&) = delete;

private:
    std::shared_ptr<BlockingContext> context_;
};

void blockOnThread(Thread* target, Thread* reference, std::function<void()> callable)
{
    Thread* chosen = chooseThread(target);
    const Thread::Snapshot seen = Thread::inspect(chosen);
    const std::uint32_t ownId = ry::plat::currentThreadId();
    const bool runsHere = chosen == nullptr || !seen.alive || !seen.running || chosen == reference ||
                          chosen == Thread::currentThread() || (seen.nativeId != 0 && seen.nativeId == ownId);
    if (runsHere) {
        // The caller's own loop cannot run while it waits: run it now.
        callable();
        return;
    }
    auto context = std::make_shared<BlockingContext>();
    auto release = std::make_shared<BlockingRelease>(context);
    std::function<void()> wrapper = [inner = std::move(callable), release]() mutable {
        struct AfterRun {
            std::shared_ptr<BlockingRelease>& release;
            ~AfterRun() { release.reset(); }
        } afterRun{release};
        inner();
    };
    release.reset();
    if (chosen->postOnLaneIfLoop(wrapper, 2) == ry::atomic::PostResult::NoLoop) {
        // The thread is ending or not yet looping: waiting for its loop could
        // last for ever, so the call runs here, as for a stopped target.
        wrapper();
        return;
    }
    const ry::runtime::NoPreemptScope section;
    std::unique_lock<std::mutex> hold(context->mutex);
    context->condition.wait(hold, [&context] { return context->done; });
}

RyCoreApplication* currentApplication()
{
    return RyCoreApplication::instance();
}

RyCoreApplication* createApplication()
{
    return new RyCoreApplication();
}

void destroyApplication(RyCoreApplication* application)
{
    delete application;
}

void runLoop(RyCoreApplication* application)
{
    (void)application->exec(0);
}

void quitLoop(RyCoreApplication* application)
{
    application->quit();
}

bool postOnLane(RyCoreApplication* application, std::function<void()>&& callable, int lane)
{
    return application->tryPostOnLane(std::move(callable), lane, true);
}

bool postDeliveryOnLane(RyCoreApplication* application, std::function<void()>&& callable, int lane)
{
    return application->postDeliveryOnLane(std::move(callable), lane, true);
}

bool postInOrderOnLane(RyCoreApplication* application, std::function<void()>&& callable, int lane, int stream)
{
    return application->postInOrderOnLane(std::move(callable), lane, stream, true);
}

// Deletion events go ahead of the plain posted events: those wait while the
// fiber pool has work, so under steady load deletions would pile up without
// bound (every closed connection's session and socket kept alive).
constexpr int kDeletionPriority = 1;

// The second hop of a deferred deletion, on the thread it was posted to.
void runDeleter(RyObject* object, std::uint64_t serial)
{
    if (!RyObject::isAlive(object, serial)) {
        return;
    }
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app != nullptr) {
        app->sendPostedEvent(object, new RyDeferredDeleteEvent(), kDeletionPriority);
    } else {
        delete object;
    }
}

}  // namespace

void RyObjectRuntimeBridge::install()
{
    static const bool installed = [] {
        Thread::LoopServices loop;
        loop.currentApplication = &currentApplication;
        loop.createApplication = &createApplication;
        loop.destroyApplication = &destroyApplication;
        loop.runLoop = &runLoop;
        loop.quitLoop = &quitLoop;
        loop.postOnLane = &postOnLane;
        loop.postDeliveryOnLane = &postDeliveryOnLane;
        loop.postInOrderOnLane = &postInOrderOnLane;
        Thread::installLoopServices(loop);
        RyObjectRuntimeHooks::setApplicationDelivery(&deliverThroughApplication);
        RyObjectRuntimeHooks::setQueueHandOver(&queueOnThread);
        RyObjectRuntimeHooks::setBlockHandOver(&blockOnThread);
        RyObjectRuntimeHooks::setDeferredDeletion(&RyObjectRuntimeBridge::deleteLater);
        return true;
    }();
    (void)installed;
}

void RyObjectRuntimeBridge::forgetObjectsIn(const void* low, std::size_t size)
{
    if (low == nullptr || size == 0) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(low);
    const std::uintptr_t end = begin + size;
    std::vector<RyObject*> forgotten;
    {
        RyLiveObjectSet& live = RyLiveObjectSet::instance();
        RyRwLock::WriteLocker hold(&live.lock);
        for (auto it = live.objects.begin(); it != live.objects.end();) {
            const auto address = reinterpret_cast<std::uintptr_t>(it->first);
            if (address >= begin && address < end) {
                forgotten.push_back(static_cast<RyObject*>(const_cast<void*>(it->first)));
                it = live.leaveLocked(it);
            } else {
                ++it;
            }
        }
    }
    // The stack is still mapped: the objects' own fields can be read.
    for (RyObject* object : forgotten) {
        ry::atomic::Thread* record = object->thread();
        if (record == nullptr) {
            continue;
        }
        const ry::atomic::Thread::Snapshot snapshot = ry::atomic::Thread::inspect(record);
        if (snapshot.alive) {
            (void)ry::atomic::Thread::detachObjectIfAlive(record, snapshot.serial, object);
        }
    }
}

void RyObjectRuntimeBridge::deleteLater(RyObject* object)
{
    const std::uint64_t serial = RyObject::serialOf(object);
    if (serial == 0) {
        return;
    }
    auto deleter = [object, serial] { runDeleter(object, serial); };
    // A deletion the pool refused would leave the object (and whatever it
    // holds open) behind for good: it is a delivery the loop keeps.
    if (Thread* own = object->thread(); own != nullptr) {
        (void)own->postDeliveryOnLane(deleter, 2);
        return;
    }
    Thread* other = Thread::currentThread();
    if (other == nullptr) {
        other = Thread::fallbackCoreThread();
    }
    if (other != nullptr) {
        (void)other->postDeliveryOnLane(deleter, 2);
        return;
    }
    if (RyCoreApplication* app = RyCoreApplication::instance(); app != nullptr) {
        app->sendPostedEvent(object, new RyDeferredDeleteEvent(), kDeletionPriority);
    } else {
        delete object;
    }
}
