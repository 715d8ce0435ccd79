// RyLiveObjectSet: the process-wide set of live objects, address -> serial.
//
// Internal to the object model: RyObject enters itself at construction and
// leaves first thing in its destructor, and every liveness test reads it.
// Code that must test an object and then touch it does both under one shared
// hold of `lock`, looking `objects` up directly (the lock is not re-entrant:
// never call RyObject::isAlive while holding it). The set and its lock are
// allocated once and never freed, so threads still running while static
// destructors run at process exit can keep testing liveness.
//
// Entries change only through enterLocked and leaveLocked, which keep each
// object's own copy of its serial (RyObject::liveSerial_) equal to its entry,
// so an object can tell its own liveness without the lock.
//
// `departures` counts the entries ever removed (raised under the exclusive
// lock with each removal): a thread that saw an object alive and reads the
// same count afterwards knows the object has not left since, without the
// lock (RyObject::serialOf keeps one such sighting per thread).
#pragma once

#include "core/base/RyRwLock.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

class RyObject;

class RyLiveObjectSet {
public:
    using Objects = std::unordered_map<const void*, std::uint64_t>;

    static RyLiveObjectSet& instance();

    // A shared hold of `lock` for one short look-up, taken on construction
    // and given back on destruction by the same thread. It counts as a
    // framework lock level (the watchdog never pre-empts inside it) but does
    // not enter the thread's hold table, which only unlock() consults: never
    // release it through the lock itself.
    class SharedHold {
    public:
        explicit SharedHold(RyLiveObjectSet& set) : lock_(set.lock) { lock_.lockSharedRaw(); }
        ~SharedHold() { lock_.unlockSharedRaw(); }
        SharedHold(const SharedHold&) = delete;
        SharedHold& operator=(const SharedHold&) = delete;

    private:
        RyRwLock& lock_;
    };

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

    // Enters `object` under `serial`; removes the entry of `object`, or the
    // one at `it` (answering the next). Call with `lock` held exclusively.
    void enterLocked(RyObject* object, std::uint64_t serial);
    void leaveLocked(RyObject* object);
    Objects::iterator leaveLocked(Objects::iterator it);

    RyRwLock lock{0};
    Objects objects;  // guarded by lock; read it directly, change it through the calls above
    std::atomic<std::uint64_t> departures{0};

private:
    RyLiveObjectSet() = default;
};
