// RyRepaintScheduler: when the pending repaints of each native window reach
// the window system, and the live-resize pacing of its frames.
//
// Widgets add rectangles (invalidateWindowRect); once per GUI pass
// flushPendingRepaints hands each window's region to the window layer
// (Host::invalidate, clipped to the client area), whose paint record then
// paints it. Large repaints (320000 square pixels or 35 % of the client
// area, each side counted as at least 1) coming within 16667 µs of the
// window's last paint wait for the rest of that frame; a one-shot timer on
// lane 0 of the calling thread's application flushes them then. The timer
// is re-armed only earlier, never later, and is removed only from the
// application it was added to.
//
// Live resize: between an enter and an exit record (enterSizeMove,
// exitSizeMove) every invalidation takes the whole client area and a size
// presents a frame at most every 16 ms, the rest through the window's
// present timer (liveResizeTimerId, "RYRZ"). The window system of this
// platform sends no such records, so every resize takes the forced-flush
// path; the records are injected by tests.
//
// One scheduler per platform integration. The clock and every window
// query and action go through the Host, so each rule is testable without a
// display. A window the layer destroys must be reported (windowDestroyed):
// its region, paint time and live-resize state go at once, so a window
// reusing the handle starts clean.
//
// Threads: the GUI thread only; nothing is locked.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/paint/RyDirtyRegion.h"

#include <cstdint>
#include <map>
#include <memory>

class RyCoreApplication;

class RyRepaintScheduler {
public:
    using Handle = std::uintptr_t;

    // The clock and the window layer, as the scheduler sees them.
    class Host {
    public:
        using Handle = std::uintptr_t;
        virtual ~Host() = default;
        // The steady clock (ns) and the tick count (ms), both monotonic.
        virtual std::int64_t steadyNanoseconds() = 0;
        virtual std::uint64_t tickMilliseconds() = 0;
        // IsWindow: the window exists and the server still has it.
        virtual bool isWindow(Handle handle) = 0;
        // IsWindowVisible: mapped and not withdrawn.
        virtual bool isVisible(Handle handle) = 0;
        // IsIconic: iconified or hidden by the window manager.
        virtual bool isMinimised(Handle handle) = 0;
        // GetClientRect: false for a window without one.
        virtual bool clientSize(Handle handle, RyPlatformSize& size) = 0;
        // InvalidateRect without erase: joins the layer's invalid region.
        virtual void invalidate(Handle handle, const RyRect& rect) = 0;
        // UpdateWindow: a pending paint dispatched inside the call.
        virtual void updateWindow(Handle handle) = 0;
        // SetTimer / KillTimer of the window's timers.
        virtual bool setWindowTimer(Handle handle, std::uint64_t id, int milliseconds) = 0;
        virtual bool killWindowTimer(Handle handle, std::uint64_t id) = 0;
    };

    static constexpr std::int64_t kLargeArea = 320000;
    static constexpr std::int64_t kLargePercent = 35;
    static constexpr std::int64_t kFrameIntervalUs = 16667;
    static constexpr std::int64_t kMinTimerDelayUs = 1000;
    static constexpr std::uint64_t kLiveResizeIntervalMs = 16;
    // "RYRZ", most significant byte first.
    static constexpr std::uint32_t kLiveResizeTimerId = 0x5259525A;
    // The sizing-loop records (WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE).
    static constexpr std::uint32_t kEnterSizeMove = 0x0231;
    static constexpr std::uint32_t kExitSizeMove = 0x0232;

    // `host` is not owned and must outlive the scheduler.
    explicit RyRepaintScheduler(Host* host);
    // Removes an armed flush timer from its application.
    ~RyRepaintScheduler();
    RyRepaintScheduler(const RyRepaintScheduler&) = delete;
    RyRepaintScheduler& operator=(const RyRepaintScheduler&) = delete;

