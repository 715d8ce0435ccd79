/*
 * Walks UTF-8 text by byte offset, taking each byte that is not a continuation byte as the start
 * of a character, and sorts code points into word characters and breaks. utf8NextCharBoundary
 * builds on utf8CharStart, and splitUtf8Characters chains it from offset 0, so the resulting
 * ranges cover the text without gaps or overlaps. The code points it decodes are in the form
 * isWordCharacter takes, which looks them up in a constant sorted table. Nothing is kept between
 * calls.
 */
#include "core/gui/text/RyUtf8Offsets.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace {

bool isUtf8Continuation(unsigned char byte) noexcept
{
    // The top two bits decide: 0xA9 & 0xC0 is 0x80, a continuation byte, while the lead byte 0xC3
    // gives 0xC0.
    return (byte & 0xC0) == 0x80;
}

// Both ends belong to the range. The binary search in isWordCharacter relies on the ranges being
// sorted by `first` and not overlapping.
struct WordBreakRange {
    std::uint32_t first;
    std::uint32_t last;
};

// The Unicode 14 general categories Z* and P* from U+0080 to U+FFFF, as
// sorted closed ranges. The C library's wide-character tests depend on the
// locale (under "C" every character from U+0080 tests as neither space nor
// punctuation), which would make a double click select differently per
// process; this table does not.
constexpr WordBreakRange kWordBreakRanges[] = {
    {0x00A0, 0x00A1}, {0x00A7, 0x00A7}, {0x00AB, 0x00AB}, {0x00B6, 0x00B7}, {0x00BB, 0x00BB}, {0x00BF, 0x00BF},
    {0x037E, 0x037E}, {0x0387, 0x0387}, {0x055A, 0x055F}, {0x0589, 0x058A}, {0x05BE, 0x05BE}, {0x05C0, 0x05C0},
    {0x05C3, 0x05C3}, {0x05C6, 0x05C6}, {0x05F3, 0x05F4}, {0x0609, 0x060A}, {0x060C, 0x060D}, {0x061B, 0x061B},
    {0x061D, 0x061F}, {0x066A, 0x066D}, {0x06D4, 0x06D4}, {0x0700, 0x070D}, {0x07F7, 0x07F9}, {0x0830, 0x083E},
    {0x085E, 0x085E}, {0x0964, 0x0965}, {0x0970, 0x0970}, {0x09FD, 0x09FD}, {0x0A76, 0x0A76}, {0x0AF0, 0x0AF0},
    {0x0C77, 0x0C77}, {0x0C84, 0x0C84}, {0x0DF4, 0x0DF4}, {0x0E4F, 0x0E4F}, {0x0E5A, 0x0E5B}, {0x0F04, 0x0F12},
    {0x0F14, 0x0F14}, {0x0F3A, 0x0F3D}, {0x0F85, 0x0F85}, {0x0FD0, 0x0FD4}, {0x0FD9, 0x0FDA}, {0x104A, 0x104F},
    {0x10FB, 0x10FB}, {0x1360, 0x1368}, {0x1400, 0x1400}, {0x166E, 0x166E}, {0x1680, 0x1680}, {0x169B, 0x169C},
    {0x16EB, 0x16ED}, {0x1735, 0x1736}, {0x17D4, 0x17D6}, {0x17D8, 0x17DA}, {0x1800, 0x180A}, {0x1944, 0x1945},
    {0x1A1E, 0x1A1F}, {0x1AA0, 0x1AA6}, {0x1AA8, 0x1AAD}, {0x1B5A, 0x1B60}, {0x1B7D, 0x1B7E}, {0x1BFC, 0x1BFF},
    {0x1C3B, 0x1C3F}, {0x1C7E, 0x1C7F}, {0x1CC0, 0x1CC7}, {0x1CD3, 0x1CD3}, {0x2000, 0x200A}, {0x2010, 0x2029},
    {0x202F, 0x2043}, {0x2045, 0x2051}, {0x2053, 0x205F}, {0x207D, 0x207E}, {0x208D, 0x208E}, {0x2308, 0x230B},
    {0x2329, 0x232A}, {0x2768, 0x2775}, {0x27C5, 0x27C6}, {0x27E6, 0x27EF}, {0x2983, 0x2998}, {0x29D8, 0x29DB},
    {0x29FC, 0x29FD}, {0x2CF9, 0x2CFC}, {0x2CFE, 0x2CFF}, {0x2D70, 0x2D70}, {0x2E00, 0x2E2E}, {0x2E30, 0x2E4F},
    {0x2E52, 0x2E5D}, {0x3000, 0x3003}, {0x3008, 0x3011}, {0x3014, 0x301F}, {0x3030, 0x3030}, {0x303D, 0x303D},
    {0x30A0, 0x30A0}, {0x30FB, 0x30FB}, {0xA4FE, 0xA4FF}, {0xA60D, 0xA60F}, {0xA673, 0xA673}, {0xA67E, 0xA67E},
    {0xA6F2, 0xA6F7}, {0xA874, 0xA877}, {0xA8CE, 0xA8CF}, {0xA8F8, 0xA8FA}, {0xA8FC, 0xA8FC}, {0xA92E, 0xA92F},
    {0xA95F, 0xA95F}, {0xA9C1, 0xA9CD}, {0xA9DE, 0xA9DF}, {0xAA5C, 0xAA5F}, {0xAADE, 0xAADF}, {0xAAF0, 0xAAF1},
    {0xABEB, 0xABEB}, {0xFD3E, 0xFD3F}, {0xFE10, 0xFE19}, {0xFE30, 0xFE52}, {0xFE54, 0xFE61}, {0xFE63, 0xFE63},
    {0xFE68, 0xFE68}, {0xFE6A, 0xFE6B}, {0xFF01, 0xFF03}, {0xFF05, 0xFF0A}, {0xFF0C, 0xFF0F}, {0xFF1A, 0xFF1B},
    {0xFF1F, 0xFF20}, {0xFF3B, 0xFF3D}, {0xFF3F, 0xFF3F}, {0xFF5B, 0xFF5B}, {0xFF5D, 0xFF5D}, {0xFF5F, 0xFF65},
};

}  // namespace

