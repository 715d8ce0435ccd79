// The plain-text edit's display rows: word wrap against a per-prefix
// reference, row queries, content padding from style sheets, row height,
// keeping the cursor row in view and the size hints.
#include "core/gui/text/RyPlainTextEdit.h"

#include "core/gui/events/WheelEvent.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/text/RyUtf8Boundaries.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Border 1 on each side and the default left and right padding of 12.
constexpr int kRowsHorizontalExtra = 2 + 12 + 12;

// Holds one edit together with the measurer that sets its character widths, so a test can work out
// rows with the same widths the edit wraps by. Members are built in declaration order and
// destroyed in reverse, so the platform exists before the edit and outlives it; keep it first.
class PlainEditRowsHarness {
public:
    explicit PlainEditRowsHarness(int asciiAdvance = 10, int otherAdvance = 10)
        : measurer(std::make_shared<FixedAdvanceTextMeasurer>(asciiAdvance, otherAdvance, 21))
    {
        edit.setTextMeasurer(measurer);
    }
    // Takes the width of the text area, not of the widget: wrapAt(80) resizes the widget to 80 +
    // 26 = 106. The sum holds only while the edit keeps its default border and side padding.
    void wrapAt(int contentWidth)
    {
        edit.resize(contentWidth + kRowsHorizontalExtra, edit.height());
        edit.setWordWrap(true);
    }

    FakeGuiPlatform platform;
    std::shared_ptr<FixedAdvanceTextMeasurer> measurer;
    RyPlainTextEdit edit;
};

// The wrap rule measured prefix by prefix, one measurement per character,
// as the row rule reads when written out step by step.
std::vector<RyWrapRow> referencePlainEditRows(const FixedAdvanceTextMeasurer& measurer, const std::string& text, int maxWidth)
{
    // Each row is a byte offset into the whole text and a byte length, not a count of characters.
    std::vector<RyWrapRow> rows;
    std::size_t lineStart = 0;
    while (true) {
        const std::size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        const std::size_t n = line.size();
        if (n == 0)
            rows.push_back({lineStart, 0});
        std::size_t seg = 0;
        while (seg < n) {
            seg = ry::utf8::floorBoundary(line, seg);
            const std::string rest = line.substr(seg);
            const std::size_t u = rest.size();
            const std::size_t first = ry::utf8::nextBoundary(rest, 0);
            // Starting from the first character rather than 0 lets a character wider than the row
            // still take a row of its own: a 10 px euro sign at width 5 gives a 3-byte row.
            std::size_t best = first;
            std::size_t d = first;
            while (true) {
                if (measurer.width(rest, d) > maxWidth)
                    break;
                best = d;
                if (d == u)
                    break;
                const std::size_t next = RyPlainTextEdit::nextCharEnd(rest, d);
                // A step that does not move forward or would pass the end stops the search, so the
                // loop cannot hang.
                if (next > d && next <= u)
                    d = next;
                else
                    break;
            }
            std::size_t count = std::max<std::size_t>(1, best);
            if (count < u) {
                // Walks back to the last blank inside the part that fits and keeps that blank on
                // this row. For "hello world" at 80 px, 8 bytes fit, the blank is at index 5 and
                // the count becomes 6. Index 0 is not looked at, so a leading blank alone is no
                // place to break.
                for (std::size_t k = count; k-- > 1;) {
                    if (rest[k] == ' ' || rest[k] == '\t') {
                        count = k + 1;
                        break;
                    }
                }
            }
            rows.push_back({lineStart + seg, count});
            seg += count;
        }
        // With a final line feed, lineEnd is still below the size, so one more pass adds an empty
        // row: two letters and a line feed give {0, 2} and {3, 0}.
        if (lineEnd >= text.size())
            break;
        lineStart = lineEnd + 1;
    }
    return rows;
}

}  // namespace

