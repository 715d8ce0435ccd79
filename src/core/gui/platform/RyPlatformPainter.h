// RyPlatformPainter: what draws into a window or an image. The painting
// back end supplies the real one; until then the integration hands out a
// recording painter (RyRecordingPainter) that only remembers what it was
// asked to do.
//
// Threads: one painter is used on one thread.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <cstdint>

class RyPlatformPainter {
public:
    virtual ~RyPlatformPainter() = default;
    virtual void fillRect(const RyRect& rect, std::uint32_t argb) = 0;
    virtual void pushClip(const RyRect& rect) = 0;
    virtual void popClip() = 0;
};
