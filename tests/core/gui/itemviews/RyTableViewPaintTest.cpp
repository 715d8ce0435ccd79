// The table view's painting on the recording painter: frame, body clip,
// alternating fills, the selection highlight, delegate calls, grid lines,
// cell widgets and the drop indicator.
#include "core/gui/itemviews/RyTableView.h"

#include "../../../support/gui/TableViewHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Compares what the table view draws, recorded as text lines, with exact expected calls. The tests
// build a PaintedTable, change the view, paint it, and several then read the delegate's record of
// the cells it was asked to draw. Every linesStarting() call runs a new paint, so the delegate is
// called again as well. The coordinates follow from a 400 by 300 view with a 6 pixel margin, a 32
// pixel header and 26 pixel rows, which puts the first row at y 38.
struct PaintedTable : TableViewHarness {
    PaintedTable(int rows, int columns) : TableViewHarness(rows, columns)
    {
        delegate = new CountingEditorDelegate();
        view.setItemDelegate(delegate);
    }
    std::vector<std::string> linesStarting(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : paint()) {
            // With a start position of 0, rfind can match only at the first character, so this is
            // a prefix test.
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        }
        return out;
    }
    CountingEditorDelegate* delegate = nullptr;
};

const std::string kTableAlternate = RecordingPainter::colorText({248, 250, 252});
const std::string kTableGridColour = RecordingPainter::colorText({226, 232, 240});

}  // namespace

TEST(RyTableViewPaintTest, NoRowsPaintsTheFrameThenTheChildren)
{
    PaintedTable t(0, 2);
    const std::vector<std::string> lines = t.paint();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "fillRoundedRect 0 0 400 300 12 ffffff " + RecordingPainter::colorText({220, 224, 232}) + " 1");
    // The body clip starts below the header at 6 + 32 = 38 and is 400 - 12 = 388 wide and 300 - 12
    // - 32 = 256 high. It is pushed and popped even with no rows.
    EXPECT_EQ(lines[1], "pushClip 6 38 388 256");
    EXPECT_EQ(lines[2], "popClip");
    EXPECT_EQ(t.delegate->paints, 0);
    // The header paints after the body: its box is the next line.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3].rfind("fillRoundedRect 6 6 388 32", 0), 0u) << lines[3];

    PaintedTable tiny(3, 3);
    // Two 6 pixel margins use up all 12 pixels, so the frame is the only call left.
    tiny.view.resize(12, 12);
    EXPECT_EQ(tiny.paint().size(), 1u);
}

TEST(RyTableViewPaintTest, AlternatingFillsAndHighlightOrder)
{
    PaintedTable t(4, 1);
    t.view.selectionModel()->setSelectedIndexes({t.cell(1, 0)});
    const std::vector<std::string> lines = t.paint();
    std::vector<std::string> rows;
    for (const std::string& line : lines) {
        // Row fills are found by their full width and height, the highlight by its x of 8. The
        // frame starts at x 0 and the header box at x 6, so neither is picked up.
        if (line.find(" 388 26 ") != std::string::npos || line.rfind("fillRoundedRect 8", 0) == 0)
            rows.push_back(line);
    }
    const std::string fill = kTableAlternate + " " + kTableAlternate + " 0";
    // Rows 1 and 3 are the alternate ones, at 38 + 26 = 64 and 38 + 78 = 116. The highlight is row
    // 1 inset by 2 on each side: y 66, width 384, height 22. It must follow that row's fill, or
    // the fill would cover it.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "fillRect 6 64 388 26 " + fill,
                        "fillRoundedRect 8 66 384 22 8 " + RecordingPainter::colorText({219, 234, 254}) + " " +
                            RecordingPainter::colorText({147, 197, 253}) + " 1",
                        "fillRect 6 116 388 26 " + fill,
                    }));
    // Row 1 carries both marks: being selected does not stop it from being reported as alternate.
    EXPECT_EQ(t.delegate->painted, (std::vector<std::string>{"0,0", "1,0sa", "2,0", "3,0a"}));

    t.view.setAlternatingRowColors(false);
    t.paint();
    EXPECT_EQ(t.delegate->painted.back(), "3,0");
}

