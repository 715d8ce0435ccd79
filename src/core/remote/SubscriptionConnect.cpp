/*
 * Opens the named mutex and event of a subscription, with two ways to fail: openSubscriptionMutex
 * turns the null of tryOpenSubscriptionMutex into an exception, while signal subscriptions take
 * the null and go on.
 */
#include "core/remote/SubscriptionConnect.h"

#include "core/base/RyLogStream.h"

#include <stdexcept>

namespace ry::ipc::detail {

std::unique_ptr<ry::plat::NamedMutex> openSubscriptionMutex(const RyString& shmName, const char* failureText)
{
    auto mutex = tryOpenSubscriptionMutex(shmName);
    if (!mutex) {
        throw std::runtime_error(failureText);
    }
    return mutex;
}

std::unique_ptr<ry::plat::NamedEvent> openSubscriptionEvent(const RyString& shmName, const char* failureText)
{
    auto event = std::make_unique<ry::plat::NamedEvent>();
    if (!event->open((shmName + "_evt").view()).ok()) {
        throw std::runtime_error(failureText);
    }
    return event;
}

std::unique_ptr<ry::plat::NamedMutex> tryOpenSubscriptionMutex(const RyString& shmName)
{
    auto mutex = std::make_unique<ry::plat::NamedMutex>();
    if (!mutex->open((shmName + "_mtx").view()).ok()) {
        // A signal state left without a mutex makes drainSignalOnce return before it reads the
        // slot, so its callback gets nothing.
        return nullptr;
    }
    return mutex;
}

void logRefusedWatch(const RyString& shmName)
{
    RY_LOG_WARNING("ry.core.remote.subscriptionconnect")
        << "[ry::ipc] Dispatcher refused the watch of " << shmName << "_evt";
}

}  // namespace ry::ipc::detail