namespace ry::gui {

std::size_t utf8CharStart(std::string_view text, std::size_t offset) noexcept
{
    if (offset >= text.size()) {
        return text.size();
    }
    // In the bytes 61 C3 A9, offset 2 steps back to 1. The test for 0 ends the walk when the text
    // begins with continuation bytes.
    while (offset > 0 && isUtf8Continuation(static_cast<unsigned char>(text[offset]))) {
        --offset;
    }
    return offset;
}

std::size_t utf8NextCharBoundary(std::string_view text, std::size_t offset) noexcept
{
    if (offset >= text.size()) {
        return text.size();
    }
    // The + 1 guarantees progress even on a malformed byte, which is what lets the loop in
    // splitUtf8Characters end.
    std::size_t i = utf8CharStart(text, offset) + 1;
    while (i < text.size() && isUtf8Continuation(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    return i;
}

std::size_t utf8PrevCharBoundary(std::string_view text, std::size_t offset) noexcept
{
    // The text length itself is a valid start here, so a caret at the end steps back over the last
    // character. An offset inside a character gives that character's own start: in 61 C3 A9,
    // offset 2 gives 1.
    std::size_t i = std::min(offset, text.size());
    if (i == 0) {
        return 0;
    }
    --i;
    while (i > 0 && isUtf8Continuation(static_cast<unsigned char>(text[i]))) {
        --i;
    }
    return i;
}

std::vector<Utf8Character> splitUtf8Characters(std::string_view text)
{
    std::vector<Utf8Character> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = utf8NextCharBoundary(text, start);
        const std::size_t n = end - start;
        const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[start + k])); };
        const std::uint32_t lead = b(0);
        std::uint32_t cp = lead;
        // The lead byte states how many bytes are needed and `n` how many are there; on a mismatch
        // `cp` keeps the lead byte's value. Surplus continuation bytes stay in the range but do
        // not alter the code point: C3 A9 A9 is one character of three bytes with code point 0xE9.
        if (lead >= 0x80 && n > 1) {
            if ((lead & 0xE0) == 0xC0 && n >= 2) {
                // The mask drops the length marker of the lead byte: for C3 A9, 0x30C0 & 0x7FF is
                // 0xC0, and adding 0x29 gives 0xE9.
                cp = ((lead << 6) & 0x7FF) | (b(1) & 0x3F);
            } else if ((lead & 0xF0) == 0xE0 && n >= 3) {
                // E2 82 AC gives 0x2000 | 0x080 | 0x2C, which is 0x20AC.
                cp = ((lead << 12) & 0xFFFF) | ((b(1) << 6) & 0xFFF) | (b(2) & 0x3F);
            } else if ((lead & 0xF8) == 0xF0 && n >= 4) {
                // F0 9F 98 80 gives 0 | 0x1F000 | 0x600 | 0, which is 0x1F600.
                cp = ((lead << 18) & 0x1FFFFF) | ((b(1) << 12) & 0x3FFFF) | ((b(2) << 6) & 0xFFF) | (b(3) & 0x3F);
            }
        }
        out.push_back({start, end, cp});
        start = end;
    }
    return out;
}

RyString charToUtf8(char16_t unit)
{
    // Surrogates have no UTF-8 form of their own. Each unit is converted alone, so a surrogate
    // pair passed as two calls gives two replacement characters, not the character it encodes.
    const std::uint32_t cp = (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit;
    std::string bytes;
    if (cp < 0x80) {
        bytes.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        bytes.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        bytes.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Three bytes are enough for any 16-bit unit: 0x20AC becomes E2 82 AC.
        bytes.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        bytes.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        bytes.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return RyString(bytes);
}

bool isWordCharacter(std::uint32_t codePoint) noexcept
{
    if (codePoint == '_') {
        return true;
    }
    // ASCII has to be settled before the search: the table starts at U+00A0, so a space would fall
    // before its first range and count as a word character.
    if (codePoint < 0x80) {
        return (codePoint >= '0' && codePoint <= '9') || (codePoint >= 'A' && codePoint <= 'Z') ||
               (codePoint >= 'a' && codePoint <= 'z');
    }
    if (codePoint > 0xFFFF) {
        return true;
    }
    const auto* end = std::end(kWordBreakRanges);
    // The search finds the first range starting above the code point, so only the range before it
    // can contain it. For 0x2014 that is 0x2010 to 0x2029, a break; for 0xE9 it is the single
    // entry 0xBF, which ends below it, so 0xE9 is a word character.
    const auto* it = std::upper_bound(std::begin(kWordBreakRanges), end, codePoint,
                                      [](std::uint32_t cp, const WordBreakRange& r) { return cp < r.first; });
    if (it == std::begin(kWordBreakRanges)) {
        return true;
    }
    --it;
    return codePoint > it->last;
}

}  // namespace ry::gui
