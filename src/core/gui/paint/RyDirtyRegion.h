// RyDirtyRegion: what one native window still has to repaint, as at most
// eight rectangles in client coordinates (right and bottom exclusive).
//
// add() keeps the count bounded whatever the number of invalidations: the
// first rectangle that overlaps or touches the new one grows to the union
// (only that one, even when it now overlaps others); below eight the new
// one is appended; otherwise it merges into the rectangle whose area grows
// least (the earlier on a tie). Edges are computed in 64 bits and clamped
// to the int32 range, and areas saturate, so the widget layer's largest
// sizes neither wrap nor overflow.
//
// A value; the GUI thread only, like every repaint table.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <array>
#include <cstdint>

struct RyDirtyRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const RyDirtyRect&, const RyDirtyRect&) = default;

    // (x, y, width, height) with right = x + width and bottom = y + height
    // taken in 64 bits and clamped to the int32 range.
    static RyDirtyRect fromRect(const RyRect& rect);
    // Width and height of at least 0, multiplied with saturation.
    std::int64_t area() const noexcept;
    // The part inside (0, 0, width, height) as (x, y, width, height); a
    // rectangle outside it gives width or height 0.
    RyRect clippedTo(std::int32_t width, std::int32_t height) const noexcept;
};

class RyDirtyRegion {
public:
    static constexpr int kMaxRects = 8;

    void add(const RyDirtyRect& rect);
    void clear() noexcept { count_ = 0; }
    int count() const noexcept { return count_; }
    bool isEmpty() const noexcept { return count_ == 0; }
    const RyDirtyRect& at(int index) const { return rects_[static_cast<std::size_t>(index)]; }
    // The bounding rectangle of the rectangles in use; all 0 when empty.
    RyDirtyRect bounds() const noexcept;

private:
    std::array<RyDirtyRect, kMaxRects> rects_{};
    int count_ = 0;
};
