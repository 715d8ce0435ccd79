/*
 * Turns painter calls into text lines appended to one list, so that painting can be compared as
 * plain strings. The overrides format their numbers through the two helpers here, and the order of
 * the list is the order of the calls. Nothing checks that begin, present and end come in sequence.
 * The clip depth is the one other piece of state; it follows pushClip and popClip.
 */
#include "core/gui/platform/RyRecordingPainter.h"

#include "core/types/RyString.h"

#include <cstdio>

namespace {

// A rect at 1, 2 of size 30 by 40 gives "1 2 30 40"; negative values keep their sign.
std::string rectText(const RyRect& r)
{
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
           std::to_string(r.height);
}

std::string colorText(const RyPaintColor& c)
{
    // Zero padding keeps a dark colour at six digits: 0x0000ff gives "0000ff", not "ff". The
    // buffer has room for eight digits and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%06x", static_cast<unsigned>(c.rgb()));
    return text;
}

}  // namespace

void RyRecordingPainter::clear(const RyPaintColor& color)
{
    operations_.push_back("clear " + colorText(color));
}

void RyRecordingPainter::fillRect(const RyRect& rect, const RyPaintColor& fill, const RyPaintColor& border,
                                  int borderWidth)
{
    operations_.push_back("fillRect " + rectText(rect) + " " + colorText(fill) + " " + colorText(border) + " " +
                          std::to_string(borderWidth));
}

void RyRecordingPainter::fillRoundedRect(const RyRect& rect, int radius, const RyPaintColor& fill,
                                         const RyPaintColor& border, int borderWidth)
{
    operations_.push_back("fillRoundedRect " + rectText(rect) + " " + std::to_string(radius) + " " +
                          colorText(fill) + " " + colorText(border) + " " + std::to_string(borderWidth));
}

void RyRecordingPainter::drawRect(const RyRect& rect, const RyPaintColor& color, int lineWidth)
{
    operations_.push_back("drawRect " + rectText(rect) + " " + colorText(color) + " " + std::to_string(lineWidth));
}

void RyRecordingPainter::drawLine(int x1, int y1, int x2, int y2, const RyPaintColor& color, int lineWidth)
{
    operations_.push_back("drawLine " + std::to_string(x1) + " " + std::to_string(y1) + " " + std::to_string(x2) +
                          " " + std::to_string(y2) + " " + colorText(color) + " " + std::to_string(lineWidth));
}

void RyRecordingPainter::pushClip(const RyRect& rect)
{
    ++clipDepth_;
    operations_.push_back("pushClip " + rectText(rect));
}

void RyRecordingPainter::popClip()
{
    // The depth stops at zero, so a stray pop followed by a push leaves it at 1, not 0.
    if (clipDepth_ > 0) {
        --clipDepth_;
    }
    operations_.push_back("popClip");
}

void RyRecordingPainter::drawImage(const RyRect& target, const RyImage&, const RyRect* source)
{
    // A null source is written as "whole". The image itself leaves no trace in the line.
    operations_.push_back("drawImage " + rectText(target) + " source " +
                          (source != nullptr ? rectText(*source) : std::string("whole")));
}

void RyRecordingPainter::drawText(const RyRect& rect, const RyString& text, int flags, const RyPaintColor& color,
                                  RyFont&)
{
    // The text goes last because it may hold spaces; the seven fields ahead of it can be split off
    // first. The font is not recorded.
    operations_.push_back("drawText " + rectText(rect) + " " + std::to_string(flags) + " " + colorText(color) + " " +
                          text.toStdString());
}

void RyRecordingPainter::flush()
{
    operations_.push_back("flush");
}

void RyRecordingPainter::begin(const RyPlatformPaintEvent& target)
{
    operations_.push_back("begin " + std::to_string(target.clientSize.width) + " " +
                          std::to_string(target.clientSize.height));
}

void RyRecordingPainter::present()
{
    operations_.push_back("present");
}

void RyRecordingPainter::end()
{
    operations_.push_back("end");
}
