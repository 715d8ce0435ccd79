/*
 * Collects dirty rectangles per window and decides when they are handed to the host. Invalidations
 * land in the pending table; a flush walks it, drops dead windows, passes on what may paint now
 * and leaves the rest for one shared timer, whose callback flushes again. The pacing depends on
 * recordPaintTime() being called after paints, since a window without a recorded time is never
 * deferred. During live resize a second pacing, based on the last presented frame, decides in
 * afterSize() whether to force a flush at once or leave it to the window's timer.
 */
#include "core/gui/paint/RyRepaintScheduler.h"

#include "core/gui/paint/RyRepaintTrace.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <limits>

namespace {

// Overflow always yields the maximum, which is right only for a positive product; the callers here
// pass factors of at least 1.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b)
{
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return product;
}

}  // namespace

RyRepaintScheduler::RyRepaintScheduler(Host* host) : host_(host) {}

RyRepaintScheduler::~RyRepaintScheduler()
{
    removeFlushTimer_();
}

void RyRepaintScheduler::removeFlushTimer_()
{
    if (timer_.armed) {
        // Ids count per application: the id is removed from the application
        // that handed it out, and only while that one still exists.
        (void)RyCoreApplication::removeTimerIfRegistered(timer_.application, timer_.instance, timer_.id);
    }
    // Reset even when nothing was armed, so the old application pointer, id and due time never
    // outlive the timer they describe.
    timer_ = FlushTimer{};
}

void RyRepaintScheduler::invalidateWindowRect(Handle handle, const RyRect& rect)
{
    if (handle == 0) {
        return;
    }
    const RyDirtyRect r = RyDirtyRect::fromRect(rect);
    RyDirtyRegion& region = pending_[handle];
    const auto count = liveResizeCounters_.find(handle);
    RyPlatformSize client;
    // The nesting count decides here, not the active flag. If the host has no client size to give,
    // the rectangle is added as in the normal case, so the invalidation is not lost.
    if (count != liveResizeCounters_.end() && count->second > 0 && host_->clientSize(handle, client)) {
        region.clear();
        region.add(RyDirtyRect{0, 0, client.width, client.height});
        RyRepaintTrace::count("invalidateRect.liveResizeFullClient");
        return;
    }
    region.add(r);
}

void RyRepaintScheduler::flushPendingRepaints(bool force)
{
    if (pending_.empty()) {
        return;
    }
    // One reading serves the whole pass, so all windows are measured against the same moment.
    const std::int64_t now = host_->steadyNanoseconds();
    bool deferred = false;
    std::int64_t smallestRetry = std::numeric_limits<std::int64_t>::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
        const Handle handle = it->first;
        if (handle == 0 || !host_->isWindow(handle)) {
            lastPaintTimes_.erase(handle);
            it = pending_.erase(it);
            continue;
        }
        std::int64_t retry = 0;
        if (force || !shouldDeferRepaint(handle, it->second.bounds(), now, retry)) {
            // Copied out first: handing a rectangle over may paint, and a
            // paint may invalidate this window again.
            const RyDirtyRegion region = it->second;
            // The entry goes before the host is called, so an invalidation made during a paint
            // starts a new region for the next flush instead of being erased with this one. Taking
            // the next iterator here also lets the loop continue after the removal.
            it = pending_.erase(it);
            RyPlatformSize client;
            const bool clip = host_->clientSize(handle, client);
            for (int i = 0; i < region.count(); ++i) {
                const RyDirtyRect& r = region.at(i);
                // Without a client size only the negative side is cut off, and the upper limits
                // are left at the int32 maximum. Rectangles wholly outside come back with a side
                // of 0 and are skipped below.
                const RyRect rect = clip ? r.clippedTo(client.width, client.height)
                                         : r.clippedTo(std::numeric_limits<std::int32_t>::max(),
                                                       std::numeric_limits<std::int32_t>::max());
                if (rect.width > 0 && rect.height > 0) {
                    host_->invalidate(handle, rect);
                }
            }
            continue;
        }
        deferred = true;
        // One timer serves all deferred windows, so it follows the shortest wait: with 4000 and
        // 11667 µs left it is armed for 4000, and the later window is simply deferred again by
        // that flush.
        smallestRetry = std::min(smallestRetry, retry);
        ++it;
    }
    if (!deferred) {
        return;
    }
    scheduleRepaintFlush(smallestRetry);
}

