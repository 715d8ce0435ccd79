// RyObjectRuntimeBridge: connects the object model and the thread records to
// the loops of this library.
//
// install() (idempotent, any thread) gives RyObjectRuntimeHooks its three
// functions and ry::atomic::Thread its loop services. It runs when the
// runtime library is part of a program (before main) and again at every
// application construction, so the order of static initialisers does not
// matter. What the installed functions do:
//
// - event delivery: through the calling thread's application (notify) when
//   it has one.
// - queued execution: on the target record when it is alive, else the
//   calling thread's record, else the fallback core thread, else a new
//   application of the calling thread (never freed).
// - blocking execution: the thread is chosen the same way; when that is the
//   caller's own thread (same record or same native id), a thread that is
//   not running, or the caller's own application, the callable runs at once
//   on the caller. Otherwise the caller waits until the callable has run
//   there or was dropped (refused, or destroyed with its queue); a throwing
//   callable releases the caller too and the target's pool logs it.
//
// deleteLater(object) is the deferred deletion of `object` on its own thread
// (two hops: a deleter on a thread's loop, then a RyDeferredDeleteEvent on the
// object's loop); the deleter holds the object as address plus serial, so it
// never deletes a new object at a reused address.
//
// forgetObjectsIn(low, size) takes every object whose address lies in
// [low, low + size) out of the live-object set and out of its thread record's
// object set, without running anything of the object: for the stack of an
// abandoned fiber, freed right after, whose objects are never destroyed.
// Afterwards isAlive is false for each, so no deferred call reaches them.
#pragma once

#include <cstddef>

class RyObject;

class RyObjectRuntimeBridge {
public:
    static void install();
    static void deleteLater(RyObject* object);
    static void forgetObjectsIn(const void* low, std::size_t size);
};
