// drawWaveUnderline: the zig-zag line under a text run whose character
// format asks for a wave underline (underline style set and neither 0 nor 1;
// diagnostics use 2). Period 4 px, height 2 px, 1-px lines through the
// painter's drawLine, cut at the run's end.
//
// The colour is the format's underline colour when set, else its
// foreground when set, else `fallback`. With yb = rect.y + max(2,
// rect.height - 4) and yt = max(rect.y, yb - 2), each period starting at x
// draws (x, yb) -> (x + 2, yt) -> (x + 4, yb), every end limited to
// rect.x + width. Nothing for a null painter, a width <= 0 or a format
// without a wave style. Coordinates too large for int are clamped.
//
// Threads: the painter's (the GUI thread, during a paint).
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyPaintColor.h"

class RyCharFormat;
class RyPainter;

void drawWaveUnderline(RyPainter* painter, const RyRect& rect, int width, const RyCharFormat& format,
                       const RyPaintColor& fallback);