// Checks the edit against rows worked out by hand and against the reference, so a mistake in the
// reference, which the random test relies on, shows up here too.
TEST(RyPlainTextEditRowsTest, WrapTable)
{
    struct Case {
        const char* name;
        const char* text;
        int contentWidth;
        std::vector<RyWrapRow> rows;
    };
    // At 10 px a character, width 35 holds three characters, so ten letters give rows of 3, 3, 3
    // and 1. Offsets count bytes: at width 25 the mixed text breaks after two characters, which is
    // byte 3.
    const Case cases[] = {
        {"two words that do not fit", "hello world", 80, {{0, 6}, {6, 5}}},
        {"one long word is cut", "abcdefghij", 35, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}},
        {"a multi-byte character stays whole", "a\xC3\xA9\xE2\x82\xAC" "b", 25, {{0, 3}, {3, 4}}},
        {"a text ending in a line feed", "ab\n", 100, {{0, 2}, {3, 0}}},
        {"an empty line in between", "a b\n\ncd", 100, {{0, 3}, {4, 0}, {5, 2}}},
        {"the empty text", "", 100, {{0, 0}}},
        {"a character wider than the row", "\xE2\x82\xAC\xE2\x82\xAC", 5, {{0, 3}, {3, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainEditRowsHarness h;
        h.edit.setPlainText(c.text);
        h.wrapAt(c.contentWidth);
        ASSERT_EQ(h.edit.wrapWidth(), c.contentWidth);
        EXPECT_EQ(h.edit.wrapRows(), c.rows);
        EXPECT_EQ(h.edit.rowCount(), static_cast<int>(c.rows.size()));
        EXPECT_EQ(h.edit.wrapRows(), referencePlainEditRows(*h.measurer, c.text, c.contentWidth));
    }
}

TEST(RyPlainTextEditRowsTest, CursorAfterTheBreakingBlankIsOnTheNextRow)
{
    PlainEditRowsHarness h;
    h.edit.setPlainText("hello world");
    h.wrapAt(80);
    // Offset 6 is both the end of the first row and the start of the second; the edit settles the
    // tie in favour of the later row.
    h.edit.setCursorPosition(6);
    const RyCursorLocation at = h.edit.cursorLineColumn();
    EXPECT_EQ(at.row, 1);
    EXPECT_EQ(at.column, 0);
    EXPECT_EQ(at.rowStart, 6u);
    EXPECT_EQ(h.edit.rowText(0), "hello ");
    EXPECT_EQ(h.edit.rowText(1), "world");
    EXPECT_EQ(h.edit.rowLength(1), 5u);
    EXPECT_EQ(h.edit.rowStart(1), 6u);
    EXPECT_EQ(h.edit.rowAtPosition(5), 0);
    EXPECT_EQ(h.edit.rowAtPosition(999), 1);
    // Out of range rows are empty.
    EXPECT_EQ(h.edit.rowText(2), "");
    EXPECT_EQ(h.edit.rowLength(-1), 0u);
    EXPECT_EQ(h.edit.rowStart(7), 0u);

    // Typing rewraps.
    h.edit.setCursorPosition(h.edit.length());
    h.edit.insertPlainText(" again");
    EXPECT_EQ(h.edit.rowCount(), 3);
    EXPECT_EQ(h.edit.rowText(1), "world ");
    EXPECT_EQ(h.edit.rowText(2), "again");
    h.edit.backspace();
    EXPECT_EQ(h.edit.rowText(2), "agai");
}

TEST(RyPlainTextEditRowsTest, OneLayoutWrapEqualsThePerPrefixReference)
{
    // A fixed seed gives the same texts and widths on each run, so a failing round can be
    // repeated.
    std::mt19937 random(7801);
    const char* const pieces[] = {"a", "b", "w", " ", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n"};
    // Different advances for ASCII and other characters make the row widths depend on the mix, so
    // counting characters would not give the right breaks.
    PlainEditRowsHarness h(7, 13);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 80);
        // Only rounds divisible by 3 can draw the ninth piece, the line feed; the others test a
        // single logical line.
        for (int i = 0; i < count; ++i)
            text += pieces[random() % (round % 3 == 0 ? 9 : 8)];
        // Widths run from 2 to 151. Width 1 must stay out, since the edit then has no wrap table
        // while the reference would still build rows.
        const int contentWidth = 2 + static_cast<int>(random() % 150);
        SCOPED_TRACE("round " + std::to_string(round) + " width " + std::to_string(contentWidth));
        h.edit.setWordWrap(false);
        h.edit.setPlainText(text);
        h.wrapAt(contentWidth);
        ASSERT_EQ(h.edit.wrapRows(), referencePlainEditRows(*h.measurer, text, contentWidth)) << text;
    }
}

TEST(RyPlainTextEditRowsTest, ResizeRewrapsAndNarrowWidgetsShowLogicalLines)
{
    PlainEditRowsHarness h;
    h.edit.setPlainText("abcdefghij\nk");
    h.wrapAt(35);
    // Ten letters at three to a row make four rows, plus one for "k". At width 55 five fit, so the
    // rows drop to 2 + 1.
    EXPECT_EQ(h.edit.rowCount(), 5);
    h.edit.resize(55 + kRowsHorizontalExtra, h.edit.height());
    EXPECT_EQ(h.edit.rowCount(), 3);
    EXPECT_EQ(h.edit.rowText(1), "fghij");

    // Content width 1: no table, the rows are the logical lines.
    h.edit.resize(1 + kRowsHorizontalExtra, h.edit.height());
    EXPECT_TRUE(h.edit.wrapRows().empty());
    EXPECT_EQ(h.edit.rowCount(), 2);
    EXPECT_EQ(h.edit.rowText(1), "k");

    h.edit.resize(100, h.edit.height());
    h.edit.setWordWrap(false);
    EXPECT_TRUE(h.edit.wrapRows().empty());
    EXPECT_EQ(h.edit.rowAtPosition(11), 1);
}

TEST(RyPlainTextEditRowsTest, ResolvePaddingTable)
{
    struct Case {
        const char* sheet;
        // In the order top, right, bottom, left.
        RyContentPadding padding;
    };
    // A rule for the edit's own class beats one for RyWidget, even when the RyWidget rule comes
    // later. Negative lengths become 0, a fifth value is dropped, and an unreadable value or an
    // unset side keeps the default of 10 or 12.
    const Case cases[] = {
        {"RyWidget { padding: 4px } RyPlainTextEdit { padding-left: 20px }", {4, 4, 4, 20}},
        {"RyPlainTextEdit { padding: 1px 2px }", {1, 2, 1, 2}},
        {"RyPlainTextEdit { padding: 1px 2px 3px }", {1, 2, 3, 2}},
        {"RyPlainTextEdit { padding: 1px 2px 3px 4px 5px }", {1, 2, 3, 4}},
        {"RyPlainTextEdit { padding: 6px } RyWidget { padding: 2px }", {6, 6, 6, 6}},
        {"RyPlainTextEdit { padding-top: -5px; padding-bottom: 3px }", {0, 12, 3, 12}},
        {"RyPlainTextEdit { padding: -1px 7px }", {0, 7, 0, 7}},
        {"RyPlainTextEdit { padding: wide }", {10, 12, 10, 12}},
        {"RyLabel { padding: 3px } RyPlainTextEdit { color: red }", {10, 12, 10, 12}},
    };
    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    EXPECT_EQ(RyPlainTextEdit::resolvePadding(nullptr, edit.classHierarchy()), (RyContentPadding{10, 12, 10, 12}));
    EXPECT_EQ(edit.contentPadding(), (RyContentPadding{10, 12, 10, 12}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        RyStyleSheet sheet;
        sheet.parse(c.sheet);
        EXPECT_EQ(RyPlainTextEdit::resolvePadding(&sheet, edit.classHierarchy()), c.padding);
    }
    // The widget's own sheet is the one it reads.
    edit.setStyleSheet("RyWidget { padding: 4px } RyPlainTextEdit { padding-left: 20px }");
    EXPECT_EQ(edit.contentPadding(), (RyContentPadding{4, 4, 4, 20}));
}

TEST(RyPlainTextEditRowsTest, BorderWidthFromTheSheet)
{
    struct Case {
        const char* sheet;
        int border;
    };
    // A border style of none wins over the width: 3px with none counts as 0.
    const Case cases[] = {
        {"", 1},
        {"RyPlainTextEdit { color: red }", 1},
        {"RyPlainTextEdit { border-width: 3px }", 3},
        {"RyPlainTextEdit { border-width: 3px; border-style: none }", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        FakeGuiPlatform platform;
        RyPlainTextEdit edit;
        edit.setStyleSheet(c.sheet);
        EXPECT_EQ(edit.borderWidth(), c.border);
    }
}

TEST(RyPlainTextEditRowsTest, LineHeightFollowsThePointSize)
{
    struct Case {
        int pointSize;
        int rowHeight;
    };
    // The heights fit point size plus 10, held between 18 and 34: 6 gives 16, raised to 18, and 30
    // gives 40, cut to 34.
    const Case cases[] = {{6, 18}, {8, 18}, {11, 21}, {23, 33}, {24, 34}, {30, 34}};
    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointSize);
        edit.setFont(RyFont("Segoe UI", c.pointSize));
        EXPECT_EQ(edit.lineHeight(), c.rowHeight);
        EXPECT_EQ(edit.rowsForHeight(100), 100 / c.rowHeight);
    }
    EXPECT_EQ(edit.rowsForHeight(0), 1);
}

TEST(RyPlainTextEditRowsTest, EnsureCursorVisibleKeepsTheCursorRowInView)
{
    PlainEditRowsHarness h;
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "line\n";
    text += "last";
    h.edit.setPlainText(text);
    // Height 160: (160 - 10 - 10 - 2) / 21 = 6 rows in view.
    h.edit.setCursorPosition(h.edit.length());
    h.edit.ensureCursorVisible();
    // The 21 rows are numbered 0 to 20. The cursor is on row 20, and scrolling down just far
    // enough to make it the last of six rows gives 15.
    EXPECT_EQ(h.edit.firstVisibleRow(), 20 - 6 + 1);
    h.edit.setCursorPosition(h.edit.lineStart(3));
    h.edit.ensureCursorVisible();
    EXPECT_EQ(h.edit.firstVisibleRow(), 3);
    h.edit.setFirstVisibleRow(-4);
    h.edit.clampFirstVisibleRow(6);
    EXPECT_EQ(h.edit.firstVisibleRow(), 0);
    h.edit.setFirstVisibleRow(100);
    // The argument is the number of rows in view, so the largest first row is 21 - 6 = 15, which
    // leaves a full last page.
    h.edit.clampFirstVisibleRow(6);
    EXPECT_EQ(h.edit.firstVisibleRow(), 21 - 6);
}

TEST(RyPlainTextEditRowsTest, SizeHints)
{
    PlainEditRowsHarness h(10, 10);
    // 24 "M" of 10 px plus border and padding is 266; 8 rows of 21 px plus
    // 22 stays under the floor of 192.
    EXPECT_EQ(h.edit.sizeHint(), (RySize{266, 192}));
    // 12 "M" give 146, under the floor of 160; 4 rows give 106.
    EXPECT_EQ(h.edit.minimumSizeHint(), (RySize{160, 106}));

    PlainEditRowsHarness narrow(5, 5);
    EXPECT_EQ(narrow.edit.sizeHint(), (RySize{256, 192}));
    narrow.edit.setFont(RyFont("Segoe UI", 30));
    // Rows of 34 px: 8 x 34 + 22.
    EXPECT_EQ(narrow.edit.sizeHint().height, 294);
    narrow.edit.setMaximumSize(1000, 200);
    // The maximum size caps the hint of 294, and the minimum size below raises the 160 floor to
    // 300.
    EXPECT_EQ(narrow.edit.sizeHint().height, 200);
    narrow.edit.setMinimumSize(300, 0);
    EXPECT_EQ(narrow.edit.minimumSizeHint().width, 300);
}

TEST(RyPlainTextEditRowsTest, WheelScrollsWholeRows)
{
    // One notch is a delta of 120 and moves one row, positive towards the top. Anything smaller
    // but not 0 still moves one row.
    struct Case {
        int delta;
        bool shift;
        int x;
        int firstBefore;
        int firstAfter;
        // Tells whether the edit took the event. At either end of the text it takes it without
        // moving; with shift held, a delta of 0 or a point outside, it does not.
        bool accepted;
    };
    // 31 rows, 6 in view: the first visible row runs 0 ... 25.
    const Case cases[] = {
        {60, false, 10, 10, 9, true},     // under one notch still one row
        {240, false, 10, 10, 8, true},    // two notches, two rows
        {-120, false, 10, 10, 11, true},  // down
        {-30, false, 10, 10, 11, true},
        {-120, false, 10, 25, 25, true},  // at the last page: stays, accepted
        {120, false, 10, 0, 0, true},
        {0, false, 10, 10, 10, false},
        {120, true, 10, 10, 10, false},   // horizontal
        {120, false, -1, 10, 10, false},  // outside
        {120, false, 10, 99, 24, true},   // clamped first, then scrolled
    };
    PlainEditRowsHarness h;
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "row\n";
    h.edit.setPlainText(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "delta " << c.delta << " from " << c.firstBefore);
        h.edit.setFirstVisibleRow(c.firstBefore);
        WheelEvent event(c.x, 20, c.delta, false, c.shift, false);
        // Clears the accepted flag first, so it is set afterwards only if the edit accepted the
        // event.
        event.ignore();
        h.edit.event(&event);
        EXPECT_EQ(h.edit.firstVisibleRow(), c.firstAfter);
        EXPECT_EQ(event.accepted(), c.accepted);
    }
}

