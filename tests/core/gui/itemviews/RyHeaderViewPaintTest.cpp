// The header view's painting on the recording painter: the corner box, the
// style values and their limits, titles, the sort chevron, dividers and
// scrolled sections.
#include "core/gui/itemviews/RyHeaderView.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/style/RyStyleSheet.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/GridTestModel.h"
#include "../../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sizes the header so that three sections of 160 px fill its 480 px length exactly, across the top
// or down the side. A horizontal header takes its sections from the three columns of a one-row
// model, a vertical one from three rows. Expected coordinates in the tests below follow from these
// sizes.
struct HeaderPaintHarness {
    explicit HeaderPaintHarness(int orientation = RyOrientation::Horizontal)
        : model(orientation == RyOrientation::Horizontal ? 1 : 3, orientation == RyOrientation::Horizontal ? 3 : 1),
          header(orientation)
    {
        if (orientation == RyOrientation::Horizontal)
            header.resize(480, 32);
        else
            header.resize(60, 480);
        header.setModel(&model);
    }
    std::vector<std::string> paint()
    {
        // The painter keeps its lines between calls, so they are dropped first. That lets a test
        // paint several times and compare each result on its own.
        painter.clearLines();
        PaintEvent e(&painter, header.rect());
        header.event(&e);
        return painter.lines();
    }
    // The lines after the default box (a rounded fill, two squares and four
    // border runs) that start with `prefix`.
    std::vector<std::string> paintLines(const std::string& prefix)
    {
        // Skipping by count works only while the default radii and border are in force. A sheet
        // that changes the shape of the box changes the number of lines before the first title, so
        // such tests search paint() instead.
        std::vector<std::string> out;
        const std::vector<std::string> lines = paint();
        for (std::size_t i = kDefaultBoxLines; i < lines.size(); ++i) {
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test. The prefix "draw" therefore takes both drawText and drawLine, in paint order.
            if (lines[i].rfind(prefix, 0) == 0)
                out.push_back(lines[i]);
        }
        return out;
    }
    static constexpr std::size_t kDefaultBoxLines = 7;

    // Members are constructed in this order and destroyed in reverse. The platform thus exists
    // before the header is built, and the model outlives the header that points to it.
    FakeGuiPlatform platform;
    GridTestModel model;
    RyHeaderView header;
    RecordingPainter painter;
};

// The colours of the default style sheet in the painter's text form. They also serve as the
// expected fallback when a sheet gives no usable colour.
const std::string kHeaderFill = RecordingPainter::colorText({248, 250, 252});
const std::string kHeaderBorder = RecordingPainter::colorText({226, 232, 240});
const std::string kHeaderText = RecordingPainter::colorText({15, 23, 42});
const std::string kHeaderIndicator = RecordingPainter::colorText({100, 116, 139});

}  // namespace

