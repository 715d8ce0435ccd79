// Text helpers of the HTTP code: ASCII-only case changes (never the C
// library's locale-dependent ones), the token check of field names and
// methods, and request-path normalisation.
//
// Pure functions, safe on any thread.
#pragma once

#include "core/types/RyString.h"
#include "core/types/RyStringFunctions.h"  // toLowerCopy: the ASCII-only lower-case copy

#include <string>
#include <cstdint>
#include <string_view>

inline char httpAsciiLower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char httpAsciiUpper(char c) noexcept
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A copy with only the bytes a-z upper-cased; every other byte, 0x80-0xFF
// included, is kept (toLowerCopy is its lower-case twin).
std::string toUpperCopy(std::string_view text);

// A token character: ALPHA, DIGIT or one of !#$%&'*+-.^_`|~.
bool isHttpTokenChar(char c) noexcept;
// True for a non-empty text of token characters only.
bool isHttpToken(std::string_view text) noexcept;

// "" becomes "/", a missing leading "/" is added, and every run of "/"
// collapses to one. A trailing "/" stays.
RyString normalizeRoutePath(const RyString& path);

// No control byte other than HTAB (so no NUL, bare CR, LF or DEL).
bool isCleanFieldValue(std::string_view text) noexcept;

// A Content-Length value: 1 to 19 ASCII digits, read as decimal ("010" is
// 10). Anything else (a sign, "0x", "_", a list, blanks, nothing) is false.
bool readContentLength(std::string_view text, std::uint64_t& value) noexcept;

// A chunk-size line (its CRLF removed): blanks at both ends are ignored, then
// at least one hex digit, then the end or ";" and extensions. False for a
// line without digits, any other byte before ";" (a blank included), a
// control byte other than HTAB anywhere, or a size above 2^64 - 1.
bool readChunkSizeLine(std::string_view line, std::uint64_t& size) noexcept;

// `text` without the blanks (SP, HTAB, CR, LF) at both ends.
std::string_view httpTrimView(std::string_view text) noexcept;

// The value of one hex digit (0-9, a-f, A-F), -1 for any other byte.
int httpHexDigit(char c) noexcept;

// True when `text` begins with `lowerPrefix`, the bytes A-Z of `text`
// compared as a-z; `lowerPrefix` must be lower case already.
bool httpStartsWithNoCase(std::string_view text, std::string_view lowerPrefix) noexcept;