bool RyRepaintScheduler::shouldDeferRepaint(Handle handle, const RyDirtyRect& bounds, std::int64_t nowNanoseconds,
                                            std::int64_t& retryMicroseconds)
{
    retryMicroseconds = 0;
    RyPlatformSize client;
    if (handle == 0 || !host_->isWindow(handle) || !host_->clientSize(handle, client)) {
        return false;
    }
    // Sides of at least 1 keep both areas positive, so an empty client area or empty bounds still
    // compare sensibly.
    const std::int64_t clientArea =
        saturatingProduct(std::max<std::int64_t>(client.height, 1), std::max<std::int64_t>(client.width, 1));
    const std::int64_t dirtyArea =
        saturatingProduct(std::max<std::int64_t>(std::int64_t(bounds.bottom) - bounds.top, 1),
                          std::max<std::int64_t>(std::int64_t(bounds.right) - bounds.left, 1));
    // The share is compared by cross-multiplying, which avoids the rounding of a division. In a
    // 1000 x 800 client the limit is 800000 * 35 = 28000000: dirty bounds of 500 x 600 give
    // 30000000 and may wait, 100 x 100 give 1000000 and go at once. The bounds are those of the
    // whole region, so two small rectangles in opposite corners count as large.
    if (dirtyArea < kLargeArea && saturatingProduct(dirtyArea, 100) < saturatingProduct(clientArea, kLargePercent)) {
        return false;
    }
    const auto last = lastPaintTimes_.find(handle);
    if (last == lastPaintTimes_.end() || last->second <= 0) {
        return false;
    }
    // Visibility costs the layer a round trip, so it is asked only for a
    // repaint that would otherwise wait; every test here only says "not
    // deferred", so the order changes no answer.
    if (!host_->isVisible(handle) || host_->isMinimised(handle)) {
        return false;
    }
    std::int64_t elapsedNs = 0;
    // A clock reading before the last paint, or a difference that overflows, counts as no time
    // elapsed and gives the full frame interval as the wait.
    if (__builtin_sub_overflow(nowNanoseconds, last->second, &elapsedNs) || elapsedNs < 0) {
        elapsedNs = 0;
    }
    const std::int64_t elapsedUs = elapsedNs / 1000;
    if (elapsedUs >= kFrameIntervalUs) {
        return false;
    }
    // Lies between 1 and 16667, so a deferred window always has a positive delay to arm the timer
    // with. A paint 5000000 ns ago is 5000 µs, which leaves 11667.
    retryMicroseconds = kFrameIntervalUs - elapsedUs;
    return true;
}

void RyRepaintScheduler::scheduleRepaintFlush(std::int64_t delayMicroseconds)
{
    if (delayMicroseconds <= 0) {
        return;
    }
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    // The upper limit makes the later conversion to int lossless and keeps delay * 1000 within 64
    // bits. A remaining wait of 200 µs is raised to 1000.
    const std::int64_t delay =
        std::clamp<std::int64_t>(delayMicroseconds, kMinTimerDelayUs, std::numeric_limits<int>::max());
    const std::int64_t due = host_->steadyNanoseconds() + delay * 1000;
    // An armed timer that fires no later already covers this request, because its flush looks at
    // every pending window and arms again for those still waiting.
    if (timer_.armed && timer_.due <= due) {
        return;
    }
    removeFlushTimer_();
    // The callback must capture the weak pointer and not the shared one: a shared copy would keep
    // the token alive and hide that the scheduler is gone.
    std::weak_ptr<int> alive = alive_;
    timer_.armed = true;
    timer_.due = due;
    timer_.delayUs = delay;
    timer_.application = app;
    timer_.instance = app->instanceNumber();
    timer_.id = app->addTimer(
        [this, alive] {
            // Checked before any member is touched, since `this` may no longer be valid.
            if (alive.lock() == nullptr) {
                return;
            }
            // Cleared before the flush, which may arm a new timer. Left armed, the record would
            // hold a due time already passed, and scheduleRepaintFlush() would take the new
            // request as covered and leave deferred windows waiting.
            timer_ = FlushTimer{};
            flushPendingRepaints(false);
        },
        static_cast<int>(delay), true, 0);
}

void RyRepaintScheduler::recordPaintTime(Handle handle)
{
    if (handle != 0) {
        lastPaintTimes_[handle] = host_->steadyNanoseconds();
    }
}

void RyRepaintScheduler::windowDestroyed(Handle handle)
{
    if (handle == 0) {
        return;
    }
    // Comes first because it also stops the window's present timer. It lowers the nesting count by
    // just one level, so the count is erased separately afterwards.
    setLiveResizeActive(handle, false);
    liveResizeCounters_.erase(handle);
    pending_.erase(handle);
    lastPaintTimes_.erase(handle);
}

const RyDirtyRegion* RyRepaintScheduler::pendingRegion(Handle handle) const
{
    const auto it = pending_.find(handle);
    return it != pending_.end() ? &it->second : nullptr;
}

// ---- live resize ----------------------------------------------------------------

void RyRepaintScheduler::liveResizeNesting(Handle handle, bool enter)
{
    if (handle == 0) {
        return;
    }
    if (enter) {
        std::int32_t& count = liveResizeCounters_[handle];
        // Stops at the maximum, as a signed overflow would be undefined.
        if (count < std::numeric_limits<std::int32_t>::max()) {
            ++count;
        }
        return;
    }
    const auto it = liveResizeCounters_.find(handle);
    if (it == liveResizeCounters_.end()) {
        return;
    }
    // Entries are removed instead of being kept at 0: a count of 2 becomes 1, and the next leave
    // erases it.
    if (it->second > 1) {
        --it->second;
    } else {
        liveResizeCounters_.erase(it);
    }
}

