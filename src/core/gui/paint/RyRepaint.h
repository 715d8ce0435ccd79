// The repaint entry points widget code calls, under their window-system
// names. Each forwards to the repaint scheduler of the current platform
// integration (currentPlatformIntegration(), see RyRepaintScheduler.h for
// the rules); without a GUI application or a scheduler each does nothing
// and the queries answer false, 0 or nothing.
//
// Handles are native window handles (the X window id as a pointer).
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/paint/RyDirtyRegion.h"

#include <cstdint>
#include <optional>

class RyRepaintScheduler;

// The scheduler the functions below forward to, or null.
RyRepaintScheduler* currentRepaintScheduler();

void invalidateWindowRect(void* handle, const RyRect& rect);
void flushPendingRepaints(bool force);
bool shouldDeferRepaint(void* handle, const RyDirtyRect& dirtyBounds, std::int64_t nowNanoseconds,
                        std::int64_t& retryMicroseconds);
void scheduleRepaintFlush(std::int64_t delayMicroseconds);
void recordPaintTime(void* handle);
void setLiveResizeActive(void* handle, bool active);
bool isLiveResizeActive(void* handle);
void recordLiveResizePresent(void* handle);
std::int32_t liveResizeTimerId();
void liveResizeNesting(void* handle, bool enter);
bool shouldPresentNow(void* handle, int& waitMs);
// GetClientRect's size; nothing for a null or dead handle or without a
// scheduler.
std::optional<RyPlatformSize> windowClientSize(void* handle);
