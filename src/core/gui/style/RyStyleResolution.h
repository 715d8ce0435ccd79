// The widget-free half of style resolution: the class-name list, the text
// wrap of bare declaration lists, the effective sheet built from a chain of
// class-default and own sheets, and the resolved record for one state mask.
// The widget base calls these with its own class hierarchy, object name,
// state and sheets.
//
// Nothing here throws on any sheet content: colours go through
// tryParseColor, lengths through parseStyleLength, and sizes saturate.
//
// Plain functions; any thread, on values the caller owns.
#pragma once

#include "core/gui/style/RyResolvedStyle.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <string_view>
#include <vector>

// A widget's class hierarchy (most derived first) with "RyWidget" appended
// when it is missing.
RyList<RyString> styleClassNamesFor(const RyList<RyString>& classHierarchy);

// `text` as a sheet for `className`: a non-empty text without "{" becomes
// "<className> { <text> }"; any other text is returned as it is.
RyString wrapStyleSheetText(const RyString& className, const RyString& text);

// One widget of an ancestor chain: its class-default and own sheets (either
// may be null).
struct RyStyleSheetLayer {
    const RyStyleSheet* defaultSheet = nullptr;
    const RyStyleSheet* ownSheet = nullptr;
};
// Clears `out`, then merges the default sheets of `chainTopDown` (top-most
// ancestor first, the widget last) and after them the own sheets in the same
// order, so every own sheet follows every default one and a widget's rules
// follow its ancestors'.
void buildEffectiveStyleSheet(RyStyleSheet& out, const std::vector<RyStyleSheetLayer>& chainTopDown);

// The point size of a "font-size" of `px` pixels: (px * 72 + 48) / 96, at
// least 1, computed in 64 bits and saturated to the int32 range.
std::int32_t stylePixelsToPoints(std::int32_t px) noexcept;

// The resolved record for `stateMask` (already a concrete mask): the keys
// background-color, border-color, color, border-width, border-style, the
// five radii, padding and its four sides, min/max width and height,
// font-family, font-size, font-weight and box-shadow, each answered as
// `sheet`->lookup with the class names, the object name and the mask would
// answer it (null sheet: every default stands). Unreadable colours follow
// their key's rule: a background that does not read is set, not visible,
// alpha 1; a border colour that does not read is set and black; a text
// colour that does not read is not set. Widths clamp to 0 ... 20, radii to
// 0 ... 32, minima and maxima below 1 become 0; a pixel font size sets the
// pixel size and the point size (stylePixelsToPoints). `widgetFont` is the
// font the style applies to.
RyResolvedStyle resolveStyle(const RyStyleSheet* sheet, const RyList<RyString>& classNames,
                                   const RyString& objectName, std::int32_t stateMask, const RyFont& widgetFont);
