#include "core/gui/platform/RyRecordingPainter.h"

#include <cstdio>

namespace {

std::string rectText(const RyRect& r)
{
    return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
           std::to_string(r.height);
}

}  // namespace

void RyRecordingPainter::fillRect(const RyRect& rect, std::uint32_t argb)
{
    char colour[12];
    std::snprintf(colour, sizeof colour, "%08x", argb);
    operations_.push_back("fill " + rectText(rect) + " " + colour);
}

void RyRecordingPainter::pushClip(const RyRect& rect)
{
    ++clipDepth_;
    operations_.push_back("clip " + rectText(rect));
}

void RyRecordingPainter::popClip()
{
    if (clipDepth_ == 0) {
        return;
    }
    --clipDepth_;
    operations_.push_back("unclip");
}
