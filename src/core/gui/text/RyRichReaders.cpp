/*
 * Turns markup fragments into values with scanners that depend on no locale. Integers go through
 * one 64-bit reader, readRichLeadingInteger; tryParseInt narrows its result to int, and both the
 * rgb() parts and the decimal character references build on tryParseInt. Colours are lower-cased
 * and trimmed first, then tried as hex, as rgb() and as a name. Entity decoding is a single pass
 * that copies names it does not know. Nothing is kept between calls.
 */
#include "core/gui/text/RyRichReaders.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>

namespace {

struct RichNamedColor {
    std::string_view name;
    RyPaintColor color;
};

// Names must be lower case here, since parseRichColor compares them with lower-cased input.
const std::array<RichNamedColor, 20> kRichNamedColors = {{
    {"black", {0, 0, 0}},       {"white", {255, 255, 255}},   {"red", {255, 0, 0}},
    {"green", {0, 128, 0}},     {"blue", {0, 0, 255}},        {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},  {"yellow", {255, 255, 0}},    {"orange", {255, 165, 0}},
    {"purple", {128, 0, 128}},  {"cyan", {0, 255, 255}},      {"aqua", {0, 255, 255}},
    {"magenta", {255, 0, 255}}, {"fuchsia", {255, 0, 255}},   {"navy", {0, 0, 128}},
    {"teal", {0, 128, 128}},    {"maroon", {128, 0, 0}},      {"olive", {128, 128, 0}},
    {"silver", {192, 192, 192}}, {"lime", {0, 255, 0}},
}};

int richHexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// strtol's reading in `base` (10 or 16) into 64 bits: leading whitespace,
// one sign, for base 16 an optional "0x" prefix, then digits. `long` is 64
// bits here, so strtol itself would accept values the 32-bit readers must
// refuse; the caller range-checks. False when no digit was read or the
// digits overflow 64 bits.
bool readRichLeadingInteger(std::string_view text, int base, std::int64_t& value)
{
    // std::from_chars accepts neither leading whitespace, a plus sign nor a 0x prefix, so these
    // are consumed by hand first. A second sign is not: the unsigned parse finds no digit in "+-5"
    // and the read fails.
    std::size_t i = 0;
    while (i < text.size() && isRichWhitespace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // As strtol: the prefix counts only when a digit follows it ("0xg" reads 0).
    if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        richHexDigit(text[i + 2]) >= 0) {
        i += 2;
    }
    std::uint64_t magnitude = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, magnitude, base);
    if (end == first) {
        return false;
    }
    // Past the int range either way; only the sign's side matters.
    if (error == std::errc::result_out_of_range || magnitude > std::uint64_t(INT64_MAX)) {
        // The limit on the sign's side stands in, which fitsRichInt then refuses:
        // "99999999999999999999" gives INT64_MAX and tryParseInt returns false.
        value = negative ? INT64_MIN : INT64_MAX;
        return true;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool fitsRichInt(std::int64_t value)
{
    return value >= INT_MIN && value <= INT_MAX;
}

// The single byte a numeric reference stands for, or '?'.
char richNumericReference(std::string_view name)
{
    std::int64_t code = -1;
    bool read = false;
    // The name still carries its "#". For "#x41" the digits start at index 2 and read 65, "A"; a
    // bare "#x" is too short for this branch, goes to the decimal reader and ends as "?".
    if (name.size() > 2 && (name[1] == 'x' || name[1] == 'X')) {
        read = readRichLeadingInteger(name.substr(2), 16, code) && fitsRichInt(code);
    } else {
        int parsed = 0;
        read = tryParseInt(name.substr(1), parsed);
        code = parsed;
    }
    // Above 127 a single byte would not be valid UTF-8, so "#233" gives "?". Trailing characters
    // are ignored, so "#65z" still reads 65.
    if (!read || code < 0 || code > 127) {
        return '?';
    }
    return static_cast<char>(code);
}

}  // namespace

bool isRichWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

RyString lowerCased(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass unchanged and the
        // length stays the same.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return RyString(std::move(out));
}

std::string_view trimWhitespace(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isRichWhitespace(text[begin])) {
        ++begin;
    }
    while (end > begin && isRichWhitespace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool tryParseInt(std::string_view text, int& value)
{
    std::int64_t wide = 0;
    if (!readRichLeadingInteger(text, 10, wide) || !fitsRichInt(wide)) {
        return false;
    }
    value = static_cast<int>(wide);
    return true;
}

bool parseRichColor(std::string_view text, RyPaintColor& color)
{
    // t below is a view into this string, which must therefore live to the end of the function.
    const RyString lowered = lowerCased(text);
    const std::string_view t = trimWhitespace(lowered.view());
    if (t.empty()) {
        return false;
    }
    if (t[0] == '#' && (t.size() == 7 || t.size() == 4)) {
        const std::size_t width = t.size() == 7 ? 2 : 1;
        int parts[3] = {0, 0, 0};
        for (std::size_t p = 0; p < 3; ++p) {
            int part = 0;
            for (std::size_t d = 0; d < width; ++d) {
                const int digit = richHexDigit(t[1 + p * width + d]);
                if (digit < 0) {
                    return false;
                }
                part = part * 16 + digit;
            }
            // Multiplying by 17 doubles the hex digit, as 15 * 17 = 255 and 8 * 17 = 136, so
            // "#f80" equals "#ff8800".
            parts[p] = width == 1 ? part * 17 : part;
        }
        color = RyPaintColor(parts[0], parts[1], parts[2]);
        return true;
    }
    if (t.size() >= 4 && t.substr(0, 4) == "rgb(" && t.back() == ')') {
        // Drops the 4 bytes of "rgb(" and the closing bracket: "rgb(300, -5, 12.7)" leaves "300,
        // -5, 12.7", which the loop turns into 255, 0 and 12.
        std::string_view inner = t.substr(4, t.size() - 5);
        int parts[3] = {0, 0, 0};
        for (int p = 0; p < 3; ++p) {
            const std::size_t comma = inner.find(',');
            const std::string_view part = inner.substr(0, comma);
            int value = 0;
            if (!tryParseInt(trimWhitespace(part), value)) {
                return false;
            }
            parts[p] = std::clamp(value, 0, 255);
            if (comma == std::string_view::npos) {
                // Running out of commas is accepted only at the third part; "rgb(1, 2)" is
                // refused.
                if (p < 2) {
                    return false;
                }
                break;
            }
            inner = inner.substr(comma + 1);
        }
        color = RyPaintColor(parts[0], parts[1], parts[2]);
        return true;
    }
    for (const RichNamedColor& named : kRichNamedColors) {
        if (named.name == t) {
            color = named.color;
            return true;
        }
    }
    return false;
}

RyString decodeHtmlEntities(std::string_view text)
{
    // A reference name is at most 15 bytes, so its ";" lies within 16 bytes
    // of the "&"; looking no further keeps a text full of "&" linear.
    constexpr std::size_t kMaxSemicolonDistance = 16;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '&' || i + 1 == text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::string_view window = text.substr(i + 1, kMaxSemicolonDistance);
        const std::size_t semicolon = window.find(';');
        if (semicolon == std::string_view::npos) {
            // Only the "&" is copied; the bytes after it are read again as ordinary text, where a
            // later "&" may still start a reference.
            out.push_back('&');
            ++i;
            continue;
        }
        const std::string_view name = window.substr(0, semicolon);
        // Steps over "&", the name and ";": for "&lt;" the semicolon is at 2 in the window and i
        // moves by 4. Decoded text is never scanned again, so "&amp;lt;" becomes "&lt;" and not
        // "<".
        i += semicolon + 2;
        if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "quot") {
            out.push_back('"');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name == "nbsp") {
            out.push_back(' ');
        } else if (!name.empty() && name[0] == '#') {
            out.push_back(richNumericReference(name));
        } else {
            out.push_back('&');
            out.append(name);
            out.push_back(';');
        }
    }
    return RyString(std::move(out));
}
