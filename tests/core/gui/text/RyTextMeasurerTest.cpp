/*
 * Checks row wrapping, hit testing and measuring over sanitized text with a measurer whose
 * character widths are fixed, so expected rows and pixels can be worked out by hand. Measured x
 * positions go in, and row lengths or byte offsets come out. A slow wrap that measures prefix
 * after prefix serves as the reference, both for a hand-written table and for random lines. The
 * boundary walks, which keep offsets out of the middle of a character, have their own table at the
 * end.
 */
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/text/RyUtf8Boundaries.h"
#include "tests/support/gui/FixedAdvanceTextMeasurer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The row rule measured prefix by prefix, one measurement per growing
// prefix of the rest of the line: what the one-layout wrap must reproduce.
std::vector<std::size_t> wrapByPrefixes(const FixedAdvanceTextMeasurer& measurer, std::string_view line, int maxWidth)
{
    std::vector<std::size_t> rows;
    if (line.empty())
        return {0};
    // Each pass consumes at least one character, because first is accepted before any width is
    // checked. That keeps the loop finite even when a single character is wider than the row.
    for (std::size_t seg = 0; seg < line.size();) {
        const std::string_view rest = line.substr(seg);
        const std::size_t first = ry::utf8::nextBoundary(rest, 0);
        std::size_t best = first;
        for (std::size_t d = first;;) {
            if (measurer.width(rest, d) > maxWidth)
                break;
            best = d;
            if (d == rest.size())
                break;
            d = ry::utf8::nextBoundary(rest, d);
        }
        std::size_t count = best;
        // Only a row that leaves text behind looks back for a blank, and the blank stays in that
        // row. At 80 px "hello world" fits 8 characters, the last blank is at byte 5, so the row
        // takes 6 bytes.
        if (count < rest.size()) {
            const std::size_t blank = rest.substr(0, count).find_last_of(" \t");
            // A blank at byte 0 is ignored, as breaking there would make a row of just that blank:
            // " abcdef" at 30 px gives 3, not 1.
            if (blank != std::string_view::npos && blank >= 1)
                count = blank + 1;
        }
        rows.push_back(count);
        seg += count;
    }
    return rows;
}

