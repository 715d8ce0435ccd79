// RyOffsetPainter: forwards every operation to a target painter with a
// fixed translation (dx, dy), so a child widget paints in its own local
// coordinates.
//
// Rects and line ends are translated; drawImage's source rect is an image
// coordinate and stays; fillPolygon forwards a translated copy of the
// vertices; mapPoint and mapRect translate, then ask the target (without a
// target the translated value is the answer). fillRoundedRectCorners goes
// to the target per corner, the radii unchanged, so square corners of a
// child stay square. clear, popClip, flush and nativeHandle pass through.
// Without a target every operation does nothing, the optional operations
// answer false and nativeHandle null.
//
// The target is not owned and must outlive the offset painter (one child's
// paint event, on its parent's stack). Threads: the painting thread.
#pragma once

#include "core/gui/painting/RyPainter.h"

#include <cstdint>

class RyOffsetPainter : public RyPainter {
public:
    RyOffsetPainter(RyPainter* target, std::int32_t dx, std::int32_t dy) : target_(target), dx_(dx), dy_(dy) {}

    RyPainter* target() const noexcept { return target_; }
    std::int32_t dx() const noexcept { return dx_; }
    std::int32_t dy() const noexcept { return dy_; }

    void clear(const RyPaintColor& color) override;
    void fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth) override;
    void fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight, int bottomLeft,
                                const RyPaintColor& fill, const RyPaintColor& border, int borderWidth) override;
    void fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill, const RyPaintColor& border,
                         int borderWidth) override;
    void drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth) override;
    void drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int dash, int gap) override;
    void drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth) override;
    void fillPolygon(const RyPoint* points, int count, const RyPaintColor& fill, const RyPaintColor& border,
                     int borderWidth) override;
    void pushClip(const RyRect& rect) override;
    void popClip() override;
    void fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                     int borderWidth) override;
    void drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth) override;
    void drawImage(const RyRect& target, const RyImage& image, const RyRect* source) override;
    bool optionalOperationA(const RyRect& rect, std::int64_t a, std::int64_t b, std::int32_t c,
                            std::int32_t d) override;
    bool optionalOperationB(const RyRect& rect, std::int64_t a) override;
    void drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                  RyFont& font) override;
    void flush() override;
    RyPoint mapPoint(const RyPoint& point) override;
    RyRect mapRect(const RyRect& rect) override;
    void* nativeHandle() override;

private:
    RyRect moved_(const RyRect& rect) const noexcept { return RyRect(rect.x + dx_, rect.y + dy_, rect.width, rect.height); }

    RyPainter* target_;
    std::int32_t dx_;
    std::int32_t dy_;
};
