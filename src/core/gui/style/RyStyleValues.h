// Readers of style-sheet values: colours (named, "#rrggbb", rgb(), rgba(),
// transparent and the first colour of a linear-gradient), the border
// shorthands, box shorthands, font weights, font families and box shadows.
//
// Everything here is noexcept or total except parseColor, which keeps the
// throwing contract of the sheet's colour reader; paint and resolution paths
// use tryParseColor. Numbers are read with std::from_chars (locale-free).
//
// Plain functions over values; any thread. The named-colour table is a
// constant shared by every caller.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

// Property name (lower case) to value, ordered by bytes.
using RyStyleProperties = std::map<RyString, RyString>;

// A colour with its opacity, 0 ... 1.
struct RyStyleColor {
    RyPaintColor color;
    float alpha = 1.0f;
    friend bool operator==(const RyStyleColor&, const RyStyleColor&) = default;
};

// The result of parseBoxShadow; numbers start at 0, alpha 1, not valid.
struct RyBoxShadow {
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t blur = 0;
    std::int32_t spread = 0;
    std::int32_t red = 0;
    std::int32_t green = 0;
    std::int32_t blue = 0;
    float alpha = 1.0f;
    bool valid = false;
};

// The twenty named colours in their fixed order of insertion ("green" is
// (0, 255, 0), the same as "lime"); names are exact and case-sensitive.
const std::map<RyString, RyPaintColor>& styleNamedColors();

// The colour of a style value, or nullopt where parseColor throws:
//   ""                        black, alpha 1
//   "transparent"             black, alpha 0 (exact case)
//   >= 15 chars holding "linear-gradient": the text between the first "("
//                             and the last ")" cut at its first comma, read
//                             again (when there is such a text)
//   "#rrggbb"                 exactly 7 characters; hex digits up to the
//                             first other character (none: 0); any other
//                             length: nullopt
//   "rgba(r, g, b[, a])"      three integers (standard conversion, clamped
//                             0 ... 255); a fourth field read as a float:
//                             above 1 divided by 255, clamped 0 ... 1; not a
//                             finite number: alpha 1. Fewer than three fields,
//                             or a field without a number: nullopt
//   "rgb(r, g, b)"            the same without alpha
//   anything else             the named colour, else black (alpha 1)
// The text is trimmed of " \t\r\n" first; all comparisons are exact.
std::optional<RyStyleColor> tryParseColor(std::string_view text) noexcept;

// tryParseColor with the failures as std::invalid_argument "Invalid hex
// color", "Invalid rgba" or "Invalid rgb"; a component that is no number
// throws std::invalid_argument "stoi", one out of the int range
// std::out_of_range "stoi" (the standard conversion's errors). *alpha, when
// given, is set to 1 first and receives the opacity on success.
RyPaintColor parseColor(std::string_view text, float* alpha = nullptr);

// The "border" shorthand stored into `properties`: "none", "0" or "0px" (any
// case, trimmed) give border-width "0" and border-style "none"; otherwise the
// first of solid/none/dashed/dotted is the style, the next token starting
// with a digit, "+" or "-" the width (lower case), and every other token the
// colour, joined by single blanks in its own case. Only parts found are
// stored; the others keep their values.
void expandBorder(RyStyleProperties& properties, std::string_view value);
// One side ("border-top", "border-right", "border-bottom", "border-left"):
// expands a copy of `properties` and stores its non-empty width, style and
// colour under "<side>-width", "<side>-style", "<side>-color", so a part the
// value does not give comes from the general border property. The general
// properties are not changed. Another name stores nothing.
void expandBorderSide(RyStyleProperties& properties, std::string_view name, std::string_view value);

struct RyStyleBox {
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t left = 0;
    friend bool operator==(const RyStyleBox&, const RyStyleBox&) = default;
};
// One to four lengths in the CSS order (1: all; 2: vertical, horizontal; 3:
// top, horizontal, bottom; 4+: top, right, bottom, left, further ignored);
// each token is a length with its side's default; no token gives the
// defaults.
RyStyleBox parseBoxShorthand(std::string_view text, const RyStyleBox& defaults);
RyStyleBox parseBoxShorthand(std::string_view text);

// "thin" 100, "light" 300, "normal" 400, "medium" 500, "semibold"/"demibold"
// 600, "bold" 700, "extrabold"/"ultrabold" 800 (trimmed, any case); else the
// length (fallback: the default) rounded down to a hundred within 300 ... 900;
// below 300 gives the default unchanged. Empty text: the default.
std::int32_t parseFontWeight(std::string_view text, std::int32_t defaultWeight) noexcept;

// The first family of a comma list, trimmed, without one pair of matching
// surrounding quotes; possibly empty.
RyString cleanStyleFontFamily(std::string_view text);
// Another name of cleanStyleFontFamily.
RyString parseFontFamily(std::string_view text);

// Offsets, blur and spread from the lengths before the colour part (the text
// from the first "rgba(", else "rgb(", else "#"); two numbers make it valid,
// and so does a readable colour part. A colour part that does not read
// leaves black, alpha 1. A colour written by name is read as a number (0).
RyBoxShadow parseBoxShadow(std::string_view text) noexcept;
// A token cut before its first "px" (when longer than one character), read
// as an integer; no number or out of range gives 0.
std::int32_t parseShadowLength(std::string_view token) noexcept;
