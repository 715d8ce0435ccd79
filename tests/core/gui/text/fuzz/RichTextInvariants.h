// The properties every input must keep through the rich-text readers,
// shared by the libFuzzer target and the seeded loop in the unit tests.
// Each check answers an empty text when the property holds, else what
// broke. The first input byte picks the reader; the rest is its input.
#pragma once

#include "core/gui/text/RyInlineStyle.h"
#include "core/gui/text/RyRichHtml.h"
#include "core/gui/text/RyRichReaders.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ry::test::richtext {

// Rebuilds the lines from the runs alone, so checkHtml can hold them against the parser's own line
// records. Only '\n' splits, never a run boundary: the runs "a\nb" and "c" give the lines "a" and
// "bc".
inline std::vector<std::string> lineTexts(const RyRichContent& content)
{
    // One empty line exists from the start, so lines.back() is valid at the first character,
    // content without runs still counts as one line, and a trailing '\n' leaves an empty last
    // line.
    std::vector<std::string> lines(1);
    for (const RyRichRun& run : content.runs) {
        for (const char c : run.text) {
            if (c == '\n') {
                lines.emplace_back();
            } else {
                lines.back().push_back(c);
            }
        }
    }
    return lines;
}

inline std::string checkHtml(std::string_view input)
{
    const RyRichContent content = parseRichHtml(input);
    const std::vector<std::string> lines = lineTexts(content);
    // Text with n newlines needs n + 1 records, so even an input that yields no text must come
    // back with one record.
    if (lines.size() != content.lineInfos.size()) {
        return "line records (" + std::to_string(content.lineInfos.size()) + ") differ from lines (" +
               std::to_string(lines.size()) + ")";
    }
    for (const RyRichTable& table : content.tables) {
        // The range has to be settled here, because the next check indexes lines with the same
        // value.
        if (table.lineIndex < 0 || static_cast<std::size_t>(table.lineIndex) >= lines.size()) {
            return "table line " + std::to_string(table.lineIndex) + " out of range";
        }
        // A table takes a whole line for itself: a run that puts text on that line breaks the
        // property.
        if (!lines[static_cast<std::size_t>(table.lineIndex)].empty()) {
            return "table line " + std::to_string(table.lineIndex) + " is not empty";
        }
        // Both limits are inclusive: a border of 16 and a padding of 64 pass, 17 and 65 do not.
        if (table.border < 0 || table.border > 16 || table.cellPadding < 0 || table.cellPadding > 64) {
            return "table geometry out of bounds";
        }
    }
    // Parsing the same bytes twice brings out state carried from one call to the next, or a field
    // left unset.
    if (!(parseRichHtml(input) == content)) {
        return "a second parse differs";
    }
    return {};
}

inline std::string checkInlineStyle(std::string_view input)
{
    // Both readings start from the same default format, so a difference between them can only come
    // from the reader.
    const RyRichFormat base;
    const RyRichFormat a = applyInlineStyle(input, base);
    if (!(applyInlineStyle(input, base) == a)) {
        return "a second reading differs";
    }
    if (a.fontFamily.size() > kMaxRichFamilyBytes) {
        return "family longer than the cap";
    }
    return {};
}

inline std::string checkColor(std::string_view input)
{
    // -1 lies outside every valid channel, so it marks an output the reader has not touched. Both
    // colours must start from the same mark, or two refused readings would compare as different.
    RyPaintColor first(-1, -1, -1);
    const bool ok = parseRichColor(input, first);
    RyPaintColor second(-1, -1, -1);
    if (parseRichColor(input, second) != ok || !(first == second)) {
        return "a second reading differs";
    }
    if (!ok && !(first == RyPaintColor(-1, -1, -1))) {
        return "output written on failure";
    }
    // The range is asked for only on success, since a refused reading leaves the channels at -1.
    if (ok && (first.red < 0 || first.red > 255 || first.green < 0 || first.green > 255 || first.blue < 0 ||
               first.blue > 255)) {
        return "channel outside 0..255";
    }
    return {};
}

inline std::string checkEntities(std::string_view input)
{
    const RyString decoded = decodeHtmlEntities(input);
    // An entity may shrink the text but not lengthen it: "&lt;" goes from four characters to one,
    // and text without entities keeps its length.
    if (decoded.size() > input.size()) {
        return "decoded text longer than its input";
    }
    if (!(decodeHtmlEntities(input) == decoded)) {
        return "a second decoding differs";
    }
    return {};
}

// A reference reading of the same rules: whitespace, one sign, digits,
// accumulated in 64 bits with saturation.
inline std::string checkInt(std::string_view input)
{
    std::size_t i = 0;
    while (i < input.size() && isRichWhitespace(input[i])) {
        ++i;
    }
    bool negative = false;
    // At most one sign is taken. In "+-5" the loop below then meets '-', finds no digit, and the
    // expected answer is a refusal.
    if (i < input.size() && (input[i] == '+' || input[i] == '-')) {
        negative = input[i] == '-';
        ++i;
    }
    bool digits = false;
    std::int64_t magnitude = 0;
    // Reading stops at the first character that is not a digit and ignores what follows, so "12px"
    // is expected to read as 12.
    while (i < input.size() && input[i] >= '0' && input[i] <= '9') {
        digits = true;
        // The cap of 2^40 is far outside the int range, so a long run of digits stays refused,
        // while the next step, at most 2^40 * 10 + 9, still fits in 64 bits.
        magnitude = std::min<std::int64_t>(magnitude * 10 + (input[i] - '0'), std::int64_t(1) << 40);
        ++i;
    }
    // The sign is applied to the 64-bit value before the range test, so "-2147483648" is accepted
    // and "2147483648" is refused.
    const std::int64_t expected = negative ? -magnitude : magnitude;
    const bool expectOk = digits && expected >= INT_MIN && expected <= INT_MAX;
    int value = 12345;
    const bool ok = tryParseInt(input, value);
    if (ok != expectOk) {
        return ok ? "accepted an unreadable or out-of-range integer" : "refused a readable integer";
    }
    if (ok && value != expected) {
        return "read " + std::to_string(value) + " instead of " + std::to_string(expected);
    }
    if (!ok && value != 12345) {
        return "output written on failure";
    }
    return {};
}

inline std::string checkInput(std::string_view data)
{
    if (data.empty()) {
        return {};
    }
    const std::string_view rest = data.substr(1);
    // The cast keeps the remainder from going negative where char is signed: the byte 0xFF is 255
    // and picks case 0, whereas -1 % 5 would be -1 and fall to the default.
    switch (static_cast<unsigned char>(data[0]) % 5) {
    case 0:
        return checkHtml(rest);
    case 1:
        return checkInlineStyle(rest);
    case 2:
        return checkColor(rest);
    case 3:
        return checkEntities(rest);
    default:
        return checkInt(rest);
    }
}

}  // namespace ry::test::richtext
