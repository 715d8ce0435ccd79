/*
 * Turns each paint call into one line appended to lines_: the method's name, then its arguments
 * separated by single spaces. The shared parts come from rectText and colorText, so expected lines
 * built with those two helpers match the recorded form. Arguments are written as passed, without
 * checks, and clips are noted but not applied to later calls.
 */
#include "support/gui/RecordingPainter.h"

#include "core/types/RyString.h"

#include <cstdio>

// Position first, then size, not the far corner: a rect at (10, 20) that is 30 wide and 40 high
// gives "10 20 30 40".
std::string RecordingPainter::rectText(const RyRect& r)
{
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
           std::to_string(r.height);
}

std::string RecordingPainter::colorText(const RyPaintColor& c)
{
    char text[16];
    // Padding keeps dark colours at six digits, so 0xff becomes "0000ff". Six is a minimum width;
    // a larger value would print more digits, and the buffer holds the eight of a 32-bit number.
    std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(c.rgb()));
    return text;
}

// Adds a line like the other calls; earlier lines stay until clearLines.
void RecordingPainter::clear(const RyPaintColor& color)
{
    lines_.push_back("clear " + colorText(color));
}

// With fill 0xffffff, border 0 and width 1, a 10 by 5 rect at the origin gives "fillRect 0 0 10 5
// ffffff 000000 1".
void RecordingPainter::fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                                int borderWidth)
{
    lines_.push_back("fillRect " + rectText(rect) + " " + colorText(fill) + " " + colorText(border) + " " +
                     std::to_string(borderWidth));
}

// The radii run clockwise from the top left. Four equal radii are still written out one by one, so
// the line differs from the one fillRoundedRect makes.
void RecordingPainter::fillRoundedRectCorners(const RyRect& rect, int topLeft, int topRight, int bottomRight,
                                              int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border,
                                              int borderWidth)
{
    lines_.push_back("fillRoundedRectCorners " + rectText(rect) + " " + std::to_string(topLeft) + " " +
                     std::to_string(topRight) + " " + std::to_string(bottomRight) + " " + std::to_string(bottomLeft) +
                     " " + colorText(fill) + " " + colorText(border) + " " + std::to_string(borderWidth));
}

void RecordingPainter::fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill,
                                       const RyPaintColor& border, int borderWidth)
{
    lines_.push_back("fillRoundedRect " + rectText(rect) + " " + std::to_string(radius) + " " + colorText(fill) +
                     " " + colorText(border) + " " + std::to_string(borderWidth));
}

// Has one colour where fillRect has two, so the width follows it directly.
void RecordingPainter::drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    lines_.push_back("drawRect " + rectText(rect) + " " + colorText(color) + " " + std::to_string(lineWidth));
}

void RecordingPainter::drawDashedRect(const RyRect& rect, const RyPaintColor& color, int lineWidth, int dash, int gap)
{
    lines_.push_back("drawDashedRect " + rectText(rect) + " " + colorText(color) + " " + std::to_string(lineWidth) +
                     " " + std::to_string(dash) + " " + std::to_string(gap));
}

// The end points keep the caller's order: the same line drawn from the other end gives a different
// text.
void RecordingPainter::drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth)
{
    lines_.push_back("drawLine " + std::to_string(x1) + " " + std::to_string(y1) + " " + std::to_string(x2) + " " +
                     std::to_string(y2) + " " + colorText(color) + " " + std::to_string(lineWidth));
}

// Later rects are neither cut nor shifted to this one, so a test must work out from the line order
// which clip was in force.
void RecordingPainter::pushClip(const RyRect& rect)
{
    lines_.push_back("pushClip " + rectText(rect));
}

// No clip stack is kept, so an unmatched popClip still adds its line; balance shows only by
// comparing the pushClip and popClip lines.
void RecordingPainter::popClip()
{
    lines_.push_back("popClip");
}

void RecordingPainter::fillEllipse(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                                   int borderWidth)
{
    lines_.push_back("fillEllipse " + rectText(rect) + " " + colorText(fill) + " " + colorText(border) + " " +
                     std::to_string(borderWidth));
}

void RecordingPainter::drawEllipse(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    lines_.push_back("drawEllipse " + rectText(rect) + " " + colorText(color) + " " + std::to_string(lineWidth));
}

// The text comes last because it may hold spaces itself. The font is left out, so calls that
// differ only in font give equal lines.
void RecordingPainter::drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                                RyFont&)
{
    lines_.push_back("drawText " + rectText(rect) + " " + std::to_string(flags) + " " + colorText(color) + " " +
                     text.toStdString());
}

// Marks the place in the sequence; the recorded lines stay.
void RecordingPainter::flush()
{
    lines_.push_back("flush");
}
