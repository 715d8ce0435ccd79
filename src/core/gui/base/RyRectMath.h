// Rectangle arithmetic of the widget layer, every comparison edge-inclusive
// and every sum taken in 64 bits, so rectangles near the int32 limits
// neither wrap nor reach undefined behaviour. Pure functions, any thread.
#pragma once

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/RyPlatformRecords.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ry::gui {

// Touching rectangles intersect: a.x + a.width >= b.x and b.x + b.width >=
// a.x, the same vertically.
inline bool rectsIntersect(const RyRect& a, const RyRect& b) noexcept
{
    return std::int64_t{a.x} + a.width >= b.x && std::int64_t{b.x} + b.width >= a.x &&
           std::int64_t{a.y} + a.height >= b.y && std::int64_t{b.y} + b.height >= a.y;
}

// The common part of two rectangles; (0, 0, 0, 0) when they do not meet or
// only touch (left >= right or top >= bottom).
inline RyRect intersectRects(const RyRect& a, const RyRect& b) noexcept
{
    if (!rectsIntersect(a, b)) {
        return {};
    }
    const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
    const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
    const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
    const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
    if (left >= right || top >= bottom) {
        return {};
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), satClampExtent(right - left),
            satClampExtent(bottom - top)};
}

// A rectangle stored as its edges (the dirty-region form).
struct RyEdgeRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

inline bool edgesOverlap(const RyEdgeRect& a, const RyEdgeRect& b) noexcept
{
    return !(b.right < a.left || a.right < b.left || b.bottom < a.top || a.bottom < b.top);
}

inline RyEdgeRect uniteWith(const RyEdgeRect& a, const RyEdgeRect& b) noexcept
{
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Area of the union's bounding box less the area of a. Edges within the
// int32 range give products up to 2^64, past int64: the sum is taken in 128
// bits and answered saturated at the int64 maximum.
inline std::int64_t unionGrowth(const RyEdgeRect& a, const RyEdgeRect& b) noexcept
{
    const RyEdgeRect u = uniteWith(a, b);
    const __int128 grown = static_cast<__int128>(u.right - u.left) * (u.bottom - u.top) -
                           static_cast<__int128>(a.right - a.left) * (a.bottom - a.top);
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(grown > kMax ? kMax : grown);
}

// The repaint rectangle of a geometry change: grown by 8 on every side; a
// grown extent that is not positive or passes 2147483647 becomes 0.
inline RyRect grownRepaintRect(const RyRect& r) noexcept
{
    const auto grow = [](std::int32_t extent) -> std::int32_t {
        const std::int64_t grown = std::int64_t{extent} + 16;
        return grown <= 0 || grown > kMaxExtent ? 0 : static_cast<std::int32_t>(grown);
    };
    return {satSub(r.x, 8), satSub(r.y, 8), grow(r.width), grow(r.height)};
}

}  // namespace ry::gui
