// RyIoDispatcher: turns the readiness of a kernel handle into a call on the
// thread that owns the watch.
//
// Each RyCoreApplication owns one dispatcher (ioDispatcher()); code finds the
// one of its own thread through RyCoreApplication::instance(). A watch
// registers the handle with the process-wide wait service; the service's
// thread only records readiness in the watch's entry and hands one delivery
// to the watch's poster (normally a post to the owner's loop). The delivery
// calls the watcher's callback. Readiness reported again before the delivery
// ran is folded into it: at most one delivery per watch is pending or running,
// and every readiness is followed by at least one callback call after it.
//
// Handles (ry::plat::WaitHandle): a consumable event (eventfd, event FIFO) is
// read empty by the wait thread before the delivery is asked for; a level-
// readiness handle (socket, TUN, pidfd, inotify) reports once and is re-armed
// when the delivery it caused has ended, so data the callback leaves unread
// gives another callback instead of a busy wait thread. The handle is not
// owned: the watcher keeps it open while watched and unwatches before closing.
//
// The loop's own set (openLoopSet): a thread that runs an event loop waits
// on one readiness set holding its wake event and every level-readiness
// handle watched with watchOnLoop. Such a watch has no wait-thread hop:
// the loop's wait finds the readiness and hands the delivery to the loop's
// poster on the same thread, in the same pass. The handle stays in the set
// while the watcher keeps reading (no re-arm per delivery); an interest that
// drops bits is applied lazily, at the first report the watcher no longer
// wants, and one that adds bits at once. A handle reported again while its
// delivery is still pending, as the loop is about to sleep, leaves the set
// until that delivery has run, so a full pool cannot make the loop spin.
//
// A delivery that never runs (the poster refused or dropped it) does not
// deafen the watch: the readiness is kept and offered again after a short
// back-off (2 ms, doubling up to 64 ms while refusals last).
//
// Threads: watchHandle, unwatchHandle, setInterest and stop from any
// thread; openLoopSet, watchOnLoop, waitOnLoop and deliverLoopReadiness on
// the loop's thread. Callbacks run
// wherever the poster runs its callable; without a poster, inline on the wait
// thread (keep them short; they may unwatch their own watch).
//
// Failure text (Error, category "ry.core.runtime.ryiodispatcher"):
// "[RyIoDispatcher] RegisterWaitForSingleObject failed" when the wait
// service refuses a registration.
#pragma once

#include "core/platform/thread/WaitHandle.h"
#include "core/base/RyMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

class RyIoDispatcher {
public:
    // Arranges for the given callable to run once (normally on the owner's
    // loop). A poster that destroys the callable unrun is allowed.
    using Poster = std::function<void(std::function<void()>)>;

    RyIoDispatcher();
    // Stops first.
    ~RyIoDispatcher();
    RyIoDispatcher(const RyIoDispatcher&) = delete;
    RyIoDispatcher& operator=(const RyIoDispatcher&) = delete;

    // Watches `handle`; each readiness leads to `callback` through `poster`
    // (an empty poster runs deliveries inline on the wait thread). Answers the
    // watch id: 1 for the first, never reused within this dispatcher. 0 for a
    // null handle or an empty callback (nothing logged), after stop() (nothing
    // logged, nothing left registered) or when registration fails (logged).
    // `errorNumber`, when given, gets the system's refusal as the framework's
    // error number (as WaitService::add gives it), 0 for every other outcome.
    std::uint64_t watchHandle(const ry::plat::WaitHandle& handle, Poster poster, std::function<void()> callback,
                              int* errorNumber = nullptr);

    // A level-readiness watch whose interest changes while it is watched
    // (a socket that now waits for writability): applied at once when no
    // delivery of the watch is pending or running, else by the re-arm after
    // that delivery. An empty interest leaves the watch disarmed (an armed
    // watch then reports only a hang-up or an error, once). Callers report
    // real changes only; each costs one system call at most. False for
    // unknown ids, other kinds or a system refusal.
    bool setInterest(std::uint64_t id, std::uint32_t interest);

