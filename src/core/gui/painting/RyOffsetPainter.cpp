/*
 * Shifts the geometry of each call from a child's coordinates into its target's and hands the call
 * on. The only state is the target pointer and the offset, both set at construction; clips and
 * pixels belong to the target. Because the target is itself a RyPainter, offset painters can be
 * nested, and their offsets then add up on the way to the outermost one. Calls need no order
 * beyond what the target asks for.
 */
#include "core/gui/painting/RyOffsetPainter.h"

#include <cassert>
#include <vector>

// There is no rect to translate, so the area cleared is the target's to decide and is not narrowed
// to the child.
void RyOffsetPainter::clear(const RyPaintColor& color)
{
    if (target_ != nullptr) {
        target_->clear(color);
    }
}

void RyOffsetPainter::fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                               int borderWidth)
{
    if (target_ != nullptr) {
        target_->fillRect(moved_(rect), fill, border, borderWidth);
    }
}

void RyOffsetPainter::fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight,
                                             int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border,
                                             int borderWidth)
{
    // Per corner: the interface's largest-radius default here would round
    // every square corner a child asks for.
    if (target_ != nullptr) {
        target_->fillRoundedRectCorners(moved_(rect), topLeft, topRight, bottomRight, bottomLeft, fill, border,
                                        borderWidth);
    }
}

void RyOffsetPainter::fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill,
                                      const RyPaintColor& border, int borderWidth)
{
    if (target_ != nullptr) {
        // Forwarded as the same operation, not rebuilt from the per-corner one, so the target's
        // own version of it runs.
        target_->fillRoundedRect(moved_(rect), radius, fill, border, borderWidth);
    }
}

void RyOffsetPainter::drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    if (target_ != nullptr) {
        target_->drawRect(moved_(rect), color, lineWidth);
    }
}

void RyOffsetPainter::drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int dash, int gap)
{
    if (target_ != nullptr) {
        // Dash and gap are lengths, not positions, so the offset does not apply to them.
        target_->drawDashedRect(moved_(rect), color, lineWidth, dash, gap);
    }
}

void RyOffsetPainter::drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth)
{
    if (target_ != nullptr) {
        // Both ends move by the same amount, which keeps length and slope: with an offset of (10,
        // 20), a line from (0, 0) to (5, 5) runs from (10, 20) to (15, 25).
        target_->drawLine(x1 + dx_, y1 + dy_, x2 + dx_, y2 + dy_, color, lineWidth);
    }
}

void RyOffsetPainter::fillPolygon(const RyPoint* points, int count, const RyPaintColor& fill,
                                  const RyPaintColor& border, int borderWidth)
{
    // Checked only in builds where assert is active. Elsewhere a larger count is copied and passed
    // on as it is.
    assert(count <= kMaxPolygonVertices);
    if (target_ == nullptr || points == nullptr || count <= 0) {
        return;
    }
    // The caller's vertices are const, so the shift needs a copy. It lives until the target's call
    // returns, and `points` must hold at least `count` entries.
    std::vector<RyPoint> moved(points, points + count);
    for (RyPoint& p : moved) {
        p.x += dx_;
        p.y += dy_;
    }
    target_->fillPolygon(moved.data(), count, fill, border, borderWidth);
}

void RyOffsetPainter::pushClip(const RyRect& rect)
{
    if (target_ != nullptr) {
        // No clip is recorded here. Pushes and pops act on the target directly, so a child has to
        // balance them before its parent paints on.
        target_->pushClip(moved_(rect));
    }
}

void RyOffsetPainter::popClip()
{
    if (target_ != nullptr) {
        target_->popClip();
    }
}

void RyOffsetPainter::fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                                  int borderWidth)
{
    if (target_ != nullptr) {
        target_->fillEllipse(moved_(rect), fill, border, borderWidth);
    }
}

void RyOffsetPainter::drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    if (target_ != nullptr) {
        target_->drawEllipse(moved_(rect), color, lineWidth);
    }
}

void RyOffsetPainter::drawImage(const RyRect& target, const RyImage& image, const RyRect* source)
{
    if (target_ != nullptr) {
        target_->drawImage(moved_(target), image, source);
    }
}

bool RyOffsetPainter::optionalOperationA(const RyRect& rect, std::int64_t a, std::int64_t b, std::int32_t c,
                                         std::int32_t d)
{
    // Only the rect is taken as a position; the four numbers go through unchanged. The null test
    // comes first and short-circuits the call.
    return target_ != nullptr && target_->optionalOperationA(moved_(rect), a, b, c, d);
}

bool RyOffsetPainter::optionalOperationB(const RyRect& rect, std::int64_t a)
{
    return target_ != nullptr && target_->optionalOperationB(moved_(rect), a);
}

void RyOffsetPainter::drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                               RyFont& font)
{
    if (target_ != nullptr) {
        // The font is passed by non-const reference, so the target works on the caller's own
        // object.
        target_->drawText(moved_(rect), text, flags, color, font);
    }
}

void RyOffsetPainter::flush()
{
    if (target_ != nullptr) {
        target_->flush();
    }
}

RyPoint RyOffsetPainter::mapPoint(const RyPoint& point)
{
    // The own offset is applied before the target's mapping. With (10, 0) nested in an offset
    // painter of (5, 7), the point (1, 1) becomes (11, 1) here and (16, 8) there.
    const RyPoint moved(point.x + dx_, point.y + dy_);
    return target_ != nullptr ? target_->mapPoint(moved) : moved;
}

RyRect RyOffsetPainter::mapRect(const RyRect& rect)
{
    return target_ != nullptr ? target_->mapRect(moved_(rect)) : moved_(rect);
}

void* RyOffsetPainter::nativeHandle()
{
    // This is the target's handle, so anything drawn through it bypasses the offset. Such code has
    // to take its positions from mapPoint or mapRect.
    return target_ != nullptr ? target_->nativeHandle() : nullptr;
}
