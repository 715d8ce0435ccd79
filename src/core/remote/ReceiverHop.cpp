#include "core/remote/ReceiverHop.h"

#include "core/object/RyObject.h"
#include "core/remote/Repost.h"
#include "core/base/AtomicThread.h"

#include <memory>
#include <utility>

namespace ry::ipc::detail {

bool postUnlessRefused(ry::atomic::Thread* thread, const std::function<void()>& work)
{
    // post() answers false both for a refusal and for a task kept pending
    // until the thread has a loop; only a refusal destroys the task, which
    // the expired marker tells.
    auto marker = std::make_shared<char>(0);
    std::weak_ptr<char> watch = marker;
    const bool accepted = thread->post([marker = std::move(marker), work]() { work(); });
    return accepted || !watch.expired();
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
