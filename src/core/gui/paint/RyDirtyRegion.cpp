/*
 * Keeps a window's dirty area as a short list of rectangles whose edges and areas cannot overflow.
 * An incoming rectangle is converted from origin and size to edges, then merged or appended by
 * add(), which trades exactness for a bounded list: merged entries may cover pixels nobody
 * invalidated, but added ones are never lost. Readers take the entries one by one, trimmed to the
 * window through clippedTo(), or as a single box through bounds().
 */
#include "core/gui/paint/RyDirtyRegion.h"

#include <algorithm>
#include <limits>

namespace {

// The sum arrives in 64 bits so that it is still exact here: x = 2147483000 with width 1000 gives
// 2147484000, which becomes 2147483647 instead of wrapping to a negative edge.
std::int32_t clampedEdge(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

RyDirtyRect unionOf(const RyDirtyRect& a, const RyDirtyRect& b)
{
    return RyDirtyRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                       std::max(a.bottom, b.bottom)};
}

// The comparisons include equality although right and bottom are exclusive, so neighbours sharing
// just an edge or a corner merge too: (0, 0, 10, 10) and (10, 0, 20, 10) count as touching.
bool overlapsOrTouches(const RyDirtyRect& q, const RyDirtyRect& r)
{
    return q.left <= r.right && r.left <= q.right && q.top <= r.bottom && r.top <= q.bottom;
}

}  // namespace

RyDirtyRect RyDirtyRect::fromRect(const RyRect& rect)
{
    return RyDirtyRect{rect.x, rect.y, clampedEdge(std::int64_t(rect.x) + rect.width),
                       clampedEdge(std::int64_t(rect.y) + rect.height)};
}

std::int64_t RyDirtyRect::area() const noexcept
{
    // Each side fits in 33 bits, so only the product can overflow.
    const std::int64_t width = std::max<std::int64_t>(std::int64_t(right) - left, 0);
    const std::int64_t height = std::max<std::int64_t>(std::int64_t(bottom) - top, 0);
    std::int64_t product = 0;
    if (__builtin_mul_overflow(width, height, &product)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return product;
}

RyRect RyDirtyRect::clippedTo(std::int32_t width, std::int32_t height) const noexcept
{
    const std::int32_t l = std::max(left, 0);
    const std::int32_t t = std::max(top, 0);
    // A negative window size counts as 0. Since l and t are at least 0, the subtractions below
    // cannot overflow. Edges (-5, 10, 20, 300) in a 100 x 200 window give x 0, y 10, width 20,
    // height 190.
    const std::int32_t r = std::min(right, std::max(width, 0));
    const std::int32_t b = std::min(bottom, std::max(height, 0));
    if (r <= l || b <= t) {
        return RyRect(l, t, 0, 0);
    }
    return RyRect(l, t, r - l, b - t);
}

void RyDirtyRegion::add(const RyDirtyRect& rect)
{
    for (int i = 0; i < count_; ++i) {
        RyDirtyRect& q = rects_[static_cast<std::size_t>(i)];
        if (overlapsOrTouches(q, rect)) {
            q = unionOf(q, rect);
            return;
        }
    }
    if (count_ < kMaxRects) {
        rects_[static_cast<std::size_t>(count_++)] = rect;
        return;
    }
    // Reached only with a full list and no entry touching the new rectangle. Growth is the area
    // the merge would add: (0, 0, 10, 10) joined with (20, 0, 30, 10) grows from 100 to 300, so it
    // costs 200.
    int best = 0;
    std::int64_t bestGrowth = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < count_; ++i) {
        const RyDirtyRect& q = rects_[static_cast<std::size_t>(i)];
        // The union holds q, so its area is never below q's; a saturated
        // union makes the growth an upper bound, which still orders right.
        const std::int64_t growth = unionOf(q, rect).area() - q.area();
        if (growth < bestGrowth) {
            bestGrowth = growth;
            best = i;
        }
    }
    RyDirtyRect& chosen = rects_[static_cast<std::size_t>(best)];
    chosen = unionOf(chosen, rect);
}

RyDirtyRect RyDirtyRegion::bounds() const noexcept
{
    if (count_ == 0) {
        return RyDirtyRect{};
    }
    // Starts from a real entry, because a default rectangle would pull the origin into the union.
    RyDirtyRect result = rects_[0];
    for (int i = 1; i < count_; ++i) {
        result = unionOf(result, rects_[static_cast<std::size_t>(i)]);
    }
    return result;
}
