/*
 * Ends a subscription from a timer: the exchange on the shared flag lets one caller through, which
 * drops the subscriber entry before the watch or poll task.
 */
#include "core/remote/AutoUnsubscribe.h"

#include "core/remote/LoopPoller.h"
#include "core/remote/NotifyWatch.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/runtime/RyCoreApplication.h"

namespace ry::ipc::detail {

void AutoUnsubscribeWatch::operator()() const
{
    if (done && done->exchange(true)) {
        return;
    }
    unregisterSubscriber(domain, object, signal, pid, tag);
    // The pointer is used only after applicationExists accepts it with its instance number, since
    // the application may be gone by now.
    if (application != nullptr && watchId != 0 && applicationExists(application, applicationInstance)) {
        application->ioDispatcher().unwatchHandle(watchId);
    }
}

void AutoUnsubscribePoll::operator()() const
{
    if (done && done->exchange(true)) {
        return;
    }
    unregisterSubscriber(domain, object, signal, pid, tag);
    if (taskId != 0) {
        LoopPoller::instance().remove(taskId);
    }
}

}  // namespace ry::ipc::detail
