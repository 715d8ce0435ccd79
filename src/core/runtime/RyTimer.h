// RyTimer: an object that emits "timeout" from its thread's loop, once or
// every interval.
//
// Intervals are given in milliseconds and kept in microseconds (ms x 1000 in
// 64 bits): 1,000,000 µs by default, stored unchanged by the constructor,
// and clamped to 1..2,147,483,647 µs (about 35.8 minutes) when the timer is
// registered with its application's timer table, on lane 2.
//
// Threads: a timer belongs to the thread that created it. start, stop and
// start(ms) called on another thread are posted to the timer's thread (lane
// 2) and return before they take effect; a posted call finds the timer dead
// and does nothing when it was destroyed meanwhile, and a destructor on
// another thread waits for a posted call that is running at that moment.
// "timeout" is emitted on the timer's thread, by name then by key. A timer
// whose thread has no application gets one on demand. A timer made on a
// thread that had no record yet (no loop: the object model files it under
// the fallback core thread) is still that thread's: its first start there
// gives the thread its application and makes the timer that thread's object;
// until then start, stop and destruction there act at once. Calls from other
// threads before that first start go to the fallback core thread.
//
// A stop (or a stop and a new start) also cancels a callback that was already
// queued: only callbacks of the current start emit. A single-shot timer stays
// active after it fired until stop(); start() on an active timer does
// nothing, so a restart needs stop() first.
//
// Ownership: as every RyObject (parent, or the creator). singleShot() makes a
// timer of its own that deletes itself (deleteLater) after the call.
#pragma once

#include "core/object/RyObject.h"
#include "core/base/RyMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class RyCoreApplication;

class RyTimer : public RyObject {
public:
    explicit RyTimer(RyObject* parent = nullptr);
    RyTimer(int milliseconds, RyObject* parent);
    // Stops the timer; an entry left in a table (a stop forwarded to the
    // timer's thread) is removed from the application it was registered with
    // while that one exists.
    ~RyTimer() override;

    RY_OBJECT_CLASS(RyTimer, RyObject)

    // Ignored while active; otherwise ms x 1000 µs, or 1 µs for ms <= 0.
    void setInterval(int milliseconds);
    std::int64_t intervalUs() const noexcept { return intervalUs_; }
    void setSingleShot(bool singleShot) noexcept { singleShot_ = singleShot; }
    bool isSingleShot() const noexcept { return singleShot_; }
    bool isActive() const noexcept { return active_; }
    // The id in the owning application's timer table, -1 when none.
    int timerId() const noexcept { return timerId_; }
    // The interval in µs given to the timer table by the latest start (0
    // before the first one).
    int registeredIntervalUs() const noexcept { return registeredIntervalUs_; }
    // Steady-clock ns of the latest start or timeout.
    std::int64_t lastStampNs() const noexcept { return lastStampNs_; }

    // Registers the timer with the calling thread's application. Does
    // nothing while active.
    void start();
    // On an inactive timer: setInterval(ms), then start(). Nothing otherwise.
    void start(int milliseconds);
    // Removes the timer's entry; nothing while inactive.
    void stop();

    // Signal.
    void timeout();

    // Runs `callable` once on the calling thread's loop after `milliseconds`
    // (0: the next pass); the timer behind it stops and deletes itself.
    static void singleShot(int milliseconds, std::function<void()> callable);

private:
    // Shared by the timer and every call it posted: a posted call holds the
    // mutex from its liveness test to its end, and the destructor clears
    // `live` under it first, so a timer destroyed on another thread is never
    // freed under a posted call. `live` also covers the destruction of the
    // base class, where RyObject::isAlive still holds for an object that is
    // no RyTimer any more. A framework lock: the watchdog never abandons a
    // fiber holding it.
    struct CallGate_ {
        RyMutex mutex{0};
        bool live = true;  // guarded by mutex
    };

    // True when the call was posted to the timer's thread. `binds`: a start,
    // which makes a timer made here without a record this thread's first.
    bool forwardToOwnThread_(std::function<void(RyTimer*)> call, bool binds);
    void forgetRegistration_();

    const std::shared_ptr<CallGate_> gate_ = std::make_shared<CallGate_>();
    // The native id of the thread that made the timer while that thread had
    // no record, until a start there binds the timer to it; 0 otherwise.
    // Read by every thread that forwards.
    std::atomic<std::uint32_t> unboundMaker_{0};

    // Fields below are used on the timer's own thread only.
    std::int64_t intervalUs_ = 1000000;
    bool active_ = false;
    int timerId_ = -1;
    bool singleShot_ = false;
    std::int64_t lastStampNs_ = 0;
    int registeredIntervalUs_ = 0;
    // Raised by every start and stop; a queued callback of an older start
    // carries an older value and emits nothing.
    std::uint64_t startGeneration_ = 0;
    // Where timerId_ lives: ids count per application, so the id is removed
    // only from this application and only while it exists.
    RyCoreApplication* registeredApplication_ = nullptr;
    std::uint64_t registeredInstance_ = 0;
};
