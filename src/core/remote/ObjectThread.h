// Running work on an object's thread for programs built on the remote-object
// layer: the hop and ordering rule the layer keeps for its own deliveries,
// with the alive check made for the caller when the work runs.
//
// `work` must own copies of everything it needs: it may run after the call
// returns, on another thread, and runs only while `token` is still true (read
// again when it runs). Both calls are safe on any thread.
#pragma once

#include "core/base/AtomicThread.h"
#include "core/remote/AliveToken.h"

#include <functional>

class RyObject;

namespace ry::ipc {

// Runs `work` on `object`'s thread unless the object died: posted, in order
// behind earlier hops, from another thread; run at once on the object's own
// thread or when the object has no thread. Nothing happens when `token` is
// already false. A post the target loop refuses is retried until it is
// taken, the token turns false, or the thread is gone (then `work` runs at
// once, on the retrying thread).
void runOnObjectThread(const RyObject& object, const AliveToken& token, std::function<void()> work);

// Posts `work` to `thread` in order behind earlier hops, even when called on
// that thread (it then runs after the operation in progress), to run only
// while `token` is true. Answers what the thread did with the post: Refused
// means its loop would not take it and `work` was destroyed unrun; Admitted
// or KeptPending, that it will run (or be dropped by the token check).
ry::atomic::PostResult postToObjectThread(ry::atomic::Thread* thread, const AliveToken& token,
                                          std::function<void()> work);

}  // namespace ry::ipc
