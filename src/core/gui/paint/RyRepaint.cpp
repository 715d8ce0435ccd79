/*
 * Gives widget code free functions over the scheduler that belongs to the current platform
 * integration. The scheduler is looked up anew on every forwarded call and no pointer is kept
 * here, so a changed or absent integration is noticed at the next call. Apart from the
 * pointer-to-integer conversion of handles and the neutral answers given without a scheduler, the
 * pacing rules and all state live in the scheduler.
 */
#include "core/gui/paint/RyRepaint.h"

#include "core/gui/paint/RyRepaintScheduler.h"
#include "core/gui/platform/RyPlatformIntegration.h"

namespace {

RyRepaintScheduler::Handle handleOf(void* handle)
{
    return reinterpret_cast<RyRepaintScheduler::Handle>(handle);
}

}  // namespace

// Null has two causes, no current integration or an integration that returns no scheduler, and
// callers treat both alike.
RyRepaintScheduler* currentRepaintScheduler()
{
    RyPlatformIntegration* integration = currentPlatformIntegration();
    return integration != nullptr ? integration->repaintScheduler() : nullptr;
}

void invalidateWindowRect(void* handle, const RyRect& rect)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->invalidateWindowRect(handleOf(handle), rect);
    }
}

void flushPendingRepaints(bool force)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->flushPendingRepaints(force);
    }
}

bool shouldDeferRepaint(void* handle, const RyDirtyRect& dirtyBounds, std::int64_t nowNanoseconds,
                        std::int64_t& retryMicroseconds)
{
    // Written before the lookup, so the caller reads 0 rather than a stale value when there is no
    // scheduler to fill it in.
    retryMicroseconds = 0;
    RyRepaintScheduler* s = currentRepaintScheduler();
    return s != nullptr && s->shouldDeferRepaint(handleOf(handle), dirtyBounds, nowNanoseconds, retryMicroseconds);
}

void scheduleRepaintFlush(std::int64_t delayMicroseconds)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->scheduleRepaintFlush(delayMicroseconds);
    }
}

void recordPaintTime(void* handle)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->recordPaintTime(handleOf(handle));
    }
}

void setLiveResizeActive(void* handle, bool active)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->setLiveResizeActive(handleOf(handle), active);
    }
}

bool isLiveResizeActive(void* handle)
{
    RyRepaintScheduler* s = currentRepaintScheduler();
    return s != nullptr && s->isLiveResizeActive(handleOf(handle));
}

void recordLiveResizePresent(void* handle)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->recordLiveResizePresent(handleOf(handle));
    }
}

// Needs no scheduler, as the id is a compile-time constant. Its value 0x5259525A is below 2^31, so
// the conversion to a signed integer keeps it positive.
std::int32_t liveResizeTimerId()
{
    return static_cast<std::int32_t>(RyRepaintScheduler::kLiveResizeTimerId);
}

void liveResizeNesting(void* handle, bool enter)
{
    if (RyRepaintScheduler* s = currentRepaintScheduler()) {
        s->liveResizeNesting(handleOf(handle), enter);
    }
}

bool shouldPresentNow(void* handle, int& waitMs)
{
    // Without a scheduler the answer is false with a wait of 0, the same pair the scheduler gives
    // for a null handle. A wait above 0 is what marks a frame as merely postponed.
    waitMs = 0;
    RyRepaintScheduler* s = currentRepaintScheduler();
    return s != nullptr && s->shouldPresentNow(handleOf(handle), waitMs);
}

std::optional<RyPlatformSize> windowClientSize(void* handle)
{
    RyRepaintScheduler* s = currentRepaintScheduler();
    RyPlatformSize size;
    // The order matters: the scheduler is checked before its host is used, and the size is asked
    // only of a window that still exists. The local size is returned only after clientSize()
    // reported success.
    if (s == nullptr || handle == nullptr || !s->host()->isWindow(handleOf(handle)) ||
        !s->host()->clientSize(handleOf(handle), size)) {
        return std::nullopt;
    }
    return size;
}
