// RyResolvedStyle: one widget's style values for one state mask, as the
// style engine resolves them from the widget's sheets. A plain value; the
// defaults below are what a widget without any sheet answers (nothing set,
// widths and radii 0, minimum 0 and maximum 2147483647).
#pragma once

#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyString.h"

#include <cstdint>

struct RyResolvedStyle {
    bool valid = false;
    int stateMask = 0;
    RyFont baseFont;
    RyString objectName;

    bool hasBackground = false;
    RyPaintColor background{0, 0, 0};
    float backgroundAlpha = 1.0f;
    bool backgroundVisible = true;

    bool hasBorderColor = false;
    RyPaintColor borderColor{0, 0, 0};
    bool hasBorderWidth = false;
    int borderWidth = 0;  // 0 ... 20
    bool borderStyleNone = false;

    bool hasBorderRadius = false;
    int borderRadius = 0;  // each radius 0 ... 32
    bool hasTopLeftRadius = false;
    int topLeftRadius = 0;
    bool hasTopRightRadius = false;
    int topRightRadius = 0;
    bool hasBottomRightRadius = false;
    int bottomRightRadius = 0;
    bool hasBottomLeftRadius = false;
    int bottomLeftRadius = 0;

    bool hasTextColor = false;
    RyPaintColor textColor{0, 0, 0};

    int paddingTop = 0;
    int paddingRight = 0;
    int paddingBottom = 0;
    int paddingLeft = 0;

    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 2147483647;
    int maxHeight = 2147483647;

    RyFont font;
    bool backgroundFromStateRule = false;
    RyString boxShadow;
};
