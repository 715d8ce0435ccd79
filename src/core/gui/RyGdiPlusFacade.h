// RyGdiPlusFacade: the anti-aliased drawing the loading overlay does with
// alpha, over the cairo surface a painter carries (RyNativeGraphics).
//
// Made on a painter for one paint: it saves the surface's state (the
// painter's clip stays in force) and turns anti-aliasing on; the destructor
// restores it. Coordinates are device coordinates (map widget rectangles
// through the painter's mapRect first). Colours are 0xAARRGGBB with
// straight alpha. ok() is false for a painter without a surface; every
// drawing call then does nothing.
//
// Threads: the painting thread.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <cstdint>

class RyPainter;

class RyGdiPlusFacade {
public:
    explicit RyGdiPlusFacade(RyPainter* painter);
    ~RyGdiPlusFacade();
    RyGdiPlusFacade(const RyGdiPlusFacade&) = delete;
    RyGdiPlusFacade& operator=(const RyGdiPlusFacade&) = delete;

    bool ok() const noexcept { return cr_ != nullptr; }

    // Narrows the clip to `rect` (intersected with the clip in force).
    void intersectClip(const RyRect& rect);
    void fillRect(const RyRect& rect, std::uint32_t argb);
    // The rounded rectangle path: q = min(radius, min(w, h) / 2); a plain
    // rectangle when radius < 0 or q <= 0, else four 90 degree arcs of
    // radius q; filled even-odd.
    void fillRoundedRect(const RyRect& rect, int radius, std::uint32_t argb);
    // The same outline stroked 1 px wide inside the rectangle, round joins.
    void strokeRoundedRectInset(const RyRect& rect, int radius, std::uint32_t argb);
    void fillCircle(double cx, double cy, double radius, std::uint32_t argb);
    // Round caps.
    void strokeLine(double x1, double y1, double x2, double y2, double width, std::uint32_t argb);

private:
    void* cr_ = nullptr;  // cairo_t
};