TEST(RyPlainTextEditRowsTest, MoveCursorToPointMapsRowsAndColumns)
{
    PlainEditRowsHarness h;
    h.edit.setPlainText("abcdef\n\xC3\xA9\xC3\xA9x\nlast");
    h.edit.setSelection(1, 2);
    struct Case {
        int x;
        int y;
        // A byte offset: the rows start at 0, 7 and 13. A click 12 px into row 1 is nearest the
        // end of its first letter, two bytes in, so 7 + 2 = 9. At exactly half a letter, 5 px, the
        // cursor goes to the left.
        std::size_t cursor;
    };
    // Content from (12, 10) plus the 1 px the mapping allows for; rows 21
    // high, characters 10 wide, a click lands on the nearer boundary.
    const Case cases[] = {
        {13 + 24, 11 + 5, 2},     // row 0, between "b" and "c"
        {13 + 26, 11 + 5, 3},     // past the middle of "c"
        {0, 11 + 5, 0},           // left of the text: row start
        {13 + 500, 11 + 5, 6},    // right of the text: row end
        {13 + 12, 11 + 25, 9},    // row 1, after the first two-byte letter
        {13 + 5, 2000, 13},       // below the last row: on the last row
        {13, -50, 0},             // above: the first visible row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.x << "," << c.y);
        h.edit.moveCursorToPoint(c.x, c.y);
        EXPECT_EQ(h.edit.cursorPosition(), c.cursor);
        EXPECT_EQ(h.edit.anchor(), 1u);
    }
}
