// postGuardedCallback: runs a callable for an object later, on the calling
// thread's event loop, and only while that object still lives.
//
// With an application on the calling thread the callable is copied into a
// work item beside a weak reference to the object (RyPointer) and posted on
// the given lane (1 by default); when the item runs and the object is gone
// (or another object lives at its address) nothing is called. A post the
// loop refuses is dropped unrun (the loop's own refusal line is the only
// report). Without an application the callable runs before this returns,
// when the object is alive. An empty callable does nothing.
//
// Threads: any thread with or without an application; the callable runs on
// the calling thread.
#pragma once

#include <functional>

class RyObject;

void postGuardedCallback(RyObject* object, std::function<void(RyObject*)> callable, int lane = 1);
