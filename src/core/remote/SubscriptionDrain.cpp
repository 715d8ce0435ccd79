#include "core/remote/SubscriptionDrain.h"

#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"

namespace ry::ipc::detail {

void logSubscriptionCallbackFailure(const char* what)
{
    RY_LOG_WARNING("ry.core.remote.subscriptiondrain")
        << "[ry::ipc] Subscription callback failed: " << (what ? what : "unknown exception");
}

void postDrainOnCurrentLoop(std::function<void()> drain)
{
    RyCoreApplication* application = RyCoreApplication::instance();
    if (application == nullptr || !drain) {
        return;
    }
    // One per subscription at a time (its first drain, or the one more pass
    // a busy drain was asked for): a full pool keeps it.
    (void)application->postDeliveryOnLane(std::move(drain), 0, true);
}

bool tryLockForDrain(ry::plat::NamedMutex& mutex) noexcept
{
    return ry::plat::lockHeld(mutex.tryLock());
}

}  // namespace ry::ipc::detail
