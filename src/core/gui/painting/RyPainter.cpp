/*
 * Builds the optional drawing operations from the required virtual ones, so a painter that
 * implements only those still shows something for mixed corners, dashes, polygons and ellipses.
 * The calls dispatch to the subclass, and no state is kept between them. Clipping, images,
 * flushing and the two optional operations have no effect here until a subclass overrides them.
 */
#include "core/gui/painting/RyPainter.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

// Radii 0, 8, 4 and 0 give all four corners a radius of 8.
void RyPainter::fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight, int bottomLeft,
                                       const RyPaintColor& fill, const RyPaintColor& border, int borderWidth)
{
    fillRoundedRect(rect, std::max({topLeft, topRight, bottomRight, bottomLeft}), fill, border, borderWidth);
}

void RyPainter::drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int dash, int gap)
{
    // 64-bit positions: a rectangle reaching INT_MAX must not wrap its
    // loop, and a step below 1 would never end it.
    const std::int64_t left = rect.x;
    const std::int64_t top = rect.y;
    const std::int64_t right = left + rect.width;
    const std::int64_t bottom = top + rect.height;
    const std::int64_t length = std::max(dash, 1);
    // The sum is taken in 64 bits and from the raw dash, not the raised length. Dash 4 and gap 2
    // on a width of 10 from x 0 draw 0 to 4 and 6 to 10; dash 0 and gap 3 draw a length of 1 every
    // 3.
    const std::int64_t step = std::max<std::int64_t>(1, std::int64_t(dash) + gap);
    // drawLine takes int, so a position past that range is pinned to its limit here, after the
    // loop arithmetic is done.
    const auto at = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
    if (left < right) {
        for (const std::int64_t y : {top, bottom}) {
            for (std::int64_t x0 = left; x0 < right; x0 += step) {
                drawLine(at(x0), at(y), at(std::min(x0 + length, right)), at(y), color, lineWidth);
            }
        }
    }
    if (top < bottom) {
        for (const std::int64_t x : {left, right}) {
            for (std::int64_t y0 = top; y0 < bottom; y0 += step) {
                drawLine(at(x), at(y0), at(x), at(std::min(y0 + length, bottom)), color, lineWidth);
            }
        }
    }
}

void RyPainter::fillPolygon(const RyPoint* points, int count, const RyPaintColor& fill, const RyPaintColor& border,
                            int borderWidth)
{
    assert(count <= kMaxPolygonVertices);
    if (points == nullptr || count <= 0) {
        return;
    }
    std::int32_t minX = points[0].x;
    std::int32_t maxX = points[0].x;
    std::int32_t minY = points[0].y;
    std::int32_t maxY = points[0].y;
    for (int i = 1; i < count; ++i) {
        minX = std::min(minX, points[i].x);
        maxX = std::max(maxX, points[i].x);
        minY = std::min(minY, points[i].y);
        maxY = std::max(maxY, points[i].y);
    }
    // Coordinates -2000000000 and 2000000000 lie 4000000000 apart, more than an int32 holds, so
    // the extent is capped at INT32_MAX.
    const auto span = [](std::int32_t low, std::int32_t high) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(high) - low, INT32_MAX));
    };
    fillRect(RyRect(minX, minY, span(minX, maxX), span(minY, maxY)), fill, border, borderWidth);
}

// A painter that overrides neither clip operation draws unclipped.
void RyPainter::pushClip(const RyRect&) {}

void RyPainter::popClip() {}

void RyPainter::fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth)
{
    fillRect(rect, fill, border, borderWidth);
}

void RyPainter::drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    drawRect(rect, color, lineWidth);
}

void RyPainter::drawImage(const RyRect&, const RyImage&, const RyRect*) {}

bool RyPainter::optionalOperationA(const RyRect&, std::int64_t, std::int64_t, std::int32_t, std::int32_t)
{
    return false;
}

bool RyPainter::optionalOperationB(const RyRect&, std::int64_t)
{
    return false;
}

void RyPainter::flush() {}

RyPoint RyPainter::mapPoint(const RyPoint& point)
{
    return point;
}

RyRect RyPainter::mapRect(const RyRect& rect)
{
    return rect;
}

void* RyPainter::nativeHandle()
{
    return nullptr;
}
