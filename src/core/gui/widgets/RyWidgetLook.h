// RyWidgetLook: the five colours of the text painting that labels and push
// buttons share, one record per widget. A plain value.
#pragma once

#include "core/gui/painting/RyPaintColor.h"

struct RyWidgetLook {
    // State mask bits of backgroundFor.
    static constexpr int kHoverBit = 1;
    static constexpr int kPressedBit = 2;

    RyPaintColor normalBackground{243, 243, 243};
    RyPaintColor hoverBackground{229, 241, 251};
    RyPaintColor pressedBackground{204, 228, 247};
    RyPaintColor border{173, 173, 173};
    RyPaintColor text{18, 18, 18};

    // Pressed wins over hover, hover over normal.
    const RyPaintColor& backgroundFor(int stateMask) const noexcept
    {
        if ((stateMask & kPressedBit) != 0) {
            return pressedBackground;
        }
        return (stateMask & kHoverBit) != 0 ? hoverBackground : normalBackground;
    }
};
