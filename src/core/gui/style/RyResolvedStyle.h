// RyResolvedStyle: the standard style values of one widget for one state
// mask, as resolveStyle fills them (core/gui/style/RyStyleResolution.h).
// Colours are three ints 0 ... 255. Before resolution every field holds the
// default given beside it, which is what a widget without any sheet answers
// (nothing set, widths and radii 0, minimum 0 and maximum 2147483647); the
// widget base caches one record per widget.
//
// A plain value; any thread.
#pragma once

#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyString.h"

#include <cstdint>

struct RyResolvedStyle {
    bool valid = false;
    std::int32_t stateMask = 0;
    // The widget's font and object name it was resolved for.
    RyFont baseFont;
    RyString objectName;

    // "background-color": set; colour; opacity; visible (opacity above 0).
    bool hasBackground = false;
    RyPaintColor background;
    float backgroundAlpha = 1.0f;
    bool backgroundVisible = true;

    bool hasBorderColor = false;
    RyPaintColor borderColor;
    // "border-width", clamped 0 ... 20.
    bool hasBorderWidth = false;
    std::int32_t borderWidth = 0;
    // "border-style" is "none" (any case).
    bool borderStyleNone = false;

    // "border-radius" and the four corners, each clamped 0 ... 32.
    bool hasBorderRadius = false;
    std::int32_t borderRadius = 0;
    bool hasTopLeftRadius = false;
    std::int32_t topLeftRadius = 0;
    bool hasTopRightRadius = false;
    std::int32_t topRightRadius = 0;
    bool hasBottomRightRadius = false;
    std::int32_t bottomRightRadius = 0;
    bool hasBottomLeftRadius = false;
    std::int32_t bottomLeftRadius = 0;

    // "color", set only when readable.
    bool hasTextColor = false;
    RyPaintColor textColor;

    std::int32_t paddingTop = 0;
    std::int32_t paddingRight = 0;
    std::int32_t paddingBottom = 0;
    std::int32_t paddingLeft = 0;

    // Below 1 stored as 0; maxima default to 2147483647 (no limit).
    std::int32_t minWidth = 0;
    std::int32_t minHeight = 0;
    std::int32_t maxWidth = 2147483647;
    std::int32_t maxHeight = 2147483647;

    // The widget's font with "font-family", "font-size" and "font-weight".
    RyFont font;
    // The "background-color" lookup took a rule with states.
    bool backgroundFromStateRule = false;
    // "box-shadow" as written; parseBoxShadow reads it at paint time.
    RyString boxShadow;
};