// Calls the static painting function directly, so radii and rectangles can be tried without a
// widget or a style sheet.
TEST(RyHeaderViewPaintTest, CornerBoxTable)
{
    const RyPaintColor fill{248, 250, 252};
    const RyPaintColor border{226, 232, 240};
    const std::string f = kHeaderFill;
    const std::string b = kHeaderBorder;
    struct Case {
        const char* name;
        RyRect rect;
        int tl, tr, br, bl;
        std::vector<std::string> lines;
    };
    // The radius is capped at half the shorter side: 20 on a height of 30 becomes 15, and 8 on a
    // height of 1 becomes 0, which gives a plain rectangle. With two round top corners of 12 on
    // 200 x 32, squares at x 0 and 188, y 20 cover the bottom rounding, and border runs are drawn
    // again around the result. At a width of 24 the top run would go from 12 to 12, so it is
    // absent.
    const Case cases[] = {
        {"radius 20 on 30 px is limited to 15", {0, 0, 200, 30}, 20, 20, 20, 20,
         {"fillRoundedRect 0 0 200 30 15 " + f + " " + b + " 1"}},
        {"top rounded, bottom square",
         {0, 0, 200, 32},
         12,
         12,
         0,
         0,
         {"fillRoundedRect 0 0 200 32 12 " + f + " " + b + " 1", "fillRect 0 20 12 12 " + f + " " + f + " 0",
          "fillRect 188 20 12 12 " + f + " " + f + " 0", "drawLine 12 0 188 0 " + b + " 1",
          "drawLine 0 32 200 32 " + b + " 1", "drawLine 0 12 0 32 " + b + " 1",
          "drawLine 200 12 200 32 " + b + " 1"}},
        {"mixed radii round every corner with the largest", {0, 0, 200, 32}, 12, 6, 0, 0,
         {"fillRoundedRect 0 0 200 32 12 " + f + " " + b + " 1"}},
        {"no radius is a plain box", {5, 5, 50, 20}, 0, 0, 0, 0, {"fillRect 5 5 50 20 " + f + " " + b + " 1"}},
        {"a box too small for any radius", {0, 0, 50, 1}, 8, 8, 8, 8, {"fillRect 0 0 50 1 " + f + " " + b + " 1"}},
        {"a narrow box leaves the side runs out", {0, 0, 24, 32}, 12, 12, 0, 0,
         {"fillRoundedRect 0 0 24 32 12 " + f + " " + b + " 1", "fillRect 0 20 12 12 " + f + " " + f + " 0",
          "fillRect 12 20 12 12 " + f + " " + f + " 0", "drawLine 0 32 24 32 " + b + " 1",
          "drawLine 0 12 0 32 " + b + " 1", "drawLine 24 12 24 32 " + b + " 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPainter painter;
        RyHeaderView::paintCornerBox(&painter, c.rect, c.tl, c.tr, c.br, c.bl, fill, border, 1);
        EXPECT_EQ(painter.lines(), c.lines);
    }
    // A null painter must simply return; there is nothing to compare, and the test passes if the
    // call comes back.
    RyHeaderView::paintCornerBox(nullptr, {0, 0, 10, 10}, 1, 1, 1, 1, fill, border, 1);
}

// Checks padding and border width through their effect on paint: the title rectangle of section 0
// is its 160 x 32 area less the insets, and the border width ends the first box line.
TEST(RyHeaderViewPaintTest, PaddingAndBorderLengthTable)
{
    struct Case {
        const char* name;
        const char* sheet;
        std::string firstTitle;  // the drawText line of section 0, without its tail
        int borderWidth;
    };
    // With "2px 8px 6px" the title starts at 8, 2 and measures 160 - 16 = 144 by 32 - 2 - 6 = 24.
    // A lone padding-left replaces just that side: the right inset keeps its default 10, so the
    // width is 160 - 128 - 10 = 22. Text without a usable number counts as 0, while an empty value
    // leaves the default in place.
    const Case cases[] = {
        {"one word on every side", "padding: 4px", "drawText 4 4 152 24", 1},
        {"three words", "padding: 2px 8px 6px", "drawText 8 2 144 24", 1},
        {"a single inset is limited to 128", "padding-left: 200px", "drawText 128 0 22 32", 1},
        {"a negative inset is 0", "padding: -3px", "drawText 0 0 160 32", 1},
        {"a fraction is cut", "padding: 8.5px", "drawText 8 8 144 16", 1},
        {"no number", "padding: px", "drawText 0 0 160 32", 1},
        {"out of the int range", "padding: 99999999999px", "drawText 0 0 160 32", 1},
        {"a border is limited to 20", "border-width: 50px", "drawText 10 0 140 32", 20},
        {"a negative border is 0", "border-width: -3px", "drawText 10 0 140 32", 0},
        {"an empty value keeps the default", "border-width: ; padding: 0px 3px", "drawText 3 0 154 32", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderPaintHarness h;
        h.header.setStretchLastSection(false);
        h.header.setStyleSheet(RyString("RyHeaderView { ") + RyString(c.sheet) + RyString(" }"));
        const std::vector<std::string> lines = h.paint();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "fillRoundedRect 0 0 480 32 12 " + kHeaderFill + " " + kHeaderBorder + " " +
                                std::to_string(c.borderWidth));
        std::string title;
        // The first title is searched for rather than taken by index, so the check does not depend
        // on how many lines the box needs. If no title was painted, the string stays empty and the
        // comparison fails.
        for (const std::string& line : lines) {
            if (line.rfind("drawText", 0) == 0) {
                title = line;
                break;
            }
        }
        EXPECT_EQ(title.substr(0, c.firstTitle.size()), c.firstTitle);
    }
}

TEST(RyHeaderViewPaintTest, TitlesChevronAndDividers)
{
    HeaderPaintHarness h;
    h.header.setStretchLastSection(false);
    // One section gets its own text; the other two show that a column without one is titled
    // "Column" and its number counted from 1.
    h.model.setHeaderText(1, RyItemRole::Display, "Range");
    EXPECT_EQ(h.paintLines("drawText"),
              (std::vector<std::string>{"drawText 10 0 140 32 36 " + kHeaderText + " Column 1",
                                        "drawText 170 0 140 32 36 " + kHeaderText + " Range",
                                        "drawText 330 0 140 32 36 " + kHeaderText + " Column 3"}));

    h.header.setSortIndicatorShown(true);
    h.header.setSortIndicator(2, RySortOrder::Descending);
    // Each section paints its title, then the chevron if it is the sorted one, then the divider at
    // its far edge, inset by 6 px at both ends. The sorted title gives up 18 px, 140 to 122, and
    // the chevron is centred 8 px before the right padding: 480 - 10 - 8 = 462. Descending puts
    // the middle point below the ends, at y 19 against 14.
    const std::vector<std::string> lines = h.paintLines("draw");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "drawText 10 0 140 32 36 " + kHeaderText + " Column 1",
                         "drawLine 160 6 160 26 " + kHeaderBorder + " 1",
                         "drawText 170 0 140 32 36 " + kHeaderText + " Range",
                         "drawLine 320 6 320 26 " + kHeaderBorder + " 1",
                         "drawText 330 0 122 32 36 " + kHeaderText + " Column 3",
                         "drawLine 457 14 462 19 " + kHeaderIndicator + " 2",
                         "drawLine 467 14 462 19 " + kHeaderIndicator + " 2",
                         "drawLine 480 6 480 26 " + kHeaderBorder + " 1",
                     }));

    // Ascending turns the chevron over, with the middle at y 13 above the ends at 18. In section 0
    // its centre is 160 - 10 - 8 = 142. With dividers off, these two strokes are the only lines
    // left after the box.
    h.header.setSortIndicator(0, RySortOrder::Ascending);
    h.header.setShowDividers(false);
    EXPECT_EQ(h.paintLines("drawLine"),
              (std::vector<std::string>{"drawLine 137 18 142 13 " + kHeaderIndicator + " 2",
                                        "drawLine 147 18 142 13 " + kHeaderIndicator + " 2"}));

    h.header.setSortIndicatorShown(false);
    EXPECT_TRUE(h.paintLines("drawLine").empty());
}

