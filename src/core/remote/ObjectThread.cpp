#include "core/remote/ObjectThread.h"

#include "core/object/RyObject.h"
#include "core/remote/ReceiverHop.h"
#include "core/runtime/RyCoreApplication.h"

#include <utility>

namespace ry::ipc {

namespace {

std::function<void()> whileAlive(const AliveToken& token, std::function<void()> work)
{
    return [token, work = std::move(work)] {
        if (isAlive(token))
            work();
    };
}

}  // namespace

void runOnObjectThread(const RyObject& object, const AliveToken& token, std::function<void()> work)
{
    detail::runOnReceiverThread(&object, token, whileAlive(token, std::move(work)));
}

ry::atomic::PostResult postToObjectThread(ry::atomic::Thread* thread, const AliveToken& token,
                                          std::function<void()> work)
{
    // The lane and the in-order stream of the layer's own hops, so this work
    // cannot overtake a delivery posted before it.
    return thread->postInOrderOnLane(whileAlive(token, std::move(work)), detail::kReceiverHopLane,
                                     RyCoreApplication::kPostedEventStream);
}

}  // namespace ry::ipc
