#include "client/agent/InvokeInObjectThread.h"

#include "core/base/AtomicThread.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyCoreApplication.h"

void invokeInObjectThread(const RyRemoteObject& object, std::function<void()> callable)
{
    if (!callable)
        return;
    ry::ipc::AliveToken token = object.aliveToken();
    if (!ry::ipc::isAlive(token))
        return;
    ry::atomic::Thread* target = object.thread();
    if (target == nullptr || target == ry::atomic::Thread::currentThread() ||
        !ry::atomic::Thread::inspect(target).running) {
        callable();
        return;
    }
    // The ordered stream of queued calls: a busy loop keeps the work instead
    // of refusing it, and two posts from one thread never swap (a retried
    // post overtaken by the next would publish "CLOSING" after "FAILED").
    // The token is read again when the work runs: a post may land after the
    // object died. Refused only by a loop being destroyed, with the object.
    (void)target->postInOrderOnLane(
        [token, callable = std::move(callable)] {
            if (ry::ipc::isAlive(token))
                callable();
        },
        2, RyCoreApplication::kSlotCallStream);
}