// Dividers and the sort chevron belong to the horizontal header: a vertical one paints neither,
// even with the indicator switched on. Titles are 60 - 20 = 40 px wide and start 160 px apart.
TEST(RyHeaderViewPaintTest, VerticalHeaderHasNumbersOnly)
{
    HeaderPaintHarness h(RyOrientation::Vertical);
    h.header.setStretchLastSection(false);
    h.header.setSortIndicatorShown(true);
    h.header.setSortIndicator(1, RySortOrder::Ascending);
    EXPECT_TRUE(h.paintLines("drawLine").empty());
    EXPECT_EQ(h.paintLines("drawText"),
              (std::vector<std::string>{"drawText 10 0 40 160 36 " + kHeaderText + " 1",
                                        "drawText 10 160 40 160 36 " + kHeaderText + " 2",
                                        "drawText 10 320 40 160 36 " + kHeaderText + " 3"}));
}

TEST(RyHeaderViewPaintTest, ScrolledSectionsKeepTheirPositions)
{
    HeaderPaintHarness h;
    h.header.setStretchLastSection(false);
    h.header.setShowDividers(false);
    // Section 0 ends at 160 - 170 = -10 and is not painted at all. Section 1 starts at -10, so its
    // title begins at 0 after the 10 px padding, and section 2 follows at 320 - 170 + 10 = 160.
    h.header.setOffset(170);
    EXPECT_EQ(h.paintLines("drawText"),
              (std::vector<std::string>{"drawText 0 0 140 32 36 " + kHeaderText + " Column 2",
                                        "drawText 160 0 140 32 36 " + kHeaderText + " Column 3"}));
}