    // ---- repaints -------------------------------------------------------------
    // Adds (x, y, width, height) to the window's pending region; nothing for
    // a null handle. During live resize the region becomes the whole client
    // area (counted "invalidateRect.liveResizeFullClient").
    void invalidateWindowRect(Handle handle, const RyRect& rect);
    // Hands pending regions over in handle order; `force` skips the pacing.
    // Dead windows lose their region and paint time. Deferred windows arm the
    // flush timer (without an application on the thread they wait for the
    // next flush).
    void flushPendingRepaints(bool force);
    // Whether a repaint with these bounds waits; retryMicroseconds is then
    // the wait, else 0.
    bool shouldDeferRepaint(Handle handle, const RyDirtyRect& bounds, std::int64_t nowNanoseconds,
                            std::int64_t& retryMicroseconds);
    // Arms the flush timer for at least 1000 µs; nothing for 0 or less, or
    // when an armed one is not due later.
    void scheduleRepaintFlush(std::int64_t delayMicroseconds);
    // The window's last paint ends now.
    void recordPaintTime(Handle handle);
    // Everything kept for the window goes (pending region, paint time,
    // live-resize flag, count, present time and timer).
    void windowDestroyed(Handle handle);

    // ---- live resize ----------------------------------------------------------
    void setLiveResizeActive(Handle handle, bool active);
    bool isLiveResizeActive(Handle handle) const;
    void recordLiveResizePresent(Handle handle);
    static std::uint32_t liveResizeTimerId() noexcept { return kLiveResizeTimerId; }
    // The nesting count: entering adds 1 (from 0), leaving drops 1 and
    // removes the entry at 1 or less; leaving a window without one does
    // nothing; a null handle nothing.
    void liveResizeNesting(Handle handle, bool enter);
    // False with waitMs = max(1, 16 - elapsed) while the window presented
    // less than 16 ms ago (a clock gone back counts 0 elapsed); otherwise
    // true with waitMs 0. A null handle: false, waitMs 0.
    bool shouldPresentNow(Handle handle, int& waitMs);

    // The window procedure's steps; each answers whether it handled the
    // record (false: the default procedure's answer).
    void enterSizeMove(Handle handle);
    // After the window's resize callback returned.
    void afterSize(Handle handle);
    bool liveResizeTimer(Handle handle);
    void exitSizeMove(Handle handle);

    Host* host() const noexcept { return host_; }

    // ---- reading the tables (tests) -------------------------------------------
    const RyDirtyRegion* pendingRegion(Handle handle) const;
    bool hasPaintTime(Handle handle) const { return lastPaintTimes_.count(handle) != 0; }
    int liveResizeCount(Handle handle) const;
    bool hasLiveResizePresent(Handle handle) const { return presentTimes_.count(handle) != 0; }
    bool flushTimerArmed() const noexcept { return timer_.armed; }
    std::int64_t flushTimerDue() const noexcept { return timer_.due; }
    int flushTimerId() const noexcept { return timer_.id; }
    std::int64_t flushTimerDelayUs() const noexcept { return timer_.delayUs; }
    // For a test seam of a layer that reuses handles: the paint time as is.
    void TEST_setPaintTime(Handle handle, std::int64_t nanoseconds) { lastPaintTimes_[handle] = nanoseconds; }

private:
    void removeFlushTimer_();

    struct FlushTimer {
        bool armed = false;
        int id = 0;
        std::int64_t due = 0;
        std::int64_t delayUs = 0;
        RyCoreApplication* application = nullptr;
        std::uint64_t instance = 0;
    };

    Host* host_;
    std::map<Handle, RyDirtyRegion> pending_;
    std::map<Handle, std::int64_t> lastPaintTimes_;
    std::map<Handle, bool> liveResizeWindows_;
    std::map<Handle, std::int32_t> liveResizeCounters_;
    std::map<Handle, std::uint64_t> presentTimes_;
    FlushTimer timer_;
    // Held weakly by the flush timer's callback, which may run after this
    // scheduler is gone when its removal raced the loop.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
