// RyRecordingPainter: a platform painter that keeps one text line per
// operation it was given and draws nothing; the integration hands it out
// while no drawing back end is built, and tests read what reached a
// painter. The interface's defaults (dashes from lines, polygons as their
// bounding box, ellipses as rects, per-corner radii as the largest) stay in
// place, so their results show up as the required operations they call.
//
// Line forms: "clear r g b", "fillRect x y w h fill border width",
// "fillRoundedRect x y w h radius ...", "drawRect x y w h color width",
// "drawLine x1 y1 x2 y2 color width", "pushClip x y w h", "popClip",
// "drawImage x y w h source sx sy sw sh|whole", "drawText x y w h flags
// color text", "flush", "begin w h", "end", "present"; a colour is its
// 0xRRGGBB value in hex.
#pragma once

#include "core/gui/platform/RyPlatformPainter.h"

#include <string>
#include <vector>

class RyRecordingPainter : public RyPlatformPainter {
public:
    void clear(const RyPaintColor& color) override;
    void fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth) override;
    void fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill, const RyPaintColor& border,
                         int borderWidth) override;
    void drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth) override;
    void drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth) override;
    void pushClip(const RyRect& rect) override;
    void popClip() override;
    void drawImage(const RyRect& target, const RyImage& image, const RyRect* source) override;
    void drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                  RyFont& font) override;
    void flush() override;
    void begin(const RyPlatformPaintEvent& target) override;
    void present() override;
    void end() override;

    const std::vector<std::string>& operations() const noexcept { return operations_; }
    void clearOperations() { operations_.clear(); }
    // pushClip minus popClip; an unbalanced popClip is recorded and ignored.
    int clipDepth() const noexcept { return clipDepth_; }

private:
    std::vector<std::string> operations_;
    int clipDepth_ = 0;
};
