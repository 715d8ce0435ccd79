/*
 * Turns byte positions in a line into pixel positions and back, and cuts lines into rows. The
 * subclass supplies the layout and only ever sees sanitised text; the code here cleans the input
 * first and maps the results back to the caller's bytes. Hit testing and row cutting work on a
 * table of boundary positions with one entry per byte plus one for the end, so one layout of the
 * line answers every question about it. The helpers hold no state, so they can be called in any
 * order.
 */
#include "core/gui/text/RyTextMeasurer.h"

#include "core/gui/text/RyUtf8Boundaries.h"
#include "core/gui/text/RyUtf8Sanitizer.h"

#include <algorithm>

namespace {

// An index past the table gives the last entry and an empty table gives 0, so a layout that
// returns too few entries cannot cause a read out of bounds.
int boundaryXAt(const std::vector<int>& positions, std::size_t index)
{
    if (positions.empty())
        return 0;
    return positions[std::min(index, positions.size() - 1)];
}

}  // namespace

int RyTextMeasurer::width(const RyFont& font, std::string_view text, std::size_t nBytes) const
{
    return widthOverSanitized(text, nBytes, [&](std::string_view valid) { return validTextWidth(font, valid); });
}

std::vector<int> RyTextMeasurer::boundaryPositions(const RyFont& font, std::string_view line) const
{
    return positionsOverSanitized(line,
                                  [&](std::string_view valid) { return validBoundaryPositions(font, valid); });
}

int RyTextMeasurer::widthOverSanitized(std::string_view text, std::size_t nBytes,
                                       const std::function<int(std::string_view validText)>& measure)
{
    // The cut comes before sanitising, while the count still refers to the caller's bytes. One
    // byte of a two-byte character cuts back to 0 and gives width 0 without a layout.
    const std::size_t cut = ry::utf8::floorBoundary(text, nBytes);
    if (cut == 0)
        return 0;
    const RyUtf8Sanitizer sanitized(text.substr(0, cut));
    return measure(sanitized.text());
}

std::vector<int> RyTextMeasurer::positionsOverSanitized(
    std::string_view line, const std::function<std::vector<int>(std::string_view validText)>& layout)
{
    const RyUtf8Sanitizer sanitized(line);
    // With nothing replaced the offsets are identical, so the layout's table is returned without
    // remapping.
    if (!sanitized.changed())
        return layout(line);
    const std::vector<int> valid = layout(sanitized.text());
    std::vector<int> positions(line.size() + 1, 0);
    // The layout's table is indexed by sanitised bytes, whose number may differ, so each original
    // offset is translated before the lookup.
    for (std::size_t i = 0; i <= line.size(); ++i)
        positions[i] = boundaryXAt(valid, sanitized.sanitizedOffset(i));
    return positions;
}

std::size_t RyTextMeasurer::hitTest(const RyFont& font, std::string_view text, int x) const
{
    return indexAtX(text, boundaryPositions(font, text), x);
}

std::size_t RyTextMeasurer::indexAtX(std::string_view text, const std::vector<int>& positions, int x)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t next = ry::utf8::nextBoundary(text, at);
        const long left = boundaryXAt(positions, at);
        const long advance = boundaryXAt(positions, next) - left;
        // Doubled to keep the half of an odd advance exact.
        if (2 * left + advance >= 2 * static_cast<long>(x))
            return at;
        at = next;
    }
    return text.size();
}

std::vector<std::size_t> RyTextMeasurer::wrapRowLengths(std::string_view line, const std::vector<int>& positions,
                                                        int maxWidth)
{
    std::vector<std::size_t> rows;
    const std::size_t n = line.size();
    if (n == 0) {
        rows.push_back(0);
        return rows;
    }
    // Rows start only where the previous one ended, after a whole character
    // or a blank, so every row start is a character boundary.
    for (std::size_t seg = 0; seg < n;) {
        const std::size_t rest = n - seg;
        const int origin = boundaryXAt(positions, seg);
        const std::size_t first = ry::utf8::nextBoundary(line, seg) - seg;
        // Starting from one whole character guarantees progress even when maxWidth is narrower
        // than that character.
        std::size_t best = first;
        for (std::size_t d = first;;) {
            // The prefix width comes from the one layout of the line; a
            // kerning pair cut at the row end may make it differ from a
            // layout of the prefix alone by a pixel.
            if (boundaryXAt(positions, seg + d) - origin > maxWidth)
                break;
            best = d;
            if (d == rest)
                break;
            const std::size_t next = ry::utf8::nextBoundary(line, seg + d) - seg;
            if (next <= d || next > rest)
                break;
            d = next;
        }
        std::size_t count = std::max<std::size_t>(1, best);
        if (count < rest) {
            // With 10 pixel characters and maxWidth 40, "ab cd" first fits 4 bytes, then falls
            // back to 3, giving rows of 3 and 2. Scanning single bytes works because a space or
            // tab never occurs inside a multi-byte UTF-8 character.
            for (std::size_t k = count; k-- > 1;) {
                const char c = line[seg + k];
                if (c == ' ' || c == '\t') {
                    count = k + 1;
                    break;
                }
            }
        }
        rows.push_back(count);
        seg += count;
    }
    return rows;
}
