// Watching a socket's event selection with the I/O dispatcher, the one way
// the framework's sockets and listeners do it, and the coalesced "data is
// ready" notification of the devices that queue what they read.
//
// The watch is made with the calling thread's application's dispatcher.
// When the owner lives on the calling thread (or has no live thread), the
// socket joins that loop's own readiness set: the loop's wait finds it and
// runs `onReady` in the same pass, handing the event the bits it found so
// enumerate() needs no second look. Otherwise each readiness is posted from
// the wait thread to the owner's thread. Either way `onReady` runs only
// while the owner is alive by address and serial. The watch's interest follows the
// event's from then on (the event's listener is replaced). A loop whose fiber
// pool is full keeps the delivery until there is room (never more than one
// per watch); a delivery dropped unrun (the owner's thread ended) is offered
// again by the dispatcher.
//
// Answers an empty reference without an application or when the dispatcher
// refuses the watch; `errorNumber`, when given, then holds the system's
// refusal as the framework's error number (0 for the other cases). The
// caller ends it with WatchRef::unwatch after clearing the event's interest
// listener, before closing the socket.
#pragma once

#include "core/platform/sock/SocketEvent.h"
#include "core/runtime/RyIoDispatcher.h"

#include <atomic>
#include <functional>

class RyObject;

namespace ry::io {

RyIoDispatcher::WatchRef watchSocketEvent(RyObject* owner, ry::plat::sock::SocketEvent& event,
                                          std::function<void()> onReady, int* errorNumber = nullptr);

// One notification for any number of calls until it has run: nothing happens
// while `pending` is set; otherwise it is set and `emit` runs on the owner's
// thread, posted there (and run only while the owner is alive by address and
// serial) when that thread is alive and not the calling one, else at once on
// the calling thread. A loop whose fiber pool is full keeps the post until
// there is room, so a notification is never lost to a burst. `emit` clears
// `pending` before it looks at what is queued, so data queued meanwhile gives
// another call. Any thread.
void notifyOnOwnerThread(RyObject* owner, std::atomic<bool>& pending, std::function<void()> emit);

}  // namespace ry::io
