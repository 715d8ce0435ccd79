// RyCairoPainter: the platform painter over cairo (also reachable as
// RyWin32Painter, the name the frame code uses).
//
// begin presents a frame still bound, then binds the target: no native
// context leaves the painter unbound (every drawing call does nothing,
// nativeHandle is null); an image-surface context (RyNativeGraphics::Kind
// Image) is drawn into directly, the empty dirty rectangle meaning the
// whole surface. A window surface (Kind Window) is drawn into the back
// buffer its presenter hands out at the target's client size (the dirty
// rectangle's when that is 0); without a presenter or a buffer the frame is
// skipped (the painter stays unbound) and one warning line is logged per
// process, as when the last frame's put outlasted its wait.
//
// flush marks the frame complete and copies nothing; end puts a complete
// frame not yet put through the presenter, once (nothing to put for an
// image surface); present marks it complete, puts it the same way,
// restores every clip level still pushed and unbinds.
//
// Drawing: rectangles, outlines, axis-parallel lines and dashes are crisp
// (CairoCanvas.h); rounded and per-corner rectangles, ellipses, polygons,
// diagonal lines and images are antialiased. drawImage draws only images of
// format 1 whose buffer holds width x height pixels, sides at most 32767,
// into a target rect with both sides above 0; a source rect is clamped to
// the image. The rounded-rectangle and text operations run inside the trace
// scopes "win32.fillRoundedRect", "win32.fillRoundedRect.perCorner" and
// "win32.drawText"; the two rounded-rectangle operations also count each
// call as "win32.fillRoundedRect.calls" and
// "win32.fillRoundedRect.perCorner.calls" (RyTraceScope::count).
//
// Text is not drawn yet (drawText only opens its trace scope): it needs the
// font system over Pango and fontconfig, which does not exist.
//
// Threads: the GUI thread, one frame at a time.
#pragma once

#include "core/gui/platform/RyPlatformPainter.h"

#include <cstdint>

struct RyNativeGraphics;
namespace ry::plat::gui {
class CairoCanvas;
}

class RyCairoPainter : public RyPlatformPainter {
public:
    RyCairoPainter() = default;
    ~RyCairoPainter() override;
    RyCairoPainter(const RyCairoPainter&) = delete;
    RyCairoPainter& operator=(const RyCairoPainter&) = delete;

    void begin(const RyPlatformPaintEvent& target) override;
    void present() override;
    void end() override;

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
    void drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                  RyFont& font) override;
    void flush() override;
    void* nativeHandle() override;

    bool isBound() const noexcept { return graphics_ != nullptr; }
    int savedContextDepth() const noexcept { return savedContextDepth_; }
    bool frameComplete() const noexcept { return frameComplete_; }
    // The rectangle a window frame would copy; the whole surface when the
    // target's was empty.
    RyRect dirtyRect() const noexcept { return dirty_; }

private:
    RyNativeGraphics* graphics_ = nullptr;  // bound surface; null when unbound
    ry::plat::gui::CairoCanvas* canvas_ = nullptr;  // where drawing goes while bound
    bool doubleBuffered_ = false;  // a window frame, put on the window at end
    int savedContextDepth_ = 0;
    bool frameComplete_ = false;
    bool copied_ = false;
    RyRect dirty_;
};

using RyWin32Painter = RyCairoPainter;
