// The text layer of style sheets: comment removal, selector-list and value
// splitting, trimming, selector parsing and the length reader every style
// consumer uses for pixel values.
//
// Every function is total: any byte string is accepted, nothing throws
// (allocation failure aside) and nothing loops without consuming input.
// Trims use the blank set " \t\r\n"; splitStyleValue also ends tokens at
// vertical tab and form feed. Case rules: state words are compared after
// ASCII lower-casing; every other text keeps its case.
//
// Plain functions over values; any thread.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Pseudo-state bits shared by selectors, property-name affixes and a
// widget's current state mask.
enum RyStyleState : std::int32_t {
    RyStyleHover = 1,
    RyStylePressed = 2,
    RyStyleDisabled = 4,
    RyStyleFocus = 8,
    RyStyleChecked = 16,
};

// One parsed selector. selectorText is the selector without its trailing
// state words, trimmed; className is its part before the first "#" (may be
// empty or "*"), objectName the part after it (empty without "#").
struct RyStyleSelector {
    RyString selectorText;
    RyString className;
    RyString objectName;
    std::int32_t stateMask = 0;
    friend bool operator==(const RyStyleSelector&, const RyStyleSelector&) = default;
};

// The text without "/*" ... "*/" comments (an unterminated one removes the
// rest) and without "//" up to, not including, the next line feed; both only
// outside quoted text. A single or double quote opens quoted text closed by
// the same character; quote characters stay.
RyString stripStyleComments(std::string_view text);
// The same; when a block comment is left open, *unterminatedAt (when given)
// receives the output length at the point it opened, else npos.
RyString stripStyleComments(std::string_view text, std::size_t* unterminatedAt);

// The pieces of a selector list split at commas outside quotes and round
// brackets, each trimmed; empty pieces are dropped.
RyList<RyString> splitStyleSelectors(std::string_view text);

// The tokens of a value split at white space (space, \t, \n, \v, \f, \r)
// outside quotes and round brackets, each trimmed, empty ones dropped. An
// unterminated quote or bracket keeps the rest of the text in the last token.
RyList<RyString> splitStyleValue(std::string_view text);
// Another name of splitStyleValue.
RyList<RyString> splitStyleTokens(std::string_view text);

// Without leading and trailing " \t\r\n".
RyString trimStyleText(std::string_view text);
std::string_view trimStyleView(std::string_view text) noexcept;

// Reads state words (hover, pressed, disabled, focus, checked; any case,
// blanks around the colon allowed) from the end of the selector; the first
// other word stops the reading and stays in the selector, colon included.
RyStyleSelector parseStyleSelector(std::string_view text);

// The bit of a state word exactly as given ("hover" 1 ... "checked" 16), or
// 0 for any other text.
std::int32_t styleStateBit(std::string_view lowerCaseWord) noexcept;

// The integer before the first ASCII letter or "%" of the trimmed text
// (leading white space and one sign, "+" or "-", allowed): "12px" 12, "50%"
// 50, "1.5em" 1, "0x10" 0. An empty text, one without digits or one whose
// number does not fit an int32 gives the fallback. Never throws.
std::int32_t parseStyleLength(std::string_view text, std::int32_t fallback) noexcept;

// The standard integer read used by the style readers: skips leading white
// space (space, \t, \n, \v, \f, \r), takes one optional sign and the decimal
// digits up to the first other character. Ok with the value; NoNumber when
// no digit follows; OutOfRange when the number does not fit an int32.
enum class RyStyleIntRead { Ok, NoNumber, OutOfRange };
RyStyleIntRead readStyleInt(std::string_view text, std::int32_t& value) noexcept;

// ASCII lower-case copy.
RyString lowerStyleText(std::string_view text);
