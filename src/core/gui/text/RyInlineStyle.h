// applyInlineStyle: the declarations of an HTML "style" attribute
// ("color: red; font-weight: bold") applied to a copy of a RyRichFormat.
//
// Understood properties: color, background-color and background,
// font-weight (contains "bold", else a number >= 600, else unchanged),
// font-style, text-decoration and text-decoration-line (underline set or
// cleared, line-through only ever set), font-size (a positive integer,
// units ignored, or the keywords xx-small 7 ... xx-large 24) and
// font-family (first comma part, one pair of quotes dropped). Names are
// case-insensitive; a ";" inside quotes or parentheses still separates
// declarations. Later declarations act on the result of earlier ones.
// Unreadable declarations change nothing; href passes through. A family
// longer than kMaxRichFamilyBytes is ignored, so markup cannot make every
// run carry an arbitrarily long copy.
//
// Never fails; pure; any thread.
#pragma once

#include "core/gui/text/RyRichContent.h"

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxRichFamilyBytes = 256;

RyRichFormat applyInlineStyle(std::string_view style, const RyRichFormat& base);