// Without a model the background box is still painted, but a hidden header paints nothing, not
// even the box.
TEST(RyHeaderViewPaintTest, NothingBeyondTheBoxWithoutSections)
{
    HeaderPaintHarness h;
    h.header.setModel(nullptr);
    EXPECT_EQ(h.paint().size(), HeaderPaintHarness::kDefaultBoxLines);
    h.header.hide();
    EXPECT_TRUE(h.paint().empty());
}

TEST(RyHeaderViewPaintTest, MostBasicClassWinsAndTransparentIsPassedOver)
{
    HeaderPaintHarness h;
    h.header.setStretchLastSection(false);
    // The rule of the base class RyWidget beats the one of RyHeaderView, so the text takes 1, 2,
    // 3. Its background has alpha 0 and does not count, so the search goes on to 7, 8, 9.
    h.header.setStyleSheet("RyWidget { color: rgb(1, 2, 3); background-color: rgba(0, 0, 0, 0); }"
                           " RyHeaderView { color: rgb(4, 5, 6); background-color: rgb(7, 8, 9); }");
    const std::vector<std::string> lines = h.paint();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "fillRoundedRect 0 0 480 32 12 " + RecordingPainter::colorText({7, 8, 9}) + " " +
                            kHeaderBorder + " 1");
    // The spaces on both sides make the colour match as a whole field of the line and not as part
    // of another one.
    EXPECT_NE(h.paintLines("drawText")[0].find(" " + RecordingPainter::colorText({1, 2, 3}) + " "),
              std::string::npos);

    // Neither class gives a usable value here: the background is transparent and "#12" is no valid
    // colour. Both must fall back to the built-in defaults.
    h.header.setStyleSheet("RyWidget { background-color: rgba(0,0,0,0); } RyHeaderView { color: #12; }");
    const std::vector<std::string> fallback = h.paint();
    EXPECT_EQ(fallback[0], "fillRoundedRect 0 0 480 32 12 " + kHeaderFill + " " + kHeaderBorder + " 1");
    EXPECT_NE(h.paintLines("drawText")[0].find(" " + kHeaderText + " "), std::string::npos);
}

TEST(RyHeaderViewPaintTest, LeadingIntegerAndPaddingShorthand)
{
    struct Case {
        const char* text;
        int value;
    };
    // Parsing reads an optional sign and digits after leading spaces and stops at the first other
    // character. No digits, two signs or a value beyond int give 0, yet INT_MAX itself is kept.
    const Case cases[] = {{"12px", 12},  {" 7", 7},      {"-3px", -3}, {"+5px", 5}, {"8.5px", 8},
                          {"px", 0},     {"", 0},        {"50%", 50},  {"+-2", 0},  {"99999999999px", 0},
                          {"2147483647", 2147483647}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RyHeaderView::leadingInteger(RyString(c.text)), c.value);
    }
    using I = RyHeaderView::Insets;
    // Values are in the order top, right, bottom, left. Two words stand for vertical and
    // horizontal, extra spaces are ignored, and a fifth word is dropped.
    EXPECT_EQ(RyHeaderView::parsePaddingShorthand(""), (I{0, 0, 0, 0}));
    EXPECT_EQ(RyHeaderView::parsePaddingShorthand("1px 2px"), (I{1, 2, 1, 2}));
    EXPECT_EQ(RyHeaderView::parsePaddingShorthand(" 1px  2px 3px 4px 5px "), (I{1, 2, 3, 4}));

    RyStyleSheet sheet;
    // A recognisable start value shows that failed parses leave the output untouched.
    RyPaintColor colour{1, 1, 1};
    EXPECT_FALSE(RyHeaderView::tryParseColor(nullptr, "red", colour));
    EXPECT_FALSE(RyHeaderView::tryParseColor(&sheet, "", colour));
    EXPECT_FALSE(RyHeaderView::tryParseColor(&sheet, "#12", colour));
    EXPECT_EQ(colour, (RyPaintColor{1, 1, 1}));
    // Components outside 0 to 255 are clamped rather than rejected: 300 becomes 255 and -4 becomes
    // 0.
    EXPECT_TRUE(RyHeaderView::tryParseColor(&sheet, "rgb(300, -4, 9)", colour));
    EXPECT_EQ(colour, (RyPaintColor{255, 0, 9}));
}