TEST(RyTextMeasurerTest, WrapRowTable)
{
    const FixedAdvanceTextMeasurer measurer(10, 10, 21);
    struct Case {
        const char* name;
        const char* line;
        int maxWidth;
        std::vector<std::size_t> rows;
    };
    // The final b of the multi-byte case is a separate literal, because the hex escape before it
    // would otherwise take it as another digit.
    const Case cases[] = {
        {"two words that do not fit: the blank ends row one", "hello world", 80, {6, 5}},
        {"one long word cut at the last fitting character", "abcdefghij", 35, {3, 3, 3, 1}},
        {"multi-byte characters never split", "a\xc3\xa9\xe2\x82\xac" "b", 15, {1, 2, 3, 1}},
        {"a character wider than the row still gets one", "\xe2\x82\xac\xe2\x82\xac", 5, {3, 3}},
        {"a blank only at the row start does not break", " abcdef", 30, {3, 3, 1}},
        {"a tab is a blank", "ab\tcd ef", 55, {3, 5}},
        {"everything fits", "short", 500, {5}},
        {"empty line", "", 40, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both wraps must match the table, so the reference used by the random test is itself
        // checked against hand-worked rows.
        EXPECT_EQ(RyTextMeasurer::wrapRowLengths(c.line, measurer.positions(c.line), c.maxWidth), c.rows);
        EXPECT_EQ(wrapByPrefixes(measurer, c.line, c.maxWidth), c.rows);
    }
}

TEST(RyTextMeasurerTest, OneLayoutWrapEqualsThePrefixReference)
{
    const FixedAdvanceTextMeasurer measurer(7, 13, 21);
    const char* pieces[] = {"a", "b", " ", "\t", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff"};
    std::mt19937 random(11);
    for (int round = 0; round < 400; ++round) {
        std::string line;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
            line += pieces[random() % std::size(pieces)];
        // Widths start at 1 px, so some rows are narrower than any character and must still take
        // one.
        const int maxWidth = 1 + static_cast<int>(random() % 120);
        SCOPED_TRACE(testing::Message() << "round " << round << " width " << maxWidth);
        const std::vector<std::size_t> rows = RyTextMeasurer::wrapRowLengths(line, measurer.positions(line), maxWidth);
        ASSERT_EQ(rows, wrapByPrefixes(measurer, line, maxWidth));
        std::size_t covered = 0;
        for (std::size_t row : rows) {
            ASSERT_EQ(ry::utf8::floorBoundary(line, covered), covered) << "a row starts inside a character";
            covered += row;
        }
        ASSERT_EQ(covered, line.size());
    }
}

TEST(RyTextMeasurerTest, IndexAtXTakesTheNearestBoundary)
{
    const FixedAdvanceTextMeasurer measurer(10, 20, 21);
    struct Case {
        const char* text;
        int x;
        std::size_t index;
    };
    // "ab" has boundaries at 0, 10 and 20 px, and a point exactly halfway goes left: x 5 gives 0
    // and 6 gives 1. The two-byte character spans 10 to 30 px, so passing its middle at 20 moves
    // the index from 1 straight to 3.
    const Case cases[] = {
        {"ab", -5, 0},  {"ab", 0, 0},  {"ab", 5, 0},   {"ab", 6, 1},   {"ab", 15, 1},
        {"ab", 16, 2},  {"ab", 900, 2}, {"a\xc3\xa9" "b", 20, 1}, {"a\xc3\xa9" "b", 21, 3},
        {"", 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " at " << c.x);
        EXPECT_EQ(RyTextMeasurer::indexAtX(c.text, measurer.positions(c.text), c.x), c.index);
    }
}

TEST(RyTextMeasurerTest, LayoutSeesOnlySanitizedTextAndAnswersInOriginalBytes)
{
    const FixedAdvanceTextMeasurer measurer(10, 20, 21);
    const std::string line("\xFF\0a&b", 5);
    // Both callbacks record the text they are handed, so the loop below can check that no raw NUL
    // or 0xFF byte reached them.
    std::vector<std::string> laidOut;
    const auto layout = [&](std::string_view valid) {
        laidOut.emplace_back(valid);
        return measurer.positions(valid);
    };
    const auto measure = [&](std::string_view valid) {
        laidOut.emplace_back(valid);
        return measurer.positions(valid).back();
    };
    // Two replacement characters of 20 px, then three ASCII ones.
    const std::vector<int> positions = RyTextMeasurer::positionsOverSanitized(line, layout);
    EXPECT_EQ(positions, (std::vector<int>{0, 20, 40, 50, 60, 70}));
    EXPECT_EQ(RyTextMeasurer::indexAtX(line, positions, 65), 4u);
    EXPECT_EQ(RyTextMeasurer::indexAtX(line, positions, 66), 5u);
    EXPECT_EQ(RyTextMeasurer::widthOverSanitized(line, 5, measure), 70);
    EXPECT_EQ(RyTextMeasurer::widthOverSanitized(line, 1, measure), 20);
    for (const std::string& text : laidOut) {
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_EQ(text.find('\xFF'), std::string::npos);
    }
    // A count inside a character is cut back before anything is measured.
    laidOut.clear();
    EXPECT_EQ(RyTextMeasurer::widthOverSanitized("\xE2\x82\xACx", 2, measure), 0);
    EXPECT_EQ(RyTextMeasurer::widthOverSanitized("\xE2\x82\xACx", 3, measure), 20);
    // The single entry shows that the count cut back to 0 never called measure, and that the count
    // of 3 passed on the prefix without the x.
    EXPECT_EQ(laidOut, std::vector<std::string>{"\xE2\x82\xAC"});
}

TEST(RyTextMeasurerTest, Utf8BoundaryWalks)
{
    const std::string text = "a\xc3\xa9\xe2\x82\xac";  // a, two bytes, three bytes
    struct Case {
        std::size_t position;
        std::size_t floor;
        std::size_t next;
        std::size_t previous;
    };
    // Positions past the end act like the end, 6. From inside a character, previous gives the
    // start of the one before it: 2 lies in the character that starts at 1, so the answer is 0.
    const Case cases[] = {
        {0, 0, 1, 0}, {1, 1, 3, 0}, {2, 1, 3, 0}, {3, 3, 6, 1}, {5, 3, 6, 1}, {6, 6, 6, 3}, {40, 6, 6, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(ry::utf8::floorBoundary(text, c.position), c.floor);
        EXPECT_EQ(ry::utf8::nextBoundary(text, c.position), c.next);
        EXPECT_EQ(ry::utf8::previousBoundary(text, c.position), c.previous);
    }
    // A stray continuation byte belongs to the character before it.
    EXPECT_EQ(ry::utf8::nextBoundary(std::string_view("a\x80z"), 0), 2u);
    EXPECT_EQ(ry::utf8::floorBoundary(std::string_view("\x80\x80"), 1), 0u);
}

}  // namespace
