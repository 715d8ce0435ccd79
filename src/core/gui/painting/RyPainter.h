// RyPainter: the one drawing interface of the widget toolkit. Widgets,
// delegates and overlays paint through it while they handle a paint
// event; nothing else draws with a native graphics interface.
//
// Geometry is in pixels of the painter's surface (right edge x + width,
// bottom edge y + height). Records are taken by reference and never kept.
// Colours are opaque (RyPaintColor); a painter uses the low 8 bits of each
// component. The font is passed mutable so a painter may cache its native
// handle in it.
//
// Operations marked "required" have no default. The defaults here build on
// the required ones:
// - fillRoundedRectCorners: fillRoundedRect with the largest radius;
// - drawDashedRect: dashes from drawLine, `dash` long and `gap` apart
//   along the top, bottom, left and right edges (a step below 1 counts as
//   1 and a dash below 1 as 1, so every rectangle ends);
// - fillPolygon: fillRect of the vertices' bounding box; nothing for a
//   null array or a count of 0 or less;
// - fillEllipse / drawEllipse: fillRect / drawRect of the bounding box;
// - pushClip, popClip, drawImage, flush: nothing;
// - optionalOperationA / B: false; mapPoint / mapRect: unchanged;
//   nativeHandle: null.
//
// Threads: a painter is used by one thread, for one frame.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyPaintColor.h"

#include <cstdint>

class RyFont;
class RyString;
struct RyImage;

class RyPainter {
public:
    // Above this many vertices fillPolygon is a caller's fault (asserted in
    // debug builds).
    static constexpr int kMaxPolygonVertices = 1 << 20;

    virtual ~RyPainter() = default;

    // Required: fills the whole current clip area.
    virtual void clear(const RyPaintColor& color) = 0;
    // Required: fills; outlines only when borderWidth > 0.
    virtual void fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                          int borderWidth) = 0;
    virtual void fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight,
                                        int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border,
                                        int borderWidth);
    // Required.
    virtual void fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill,
                                 const RyPaintColor& border, int borderWidth) = 0;
    // Required: the outline.
    virtual void drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth) = 0;
    virtual void drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int dash, int gap);
    // Required.
    virtual void drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth) = 0;
    virtual void fillPolygon(const RyPoint* points, int count, const RyPaintColor& fill, const RyPaintColor& border,
                             int borderWidth);
    virtual void pushClip(const RyRect& rect);
    virtual void popClip();
    virtual void fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                             int borderWidth);
    virtual void drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth);
    // `source` null: the whole image.
    virtual void drawImage(const RyRect& target, const RyImage& image, const RyRect* source);
    virtual bool optionalOperationA(const RyRect& rect, std::int64_t a, std::int64_t b, std::int32_t c,
                                    std::int32_t d);
    virtual bool optionalOperationB(const RyRect& rect, std::int64_t a);
    // Required. `flags` are DrawTextFormat bits.
    virtual void drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                          RyFont& font) = 0;
    virtual void flush();
    virtual RyPoint mapPoint(const RyPoint& point);
    virtual RyRect mapRect(const RyRect& rect);
    virtual void* nativeHandle();
};
