/*
 * Answers a widget's style questions by copying fields out of an already resolved record. A field
 * whose has-flag is unset leaves the caller's output or fallback standing, so callers fill in
 * their defaults first. resolveStyle sets no flag for padding, so the text-field query goes back
 * to the sheet to learn whether a side was set. The right-corner query brings its own defaults
 * instead of taking the caller's.
 */
#include "core/gui/style/RyStyleQueries.h"

#include <algorithm>

bool styleBackgroundOf(const RyResolvedStyle& style, RyPaintColor& color, float& alpha, bool& visible)
{
    if (!style.hasBackground)
        return false;
    color = style.background;
    alpha = style.backgroundAlpha;
    visible = style.backgroundVisible;
    return true;
}

bool styleBorderOf(const RyResolvedStyle& style, RyPaintColor& color, std::int32_t& width,
                   std::int32_t& radius)
{
    bool any = false;
    if (style.hasBorderColor) {
        color = style.borderColor;
        any = true;
    }
    if (style.hasBorderWidth) {
        width = style.borderWidth;
        any = true;
    }
    // Must follow the width: a border width of 3 with style none first writes 3, then 0. Style
    // none alone also counts as an answer.
    if (style.borderStyleNone) {
        width = 0;
        any = true;
    }
    if (style.hasBorderRadius) {
        radius = style.borderRadius;
        any = true;
    }
    return any;
}

void styleCornerRadiiOf(const RyResolvedStyle& style, std::int32_t& topLeft, std::int32_t& topRight,
                        std::int32_t& bottomRight, std::int32_t& bottomLeft)
{
    if (style.hasTopLeftRadius)
        topLeft = style.topLeftRadius;
    if (style.hasTopRightRadius)
        topRight = style.topRightRadius;
    if (style.hasBottomRightRadius)
        bottomRight = style.bottomRightRadius;
    if (style.hasBottomLeftRadius)
        bottomLeft = style.bottomLeftRadius;
}

RyPaintColor styleTextColorOf(const RyResolvedStyle& style, const RyPaintColor& fallback)
{
    return style.hasTextColor ? style.textColor : fallback;
}

RyStyleBox stylePaddingOf(const RyResolvedStyle& style)
{
    return RyStyleBox{style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft};
}

// `stateMask` must be the one `style` was resolved for, since the sheet says whether a side is set
// and the record says to what. With just padding-left set and resolved to 4, the result is 6, 10,
// 6, 4.
RyStyleBox styleTextPaddingFrom(const RyStyleSheet* sheet, const RyList<RyString>& classNames,
                                const RyString& objectName, std::int32_t stateMask,
                                const RyResolvedStyle& style)
{
    RyStyleBox padding{6, 10, 6, 10};
    if (!sheet)
        return padding;
    const auto set = [&](const char* key) {
        return !sheet->lookup(classNames, objectName, stateMask, RyString(key)).isEmpty();
    };
    const bool all = set("padding");
    const bool top = set("padding-top");
    const bool right = set("padding-right");
    const bool bottom = set("padding-bottom");
    const bool left = set("padding-left");
    if (all || top)
        padding.top = style.paddingTop;
    if (all || right)
        padding.right = style.paddingRight;
    if (all || bottom)
        padding.bottom = style.paddingBottom;
    if (all || left)
        padding.left = style.paddingLeft;
    return padding;
}

std::int32_t styleRightCornerMetricsOf(const RyResolvedStyle* style, std::int32_t& borderWidth,
                                       std::int32_t& topRight, std::int32_t& bottomRight)
{
    borderWidth = 1;
    std::int32_t radius = 12;
    topRight = radius;
    bottomRight = radius;
    if (style) {
        if (style->hasBorderWidth)
            borderWidth = style->borderWidth;
        if (style->borderStyleNone)
            borderWidth = 0;
        if (style->hasBorderRadius)
            radius = style->borderRadius;
        // Read after border-radius, which is the fallback for both corners: border-radius 8 with a
        // top-right radius of 20 gives 20 and 8, and 20 is returned.
        topRight = style->hasTopRightRadius ? style->topRightRadius : radius;
        bottomRight = style->hasBottomRightRadius ? style->bottomRightRadius : radius;
    }
    borderWidth = std::max(borderWidth, 0);
    topRight = std::max(topRight, 0);
    bottomRight = std::max(bottomRight, 0);
    return topRight;
}
