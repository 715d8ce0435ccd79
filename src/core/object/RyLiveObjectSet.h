// RyLiveObjectSet: the process-wide set of live objects, address -> serial.
//
// Internal to the object model: RyObject enters itself at construction and
// leaves first thing in its destructor, and every liveness test reads it.
// Code that must test an object and then touch it does both under one shared
// hold of `lock`, looking `objects` up directly (the lock is not re-entrant:
// never call RyObject::isAlive while holding it). The set and its lock are
// allocated once and never freed, so threads still running while static
// destructors run at process exit can keep testing liveness.
#pragma once

#include "core/base/RyRwLock.h"

#include <cstdint>
#include <unordered_map>

class RyLiveObjectSet {
public:
    static RyLiveObjectSet& instance();

    // The serial of the object at `object`, 0 when none; call with `lock` held.
    std::uint64_t serialLocked(const void* object) const
    {
        const auto it = objects.find(object);
        return it == objects.end() ? 0 : it->second;
    }

    // True when the object at `object` has serial `serial` (non-zero); call
    // with `lock` held.
    bool aliveLocked(const void* object, std::uint64_t serial) const
    {
        return serial != 0 && serialLocked(object) == serial;
    }

    RyRwLock lock{0};
    std::unordered_map<const void*, std::uint64_t> objects;  // guarded by lock

private:
    RyLiveObjectSet() = default;
};
