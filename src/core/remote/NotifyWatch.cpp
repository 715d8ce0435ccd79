#include "core/remote/NotifyWatch.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/DispatchTable.h"
#include "core/remote/LoopPoller.h"
#include "core/runtime/RyCoreApplication.h"

namespace ry::ipc::detail {

NotifyWatch& NotifyWatch::instance()
{
    static auto* watch = new NotifyWatch();
    return *watch;
}

bool applicationExists(RyCoreApplication* application, std::uint64_t instanceNumber)
{
    // Timer ids start at 0, so -1 removes nothing: only the look-up counts.
    return RyCoreApplication::removeTimerIfRegistered(application, instanceNumber, -1);
}

bool NotifyWatch::applicationGone_() const
{
    return !applicationExists(application_, applicationInstance_);
}

void NotifyWatch::ensureStarted()
{
    if (active_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!applicationGone_()) {
            return;
        }
        // Its dispatcher went with its application: nothing to unwatch.
        watch_ = RyIoDispatcher::WatchRef();
        watchId_ = 0;
        event_.reset();
        application_ = nullptr;
        active_.store(false, std::memory_order_release);
    }
    if (RyCoreApplication::instance() == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (!active_.load(std::memory_order_acquire)) {
        LoopPoller::startNotifyWatch(*this);
    }
}

void NotifyWatch::stop()
{
    if (!active_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (!active_.load(std::memory_order_acquire)) {
        return;
    }
    watch_.unwatch();
    watchId_ = 0;
    event_.reset();
    application_ = nullptr;
    applicationInstance_ = 0;
    active_.store(false, std::memory_order_release);
}

void startNotifyWatchAndPoll()
{
    NotifyWatch::instance().ensureStarted();
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // The poll is the only delivery of a value published before the
    // subscription (nothing sets the notify event for it), so a full pool
    // keeps it (one per subscription made) instead of refusing it.
    (void)app->postDeliveryOnLane([] { pollDispatchTable(); }, 2, true);
}

}  // namespace ry::ipc::detail
