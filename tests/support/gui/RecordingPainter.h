// RecordingPainter: a painter for widget tests that draws nothing and keeps
// one text line per call with its arguments, in call order.
//
// The line forms follow RyRecordingPainter's ("fillRect x y w h fill border
// width", colours as six hex digits), plus the calls that painter folds into
// others: "fillRoundedRectCorners x y w h tl tr br bl fill border width",
// "fillEllipse x y w h fill border width", "drawEllipse x y w h color width",
// "drawDashedRect x y w h color width dash gap".
//
// Threads: the test's.
#pragma once

#include "core/gui/painting/RyPainter.h"

#include <string>
#include <vector>

class RecordingPainter : public RyPainter {
public:
    void clear(const RyPaintColor& color) override;
    void fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth) override;
    void fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight, int bottomLeft,
                                const RyPaintColor& fill, const RyPaintColor& border, int borderWidth) override;
    void fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill, const RyPaintColor& border,
                         int borderWidth) override;
    void drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth) override;
    void drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int dash, int gap) override;
    void drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth) override;
    void pushClip(const RyRect& rect) override;
    void popClip() override;
    void fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                     int borderWidth) override;
    void drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth) override;
    void drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                  RyFont& font) override;
    void flush() override;

    const std::vector<std::string>& lines() const noexcept { return lines_; }
    void clearLines() { lines_.clear(); }

    // The helpers the line forms use, for building expected lines.
    static std::string rectText(const RyRect& rect);
    static std::string colorText(const RyPaintColor& color);

private:
    std::vector<std::string> lines_;
};
