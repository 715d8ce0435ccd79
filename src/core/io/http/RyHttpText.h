// Text helpers of the HTTP code: ASCII-only case changes (never the C
// library's locale-dependent ones), the token check of field names and
// methods, request-path normalisation, the number readers of heads and the
// absolute-URL parser the HTTP client and the WebSocket share.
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

// One or more decimal digits and nothing else (no sign, blank or "0x"),
// whose value is at most `max`; `value` then holds it, else it is untouched.
bool readDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value) noexcept;

// A Content-Length value as a client reads it: all decimal digits, any
// number of them, a value beyond INT64_MAX saturating to INT64_MAX (so a
// body limit refuses it rather than a wrapped small number passing); -1 for
// anything else (unknown length). The server's strict form is
// readContentLength.
std::int64_t readContentLengthSaturating(std::string_view text) noexcept;

// True when `text` holds CR, LF or NUL (it would end or split a header line).
bool hasLineBreak(std::string_view text) noexcept;

// An absolute URL split for a request: the scheme (lower-cased), the host
// before the first ":" of the authority, the port after it, and the path
// from the first "/" on ("/" when there is none; query and fragment kept).
struct HttpUrlParts {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    bool secure = false;
};

// `plainScheme` + "://" (port 80) or `secureScheme` + "://" (port 443,
// `secure` set), both given in lower case, the URL's case ignored; an
// explicit port is 1..65535 in decimal digits.
// False (and `out` untouched) for another scheme, an empty host, a bad port,
// or a host or path holding a byte below 0x21 or 0x7F, which would split the
// request line or the Host line.
bool parseAbsoluteUrl(std::string_view url, std::string_view plainScheme, std::string_view secureScheme,
                      HttpUrlParts& out);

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
