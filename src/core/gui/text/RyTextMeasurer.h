// RyTextMeasurer: pixel widths of one-line UTF-8 text in a font, for the
// edits' rows, caret and hit testing.
//
// Positions are byte offsets into the text; every answer is taken at a
// character boundary (a count inside a character is cut back to its start,
// RyUtf8Boundaries.h). An implementation measures exactly the text its
// painter draws for the same font, so caret, selection and glyphs agree.
// The line-layout helpers below are pure functions over boundary
// positions, shared by every implementation.
//
// Threads: the GUI thread only; implementations may cache layouts.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

class RyFont;

class RyTextMeasurer {
public:
    virtual ~RyTextMeasurer() = default;

    // Width in pixels of the first `nBytes` of `text`, cut back to a
    // character boundary (so a partial character adds nothing).
    int width(const RyFont& font, std::string_view text, std::size_t nBytes) const;
    // Entry i (0 .. line.size()) is the x of the boundary at or before byte
    // i, all from one layout of the whole line: entry 0 is 0 and the last
    // entry is the line's width.
    std::vector<int> boundaryPositions(const RyFont& font, std::string_view line) const;
    // Row height in pixels of the font.
    virtual int lineHeight(const RyFont& font) const = 0;

    // The boundary nearest to pixel `x`: the start of the first character
    // whose left edge plus half its width reaches x; text.size() past the
    // end. Built on boundaryPositions.
    std::size_t hitTest(const RyFont& font, std::string_view text, int x) const;

    // hitTest over precomputed `positions` (as boundaryPositions gives them).
    static std::size_t indexAtX(std::string_view text, const std::vector<int>& positions, int x);

    // Cuts a line (no line feed) into rows no wider than `maxWidth` and
    // answers each row's byte length, in order; an empty line gives one row
    // of 0. Each row is the longest whole-character prefix that fits, at
    // least one character; when the row does not reach the line's end it is
    // taken back to just after its last space or tab (unless that blank is
    // the row's first byte), so blanks at a break end the earlier row. A row
    // never starts inside a character. `positions` is boundaryPositions of
    // the line, so the line is laid out once whatever its length.
    static std::vector<std::size_t> wrapRowLengths(std::string_view line, const std::vector<int>& positions,
                                                   int maxWidth);

    // The steps width and boundaryPositions take around the layout side:
    // sanitise (RyUtf8Sanitizer), lay out the valid text through the given
    // function, map the answer back to bytes of `text`.
    static int widthOverSanitized(std::string_view text, std::size_t nBytes,
                                  const std::function<int(std::string_view validText)>& measure);
    static std::vector<int> positionsOverSanitized(
        std::string_view line, const std::function<std::vector<int>(std::string_view validText)>& layout);

protected:
    // The layout side of an implementation. Both receive text that went
    // through RyUtf8Sanitizer (valid UTF-8, no NUL), the same text the
    // painter draws; the public forms map the answers back to bytes of the
    // caller's text.
    virtual int validTextWidth(const RyFont& font, std::string_view validText) const = 0;
    // As boundaryPositions, over valid text.
    virtual std::vector<int> validBoundaryPositions(const RyFont& font, std::string_view validText) const = 0;
};
