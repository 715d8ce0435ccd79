// ry::ipc::detail::runOnReceiverThread: the hop rule of the remote-object
// layer. A delivery for an object whose thread is alive and is not the
// current thread is posted to that thread (lane 2); otherwise it runs at
// once, on the calling thread.
//
// `work` must own copies of everything it needs and check the receiver's
// alive token itself when it runs (it may run after the receiver died). When
// the receiver's token is already false nothing happens. Hops to one thread
// run in the order they were made: a full fiber pool keeps them in order
// rather than refusing them. A post refused all the same (a loop being
// destroyed) is retried through repostLater until it is accepted, the token
// turns false, or the receiver's thread is gone (then `work` runs at once, by
// the rule); a post kept pending by a thread that has no loop yet counts as
// accepted. Any thread.
#pragma once

#include "core/remote/AliveToken.h"

#include <cstdint>
#include <functional>

class RyObject;

namespace ry::atomic {
class Thread;
}

namespace ry::ipc::detail {

// The lane every hop is posted on.
inline constexpr int kReceiverHopLane = 2;

void runOnReceiverThread(const RyObject* receiver, const AliveToken& token, std::function<void()> work);

// Posts `work` to `thread` on lane 2, in order behind earlier hops; false
// only when the thread's loop refused it (the work was destroyed unrun). A
// post kept pending answers true.
bool postUnlessRefused(ry::atomic::Thread* thread, const std::function<void()>& work);

}  // namespace ry::ipc::detail
