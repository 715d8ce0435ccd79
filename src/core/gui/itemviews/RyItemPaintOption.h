// RyItemPaintOption: what a view tells a delegate about one cell it asks it
// to paint or size: where, in which font, in which state. A plain value,
// built per cell and passed by constant reference.
//
// The font is a copy of the view's six font fields; a copy of RyFont starts
// without a native handle and makes its own when text is drawn or measured.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyFont.h"

struct RyItemPaintOption {
    RyRect rect;  // the cell in the painter's coordinates
    RyFont font;  // "Segoe UI", 9 points, weight 400
    bool enabled = true;
    bool selected = false;
    bool hovered = false;
    bool hasFocus = false;   // the view has keyboard focus
    bool alternate = false;  // an odd row of a view painting alternating rows
};
