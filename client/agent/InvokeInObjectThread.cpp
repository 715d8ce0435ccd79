/*
 * Hands the callable to runOnObjectThread together with the object's alive token, after dropping
 * empty ones.
 */
#include "client/agent/InvokeInObjectThread.h"

#include "core/remote/ObjectThread.h"
#include "core/remote/RyRemoteObject.h"

void invokeInObjectThread(const RyRemoteObject& object, std::function<void()> callable)
{
    if (!callable)
        return;
    ry::ipc::runOnObjectThread(object, object.aliveToken(), std::move(callable));
}