    // ---- the loop's own set -------------------------------------------------
    // Makes the loop's set with `wakeFd` (the loop's consumable wake event) in
    // it; `poster` hands each delivery to the loop (it runs on this thread).
    // False when the set cannot be made: watchOnLoop then answers 0 and the
    // loop keeps waiting on its wake event alone. A second call does nothing.
    bool openLoopSet(int wakeFd, Poster poster);
    bool hasLoopSet() const noexcept { return loop_ != nullptr; }
    // Another descriptor that wakes the loop's wait like its wake event (a
    // window system's connection); the caller reads it and removes it before
    // closing it. False without a loop set or when the set refuses it.
    bool addLoopInput(int fd);
    void removeLoopInput(int fd);

    // Watches a level-readiness `handle` in the loop's set; `callback` gets
    // the readiness bits gathered since its previous call (the interest bits
    // of WaitHandle.h, kReadyError and kReadyHangUp of ReadinessSet.h). Ids,
    // setInterest, WatchRef and unwatchHandle work as for watchHandle. 0, with
    // `errorNumber` (when given) 0, when the dispatcher has no loop set, the
    // handle is null or of another kind, the callback is empty, after stop()
    // or when the set already holds this descriptor number: the caller then
    // watches through watchHandle. 0 with the system's refusal in
    // `errorNumber` when the set refuses the descriptor.
    std::uint64_t watchOnLoop(const ry::plat::WaitHandle& handle, std::function<void(std::uint32_t)> callback,
                              int* errorNumber = nullptr);

    // Waits on the loop's set for at most `timeoutUs` µs (0: only looks;
    // negative: no time-out) and keeps what reported for
    // deliverLoopReadiness. Answers true when the wake event reported (the
    // caller consumes it). Without a loop set answers false at once.
    bool waitOnLoop(std::int64_t timeoutUs);
    // Hands one delivery per watch that reported in the last waitOnLoop to
    // the loop's poster (folded into a delivery still pending).
    void deliverLoopReadiness();
    // Watches in the loop's set now (tests).
    std::size_t TEST_loopWatchCount() const;

    class WatchRef;
    // A reference to watch `id` of this dispatcher (empty for 0).
    WatchRef watchRef(std::uint64_t id);

    // Ends a watch: no callback starts after this returns, and a callback
    // running inline on the wait thread has returned (except when called from
    // that callback itself). A delivery already queued runs without calling.
    // 0 and unknown ids do nothing. With `descriptorClosing` the caller
    // closes the watched descriptor next and holds its only reference: a
    // watch in the loop's set is then left there for the close to take out
    // (one system call less; a report that still comes names an ended watch
    // and is dropped).
    void unwatchHandle(std::uint64_t id, bool descriptorClosing = false);

    // Ends every watch as unwatchHandle does and refuses later ones. A second
    // call does nothing.
    void stop();
    bool isStopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

    // Watches alive now.
    std::size_t watchCount() const;

    // A watch remembered together with the dispatcher that holds it, so the
    // watch is changed or ended through that dispatcher from whichever
    // thread the watcher is on (a watch id means nothing to another
    // dispatcher). Once the dispatcher is destroyed the reference does
    // nothing: its watches ended with it. Copyable; any thread.
    class WatchRef {
    public:
        WatchRef() = default;
        std::uint64_t id() const noexcept { return id_; }
        explicit operator bool() const noexcept { return id_ != 0; }
        // setInterest on the holding dispatcher; false when it is gone.
        bool setInterest(std::uint32_t interest) const;
        // unwatchHandle on the holding dispatcher; the reference is empty
        // afterwards.
        void unwatch(bool descriptorClosing = false);

    private:
        friend class RyIoDispatcher;
        struct Life_;
        std::weak_ptr<Life_> life_;
        std::uint64_t id_ = 0;
    };

private:
    class Entry_;
    class Delivery_;
    class LoopSet_;

    static void unregisterWait_(Entry_& entry, bool descriptorClosing);

    // Under mutex_ (a framework lock): the table. stopping_ is written under
    // it and read anywhere.
    mutable RyMutex mutex_{0};
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry_>> entries_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> nextId_{1};
    // Cleared (under its lock) first thing in the destructor.
    std::shared_ptr<WatchRef::Life_> life_;
    // Set once by openLoopSet on the loop's thread, before any watch uses it;
    // shared with the loop watches' entries, which may outlive the dispatcher
    // in a queued delivery.
    std::shared_ptr<LoopSet_> loop_;
};
