// drawToggleSwitch: the console's on/off switch, as two rounded rectangles.
//
// The track fills `rect` with radius height / 2 (truncated) and a 1 px
// border: rgb(35, 45, 52) bordered rgb(45, 55, 62) when not enabled,
// whatever the state; rgb(76, 154, 230) with the same border when enabled
// and on; rgb(70, 82, 90) bordered rgb(80, 92, 100) when enabled and off.
// The knob is a circle of side height - 4, 2 px inside the track's right end
// when on and its left end when off (also when not enabled), white when
// enabled and rgb(90, 100, 108) when not.
//
// Threads: the painter's. Nothing is drawn with a null painter.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

class RyPainter;

void drawToggleSwitch(RyPainter* painter, const RyRect& rect, bool on, bool enabled);