// The flag does not nest but the count does: after two activations and one deactivation the flag
// is gone while the count is 1, so invalidations still take the whole client area. Dropping the
// present time lets the first frame of the next resize go out without a wait.
void RyRepaintScheduler::setLiveResizeActive(Handle handle, bool active)
{
    if (handle == 0) {
        return;
    }
    if (active) {
        liveResizeWindows_[handle] = true;
    } else {
        liveResizeWindows_.erase(handle);
        presentTimes_.erase(handle);
        (void)host_->killWindowTimer(handle, kLiveResizeTimerId);
    }
    liveResizeNesting(handle, active);
}

bool RyRepaintScheduler::isLiveResizeActive(Handle handle) const
{
    const auto it = liveResizeWindows_.find(handle);
    return it != liveResizeWindows_.end() && it->second;
}

int RyRepaintScheduler::liveResizeCount(Handle handle) const
{
    const auto it = liveResizeCounters_.find(handle);
    return it != liveResizeCounters_.end() ? it->second : 0;
}

void RyRepaintScheduler::recordLiveResizePresent(Handle handle)
{
    if (handle == 0) {
        return;
    }
    // The frame just shown starts a new interval and makes a timer set for an earlier size
    // unnecessary, so the timer is stopped as well.
    presentTimes_[handle] = host_->tickMilliseconds();
    (void)host_->killWindowTimer(handle, kLiveResizeTimerId);
}

bool RyRepaintScheduler::shouldPresentNow(Handle handle, int& waitMs)
{
    waitMs = 0;
    if (handle == 0) {
        return false;
    }
    const auto it = presentTimes_.find(handle);
    // A window with no recorded present may present immediately. With one 5 ms old, the wait is 16
    // - 5 = 11 ms.
    if (it != presentTimes_.end()) {
        const std::uint64_t now = host_->tickMilliseconds();
        const std::uint64_t elapsed = now >= it->second ? now - it->second : 0;
        if (elapsed < kLiveResizeIntervalMs) {
            waitMs = std::max(1, static_cast<int>(kLiveResizeIntervalMs - elapsed));
            return false;
        }
    }
    return true;
}

void RyRepaintScheduler::enterSizeMove(Handle handle)
{
    RyRepaintTrace::count("win32.liveResize.enter");
    setLiveResizeActive(handle, true);
}

// Outside live resize the frame is forced out at once. Within it, a size arriving too soon after
// the last frame only sets the window's timer, and the pending region stays in the table for
// liveResizeTimer() or another flush to pick up.
void RyRepaintScheduler::afterSize(Handle handle)
{
    if (!isLiveResizeActive(handle)) {
        flushPendingRepaints(true);
        if (!host_->isMinimised(handle)) {
            host_->updateWindow(handle);
        }
        return;
    }
    int waitMs = 0;
    if (!shouldPresentNow(handle, waitMs)) {
        RyRepaintTrace::count("win32.liveResize.timerScheduled");
        (void)host_->setWindowTimer(handle, kLiveResizeTimerId, waitMs);
        return;
    }
    RyRepaintTrace::count("win32.liveResize.present.size");
    // The flush must precede updateWindow(), which dispatches a paint that is already pending in
    // the host. Being forced, it hands over the regions of all live windows, not just this one.
    flushPendingRepaints(true);
    // A minimised window shows no frame, so no present time is recorded and the next size is not
    // held back on its account.
    if (!host_->isMinimised(handle)) {
        host_->updateWindow(handle);
        recordLiveResizePresent(handle);
    }
}

// The timer is stopped before anything else, so it acts once per request; afterSize() sets it
// again when another size comes too early. When false is returned, nothing has been flushed and
// pending regions remain.
bool RyRepaintScheduler::liveResizeTimer(Handle handle)
{
    (void)host_->killWindowTimer(handle, kLiveResizeTimerId);
    if (!isLiveResizeActive(handle) || host_->isMinimised(handle)) {
        return false;
    }
    RyRepaintTrace::count("win32.liveResize.present.timer");
    flushPendingRepaints(true);
    host_->updateWindow(handle);
    recordLiveResizePresent(handle);
    return true;
}

void RyRepaintScheduler::exitSizeMove(Handle handle)
{
    RyRepaintTrace::count("win32.liveResize.exit");
    // Read before the deactivation below erases the flag; afterwards the answer would always be
    // false and the closing frame would be skipped.
    const bool wasActive = isLiveResizeActive(handle);
    setLiveResizeActive(handle, false);
    if (wasActive && !host_->isMinimised(handle)) {
        RyRepaintTrace::count("win32.liveResize.present.exit");
        // The last frame ignores the 16 ms pacing, so the final size is painted even right after
        // another present. It is not recorded as a live-resize present, because that state has
        // just been cleared.
        flushPendingRepaints(true);
        host_->updateWindow(handle);
    }
}
