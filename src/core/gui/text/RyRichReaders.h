// The small readers the inline-style and HTML readers share: integers,
// colours in HTML/CSS syntax and character references, plus the ASCII
// case and whitespace helpers. All are total: they never throw, a value
// they cannot read gives false (outputs untouched) or stays in the text as
// written. Bytes are UTF-8 in practice; character classes are the C
// locale's (ASCII only), so no locale setting changes a result. Pure
// functions; any thread.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyString.h"

#include <string_view>

// A decimal integer at the start of `text`, read as strtol with base 10
// does (leading whitespace, one sign, digits; what follows is ignored: "12px"
// reads 12, "1.5" reads 1). False when no digit is read or the value lies
// outside the 32-bit range; `value` is written only on success.
bool tryParseInt(std::string_view text, int& value);

// "#rrggbb", "#rgb" (each digit d gives d x 17), "rgb(r, g, b)" (each part
// read with tryParseInt and clamped to 0 ... 255, parts after the third
// ignored) or one of twenty colour names, after lower-casing and trimming.
// False for anything else (rgba(), "transparent", other keywords), with
// `color` untouched.
bool parseRichColor(std::string_view text, RyPaintColor& color);

// One pass over `text` replacing the references "&lt;", "&gt;", "&amp;",
// "&quot;", "&apos;", "&nbsp;" (a plain space) and numeric codes ("&#65;",
// "&#x41;": codes 0 ... 127 become that one byte, NUL included; any other
// numeric reference becomes "?"). Names are case-sensitive; unknown names
// and names longer than 15 bytes stay as written. The result is never
// longer than the input.
RyString decodeHtmlEntities(std::string_view text);

// Every byte through the C locale's tolower (ASCII letters only).
RyString lowerCased(std::string_view text);
// Without the leading and trailing C-locale whitespace bytes.
std::string_view trimWhitespace(std::string_view text);

// C-locale isspace on one byte: space, tab, line feed, vertical tab, form
// feed, carriage return.
bool isRichWhitespace(char c);
