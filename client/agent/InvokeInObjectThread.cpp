#include "client/agent/InvokeInObjectThread.h"

#include "core/remote/ReceiverHop.h"
#include "core/remote/RyRemoteObject.h"

void invokeInObjectThread(const RyRemoteObject& object, std::function<void()> callable)
{
    if (!callable)
        return;
    ry::ipc::AliveToken token = object.aliveToken();
    if (!ry::ipc::isAlive(token))
        return;
    // The token is read again when the work runs: a post may land after the
    // object died.
    ry::ipc::detail::runOnReceiverThread(&object, token, [token, callable = std::move(callable)] {
        if (ry::ipc::isAlive(token))
            callable();
    });
}
