// The byte-offset routines of the single-line text field: character starts
// and neighbours in UTF-8 text, the split into characters with their code
// points, and the word-character test of the double-click selection.
//
// Continuation bytes (0x80 ... 0xBF) are the only thing looked at: nothing
// is validated, offsets past the end are clipped, and every answer is an
// offset within the text (0 ... length). isWordCharacter answers from a
// fixed table, the same under every C locale.
//
// Free functions without state; any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace ry::gui {

struct Utf8Character {
    std::size_t start = 0;
    std::size_t end = 0;  // one past its last byte
    std::uint32_t codePoint = 0;
};

// At or past the length: the length. Otherwise back from `offset` over
// continuation bytes, stopping at 0.
std::size_t utf8CharStart(std::string_view text, std::size_t offset) noexcept;
// At or past the length: the length. Otherwise the offset after the
// character that holds `offset`.
std::size_t utf8NextCharBoundary(std::string_view text, std::size_t offset) noexcept;
// The start of the character before min(offset, length); 0 at 0.
std::size_t utf8PrevCharBoundary(std::string_view text, std::size_t offset) noexcept;
// Every character from offset 0, each from its start to the next boundary,
// the code point decoded from its lead byte and the bytes it has (a lead
// byte without enough bytes, or a stray continuation byte, stands for
// itself).
std::vector<Utf8Character> splitUtf8Characters(std::string_view text);
// The UTF-8 text of one UTF-16 code unit; a lone surrogate gives U+FFFD.
RyString charToUtf8(char16_t unit);
// '_', ASCII letters and digits below U+0080; from U+0080 to U+FFFF every
// character outside the Unicode categories Z* (separators) and P*
// (punctuation); everything above U+FFFF.
bool isWordCharacter(std::uint32_t codePoint) noexcept;

}  // namespace ry::gui
