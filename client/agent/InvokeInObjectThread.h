// invokeInObjectThread: runs a callable on the thread of a remote object.
//
// From another thread whose owner is alive, the callable is posted to the
// object's thread; on the object's own thread (or when its thread is gone)
// it runs at once. Either way it runs only while the object's alive token is
// true, so a call for an object destroyed in the meantime is dropped. An
// empty callable does nothing. Any thread.
#pragma once

#include <functional>

class RyRemoteObject;

void invokeInObjectThread(const RyRemoteObject& object, std::function<void()> callable);
