// The style queries a widget answers, computed from its resolved record:
// background, border, corner radii, text colour, padding, font, the text
// padding of text fields and the right-hand corner metrics. The widget base
// forwards its style* members here after resolving for the asked mask.
//
// Plain functions over values; any thread.
#pragma once

#include "core/gui/style/RyResolvedStyle.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleValues.h"

#include <cstdint>

// False (outputs untouched) without a background; else colour, opacity and
// visibility, true.
bool styleBackgroundOf(const RyResolvedStyle& style, RyPaintColor& color, float& alpha, bool& visible);
// The colour when set, the width when set, width 0 when the style is none
// (after the width), the radius when set; true when any of the four applied.
// Outputs whose part is not set stay untouched.
bool styleBorderOf(const RyResolvedStyle& style, RyPaintColor& color, std::int32_t& width,
                   std::int32_t& radius);
// Each corner radius that is set; the others stay untouched.
void styleCornerRadiiOf(const RyResolvedStyle& style, std::int32_t& topLeft, std::int32_t& topRight,
                        std::int32_t& bottomRight, std::int32_t& bottomLeft);
// The text colour when set, else `fallback`.
RyPaintColor styleTextColorOf(const RyResolvedStyle& style, const RyPaintColor& fallback);
RyStyleBox stylePaddingOf(const RyResolvedStyle& style);

// A text field's padding: 6, 10, 6, 10 unless "padding" or a side key is set
// for the state (looked up on `sheet`, null: none); then each side whose own
// key or "padding" is set takes the resolved side of `style`.
RyStyleBox styleTextPaddingFrom(const RyStyleSheet* sheet, const RyList<RyString>& classNames,
                                const RyString& objectName, std::int32_t stateMask,
                                const RyResolvedStyle& style);

// Border width 1 and radius 12 unless `style` (null: the widget has no
// effective sheet) sets them; border style none gives width 0; the top- and
// bottom-right radii are their own when set, else the radius; all at least
// 0. Returns the top-right radius.
std::int32_t styleRightCornerMetricsOf(const RyResolvedStyle* style, std::int32_t& borderWidth,
                                       std::int32_t& topRight, std::int32_t& bottomRight);
