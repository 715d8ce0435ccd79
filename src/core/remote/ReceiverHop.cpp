#include "core/remote/ReceiverHop.h"

#include "core/object/RyObject.h"
#include "core/remote/Repost.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"

#include <utility>

namespace ry::ipc::detail {

bool postUnlessRefused(ry::atomic::Thread* thread, const std::function<void()>& work)
{
    // Hops to one thread must run in the order they were made (a state
    // change, then the work that reads it): a full pool keeps them in the
    // posted-event stream instead of refusing them, so none can be retried
    // behind a later one. A task kept pending until the thread has a loop
    // runs then; only a loop being destroyed refuses.
    return thread->postInOrderOnLane(work, kReceiverHopLane, RyCoreApplication::kPostedEventStream) !=
           ry::atomic::PostResult::Refused;
}

void runOnReceiverThread(const RyObject* receiver, const AliveToken& token, std::function<void()> work)
{
    if (!isAlive(token)) {
        return;
    }
    ry::atomic::Thread* target = receiver->thread();
    ry::atomic::Thread* current = ry::atomic::Thread::currentThread();
    if (target == nullptr || target == current) {
        work();
        return;
    }
    const std::uint64_t serial = target->serial();
    if (postUnlessRefused(target, work)) {
        return;
    }
    repostLater([target, serial, token, work = std::move(work)]() {
        if (!isAlive(token)) {
            return true;
        }
        if (!ry::atomic::Thread::isAlive(target, serial)) {
            work();
            return true;
        }
        return postUnlessRefused(target, work);
    });
}

}  // namespace ry::ipc::detail