TEST(RyTableViewPaintTest, ScrolledRowsStartAboveTheBodyInsideItsClip)
{
    PaintedTable t(30, 1);
    t.view.verticalScrollBar()->setValue(10);
    const std::vector<std::string> lines = t.paint();
    ASSERT_GE(lines.size(), 3u);
    // 30 rows need 32 + 780 = 812 pixels, so the vertical bar appears and takes 14 of the 388.
    EXPECT_EQ(lines[1], "pushClip 6 38 374 256");
    // Row 0's grid line is at its bottom: 38 - 10 + 26.
    EXPECT_EQ(lines[2], "drawLine 6 54 380 54 " + kTableGridColour + " 1");
    EXPECT_EQ(t.delegate->painted.front(), "0,0");
}

TEST(RyTableViewPaintTest, CellWidgetCellsGetGridButNoDelegate)
{
    PaintedTable t(2, 2);
    auto* widget = new RyWidget();
    widget->resize(40, 10);
    t.view.setIndexWidget(t.cell(0, 1), widget);
    const std::vector<std::string> grid = t.linesStarting("drawLine");
    EXPECT_EQ(std::count(t.delegate->painted.begin(), t.delegate->painted.end(), "0,1"), 0);
    EXPECT_EQ(t.delegate->paints, 3);
    // Two lines per cell, the widget's cell included.
    EXPECT_GE(grid.size(), 8u);
    // Column 1 starts at 6 + 160 = 166 and is stretched to the right edge at 394. Row 0 ends at 38
    // + 26 = 64.
    EXPECT_NE(std::find(grid.begin(), grid.end(), "drawLine 166 64 394 64 " + kTableGridColour + " 1"), grid.end());
    EXPECT_NE(std::find(grid.begin(), grid.end(), "drawLine 394 38 394 64 " + kTableGridColour + " 1"), grid.end());

    t.view.setShowGrid(false);
    // What is left are the header's border runs, in the same colour.
    const std::vector<std::string> left = t.linesStarting("drawLine");
    EXPECT_EQ(left.size() + 8 + 2, grid.size()) << "two per cell and the header's two dividers";
    EXPECT_EQ(std::find(left.begin(), left.end(), "drawLine 166 64 394 64 " + kTableGridColour + " 1"), left.end());
}

TEST(RyTableViewPaintTest, DropIndicatorOnlyWhileDraggingOntoACell)
{
    PaintedTable t(3, 2);
    t.view.setDragEnabled(true);
    t.view.setDropEnabled(true);
    t.view.setShowDropIndicator(true);
    EXPECT_TRUE(t.linesStarting("drawRect").empty());
    ASSERT_TRUE(t.press(50, t.rowY(0)));
    t.mouse(Event::MouseMove, 50, t.rowY(2));
    ASSERT_TRUE(t.view.isDragging());
    EXPECT_EQ(t.view.dropTarget(), t.cell(2, 0));
    const std::vector<std::string> lines = t.paint();
    const auto rect = std::find(lines.begin(), lines.end(),
                                "drawRect 6 90 160 26 " + RecordingPainter::colorText({59, 130, 246}) + " 2");
    ASSERT_NE(rect, lines.end());
    // The indicator has to lie between the clip's push and pop, so that it cannot be drawn over
    // the header or the frame.
    EXPECT_LT(std::find(lines.begin(), lines.end(), "pushClip 6 38 388 256"), rect);
    EXPECT_LT(rect, std::find(lines.begin(), lines.end(), "popClip"));
    // Three rows end at 38 + 78 = 116. Leaving them clears the target, but the drag itself lasts
    // until the release.
    t.mouse(Event::MouseMove, 50, 250);  // below the rows: no target
    EXPECT_TRUE(t.linesStarting("drawRect").empty());
    t.mouse(Event::MouseButtonRelease, 50, 250);
    EXPECT_FALSE(t.view.isDragging());
}
