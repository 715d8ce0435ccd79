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
// "win32.drawText", each counting one call on the counter of that name plus
// ".calls" (RyTraceCounter.h).
//
// Text goes through one Pango layout kept by the painter (TextLayout.h),
// with the font system's map and options, so it measures (RyFont.h) what it
// draws. It is sanitised first (each invalid UTF-8 sequence and NUL becomes
// U+FFFD) and set as plain text, never markup: "<b>" and "&" are drawn as
// written. Flags: centre 1 and right 2 place each line in the rect; word
// break 16 without single line 32 wraps at words to the rect width;
// single line turns CR, LF and TAB into spaces and lays out one paragraph,
// which vertical centre 4 or bottom 8 place against the rect's height;
// without single line text starts at the top. Text is clipped to its rect.
// Nothing is drawn unbound, for an empty text or rect, or while the font
// system is not started. A text that needsColourGlyphPath also runs inside
// the trace scope "win32.drawTextColorEmoji"; fontconfig finds the colour
// emoji font by itself, so the drawing is the same. There is no
// "win32.drawTextD2D" scope: one path draws every text.
//
// Threads: the GUI thread, one frame at a time.
#pragma once

#include "core/gui/platform/RyPlatformPainter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct RyNativeGraphics;
namespace ry::plat::gui {
class CairoCanvas;
class TextLayout;
}  // namespace ry::plat::gui

class RyCairoPainter : public RyPlatformPainter {
public:
    RyCairoPainter();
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

    // True when `utf8` holds a character outside the Basic Multilingual
    // Plane (a UTF-16 high surrogate), the variation selector U+FE0F, or one
    // of U+2600 ... U+27BF (symbols and dingbats). Invalid bytes count as
    // none of these. Pure.
    static bool needsColourGlyphPath(std::string_view utf8);
    // The text drawText lays out for `text`: sanitised (RyUtf8Sanitizer),
    // and for a single line CR, LF and TAB turned into spaces. Measurers use
    // it so they measure what is drawn.
    static std::string shownText(std::string_view text, bool singleLine);

private:
    RyNativeGraphics* graphics_ = nullptr;  // bound surface; null when unbound
    ry::plat::gui::CairoCanvas* canvas_ = nullptr;  // where drawing goes while bound
    bool doubleBuffered_ = false;  // a window frame, put on the window at end
    int savedContextDepth_ = 0;
    bool frameComplete_ = false;
    bool copied_ = false;
    RyRect dirty_;
    // Made on the first text; lives as long as the painter.
    std::unique_ptr<ry::plat::gui::TextLayout> textLayout_;
};

using RyWin32Painter = RyCairoPainter;
