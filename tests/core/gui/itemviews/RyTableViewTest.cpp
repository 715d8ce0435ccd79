// The table view's structure: construction, scroll-bar geometry, setters and
// their limits, hit tests, visualRect, ensureVisible and the wheel.
#include "core/gui/itemviews/RyTableView.h"

#include "../../../support/gui/TableViewHarness.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Pins down the table view's numbers: where its bars and header sit, how far it scrolls, and which
// cell a point belongs to. Most tests build a harness with a given number of rows and columns,
// change the view or reshape the model, and read the geometry back at once. Rectangles are
// compared as text such as "6,280 388x14" (x, y, width, height), so a failure prints them whole.
// The scroll range comes from the content height, which includes the 32 pixel header, less the
// viewport height.
std::string tableRectText(const RyRect& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

}  // namespace

TEST(RyTableViewTest, ConstructionDefaults)
{
    FakeGuiPlatform platform;
    RyTableView view;
    // The text is compared exactly, including its line breaks and indentation.
    EXPECT_EQ(view.getStyleSheet().toStdString(),
              "\n            RyTableView { background-color: rgba(0,0,0,0); border-width: 0px; }\n        ");
    ASSERT_NE(view.itemDelegate(), nullptr);
    EXPECT_EQ(view.itemDelegate()->parent(), &view);
    ASSERT_NE(view.horizontalHeader(), nullptr);
    EXPECT_TRUE(view.horizontalHeader()->isSortIndicatorShown());
    EXPECT_TRUE(view.horizontalHeader()->showDividers());
    EXPECT_EQ(view.horizontalHeader()->defaultSectionSize(), 160);
    EXPECT_FALSE(view.horizontalScrollBar()->getVisible());
    EXPECT_FALSE(view.verticalScrollBar()->getVisible());
    // Without a model there is no selection model either, so code that runs this early has to
    // expect null.
    EXPECT_EQ(view.selectionModel(), nullptr);
    EXPECT_EQ(view.rowHeight(), 26);
    EXPECT_EQ(view.headerHeight(), 32);
    EXPECT_EQ(view.scrollBarThickness(), 14);
    EXPECT_TRUE(view.alternatingRowColors());
    EXPECT_TRUE(view.showGrid());
    EXPECT_TRUE(view.isSortingEnabled());
    EXPECT_EQ(view.sortColumn(), -1);
    EXPECT_EQ(view.classHierarchy(), (RyList<RyString>{"RyTableView", "RyWidget", "RyObject"}));
    EXPECT_EQ(view.rowCount(), 0);
    // With no rows the content is the header alone.
    EXPECT_EQ(view.contentHeight(), 32);
    EXPECT_FALSE(view.visualRect(RyModelIndex()).width > 0);
}

TEST(RyTableViewTest, GeometryTable)
{
    struct Case {
        const char* name;
        int rows;
        bool hbar, vbar;
        // Read only when the matching bar is visible; the empty text marks a bar with no expected
        // place.
        std::string hbarRect, vbarRect;
        int hmax, hpage, vmax;
    };
    // Three 160 pixel columns make 480, more than the 388 available, so the horizontal bar shows
    // in both cases with a maximum of 480 - 388 = 92. 20 rows need 32 + 520 = 552 against a height
    // of 288 - 14 = 274, giving 278. The vertical bar then narrows the viewport to 374, which
    // raises the horizontal maximum to 106.
    const Case cases[] = {
        {"5 rows: only the horizontal bar", 5, true, false, "6,280 388x14", "", 92, 388, 0},
        {"20 rows: the vertical bar calls for both", 20, true, true, "6,280 374x14", "380,6 14x274", 106, 374, 278},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableViewHarness h(c.rows, 3);
        EXPECT_EQ(h.view.horizontalScrollBar()->getVisible(), c.hbar);
        EXPECT_EQ(h.view.verticalScrollBar()->getVisible(), c.vbar);
        if (c.hbar) {
            EXPECT_EQ(tableRectText(h.view.horizontalScrollBar()->geometry()), c.hbarRect);
        }
        if (c.vbar) {
            EXPECT_EQ(tableRectText(h.view.verticalScrollBar()->geometry()), c.vbarRect);
        }
        EXPECT_EQ(h.view.horizontalScrollBar()->maximum(), c.hmax);
        EXPECT_EQ(h.view.horizontalScrollBar()->pageStep(), c.hpage);
        EXPECT_EQ(h.view.verticalScrollBar()->maximum(), c.vmax);
        EXPECT_EQ(tableRectText(h.view.horizontalHeader()->geometry()), "6,6 " + std::to_string(c.hpage) + "x32");
    }

    // A height of 12 is used up by the margins, so the header gets no band and is hidden.
    TableViewHarness flat(5, 3, 400, 12);
    EXPECT_EQ(flat.view.headerBand(), 0);
    EXPECT_FALSE(flat.view.horizontalHeader()->getVisible());
}

TEST(RyTableViewTest, HiddenBarReturnsToItsMinimum)
{
    TableViewHarness h(20, 3);
    h.view.verticalScrollBar()->setValue(200);
    // Three rows need 110 pixels and fit. The old offset of 200 must go with the bar, or the rows
    // would stay scrolled away with no bar to bring them back.
    h.model.setShape(3, 3);
    EXPECT_FALSE(h.view.verticalScrollBar()->getVisible());
    EXPECT_EQ(h.view.verticalScrollBar()->value(), 0);
}

TEST(RyTableViewTest, SetterClamps)
{
    TableViewHarness h;
    h.view.setRowHeight(10);
    EXPECT_EQ(h.view.rowHeight(), 18);
    h.view.setHeaderHeight(10);
    EXPECT_EQ(h.view.headerHeight(), 24);
    h.view.setDefaultColumnWidth(20);
    EXPECT_EQ(h.view.defaultColumnWidth(), 24);
    EXPECT_EQ(h.view.horizontalHeader()->defaultSectionSize(), 24);
    // The view keeps the large width as given, while the header limits its own section size to
    // 10000.
    h.view.setDefaultColumnWidth(20000);
    EXPECT_EQ(h.view.defaultColumnWidth(), 20000);
    EXPECT_EQ(h.view.horizontalHeader()->defaultSectionSize(), 10000);
    h.view.setColumnWidth(1, 5);
    EXPECT_EQ(h.view.columnWidth(1), 24);

    // The grid and sorting switches also drive the header, so dividers and sort indicator follow
    // the view.
    h.view.setShowGrid(false);
    EXPECT_FALSE(h.view.horizontalHeader()->showDividers());
    h.view.setSortingEnabled(false);
    EXPECT_FALSE(h.view.horizontalHeader()->isSortIndicatorShown());
    h.view.setAlternatingRows(false);
    EXPECT_FALSE(h.view.alternatingRowColors());
}

TEST(RyTableViewTest, PoliciesForceOrSuppressBars)
{
    TableViewHarness h(3, 1);
    EXPECT_FALSE(h.view.verticalScrollBar()->getVisible());
    h.view.setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAlwaysOn);
    EXPECT_TRUE(h.view.verticalScrollBar()->getVisible());
    // The forced bar takes its 14 pixels although three rows would fit: 388 - 14 = 374.
    EXPECT_EQ(h.view.viewport().width, 374);
    TableViewHarness wide(3, 5);
    wide.view.setHorizontalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAlwaysOff);
    EXPECT_FALSE(wide.view.horizontalScrollBar()->getVisible());
}

TEST(RyTableViewTest, HitTests)
{
    TableViewHarness h;
    EXPECT_EQ(h.view.indexAt(50, 6 + 32), h.cell(0, 0));
    // y 37 is the header's last pixel row, so it belongs to no cell; y 38 is the first of row 0.
    EXPECT_FALSE(h.view.indexAt(50, 6 + 31).isValid());
    const int vw = h.view.viewport().width;
    // The right edge is inclusive: with a 388 pixel viewport, x 394 still hits column 2 and x 395
    // does not. On the left, x 6 is the first that counts.
    EXPECT_EQ(h.view.indexAt(vw + 6, 50), h.cell(0, 2));
    EXPECT_FALSE(h.view.indexAt(vw + 7, 50).isValid());
    EXPECT_FALSE(h.view.indexAt(5, 50).isValid());
    EXPECT_EQ(h.view.indexAt(6, 50), h.cell(0, 0));
    EXPECT_FALSE(h.view.indexAt(50, 6 + 32 + 5 * 26).isValid());  // below the last row

    struct Case {
        int contentY;
        bool handle;
    };
    // The handle is the last three pixels of a 26 pixel row: 23, 24 and 25 hit, 22 does not.
    // Content y 51 is the same last pixel, one row further down.
    for (const Case& c : {Case{23, true}, Case{24, true}, Case{25, true}, Case{22, false}, Case{26 + 25, true}}) {
        SCOPED_TRACE(c.contentY);
        EXPECT_EQ(h.view.isOnRowResizeHandle(50, 6 + 32 + c.contentY), c.handle);
    }
    EXPECT_FALSE(h.view.isOnRowResizeHandle(50, 6 + 32 + 5 * 26 - 1 + 1));
}

TEST(RyTableViewTest, VisualRectAndEnsureVisible)
{
    TableViewHarness h(20, 3);
    EXPECT_EQ(tableRectText(h.view.visualRect(h.cell(2, 0))), "6,90 160x26");
    // An index of another model gets an empty rectangle, even though its row and column exist here
    // too.
    GridTestModel other(3, 3);
    EXPECT_EQ(h.view.visualRect(other.index(0, 0)).width, 0);

    h.view.ensureVisible(h.cell(15, 0));
    // Row 15 ends at 32 + 416 = 448 in the content. Taking off the 274 pixel viewport gives 174,
    // the smallest offset that shows the whole row.
    EXPECT_EQ(h.view.verticalScrollBar()->value(), 32 + 16 * 26 - 274);
    const RyRect below = h.view.visualRect(h.cell(15, 0));
    EXPECT_EQ(below.y + below.height, 6 + 274);
    h.view.ensureVisible(h.cell(2, 0));
    // Row 2 now lies above the view, so its top at 2 * 26 = 52 becomes the offset, which puts it
    // right under the header instead of behind it.
    EXPECT_EQ(h.view.verticalScrollBar()->value(), 52);
    EXPECT_EQ(h.view.visualRect(h.cell(2, 0)).y, 6 + 32);
    h.view.ensureVisible(h.cell(3, 0));  // already in view: no scrolling
    EXPECT_EQ(h.view.verticalScrollBar()->value(), 52);

    h.view.ensureVisible(h.cell(0, 2));
    EXPECT_EQ(h.view.horizontalScrollBar()->value(), 480 - 374);
    // The header must take the same offset as the bar, or its sections would no longer stand over
    // their columns.
    EXPECT_EQ(h.view.horizontalHeader()->offset(), 480 - 374);
    h.view.ensureVisible(h.cell(0, 0));
    EXPECT_EQ(h.view.horizontalScrollBar()->value(), 0);
}

TEST(RyTableViewTest, WheelTable)
{
    struct Case {
        const char* name;
        int page;
        int delta;
        bool shift;
        int start;
        // False means that the view did not use the event, as when the bar is already at its end.
        bool accepted;
        int vertical, horizontal;
    };
    // A step is a tenth of the page but at least one row: 300 gives 30, while 100 gives 10 and is
    // raised to 26. The horizontal bar keeps its own page of 374, hence 37.
    const Case cases[] = {
        {"a large page steps by a tenth", 300, -120, false, 0, true, 30, 0},
        {"a small page steps by the row height", 100, -120, false, 0, true, 26, 0},
        {"up at the top is left to the parent", 300, 120, false, 0, false, 0, 0},
        {"up scrolls back", 300, 120, false, 100, true, 70, 0},
        {"a fraction of a notch counts as one", 100, -30, false, 0, true, 26, 0},
        {"shift scrolls the horizontal bar", 300, -120, true, 0, true, 0, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableViewHarness h(40, 3);
        h.view.verticalScrollBar()->setPageStep(c.page);
        h.view.verticalScrollBar()->setValue(c.start);
        EXPECT_EQ(h.wheel(c.delta, c.shift), c.accepted);
        EXPECT_EQ(h.view.verticalScrollBar()->value(), c.vertical);
        EXPECT_EQ(h.view.horizontalScrollBar()->value(), c.horizontal);
    }
    TableViewHarness narrow(40, 3);
    narrow.view.horizontalScrollBar()->setPageStep(100);
    EXPECT_TRUE(narrow.wheel(-120, true));
    // A tenth of 100 is raised to 24 here; the horizontal minimum is not the row height.
    EXPECT_EQ(narrow.view.horizontalScrollBar()->value(), 24);
    EXPECT_FALSE(narrow.wheel(-120, false, 500, 100));  // outside the view
    TableViewHarness small(2, 1);
    EXPECT_FALSE(small.wheel(-120));  // no bar to scroll
}

TEST(RyTableViewTest, HugeRowCountsSaturate)
{
    TableViewHarness h(1, 1);
    h.view.setRowHeight(100000);
    // 30000 rows of 100000 pixels make 3000000000, beyond a 32-bit int, so the height stops at
    // INT_MAX instead of wrapping to a negative value.
    h.model.setShape(30000, 1);
    EXPECT_EQ(h.view.contentHeight(), INT_MAX);
    EXPECT_EQ(h.view.verticalScrollBar()->maximum(), INT_MAX - h.view.viewport().height);
    h.view.verticalScrollBar()->setValue(INT_MAX);
    // Near the maximum the offset divided by 100000 gives row 21474, below 30000. Adding the point
    // to the offset must not overflow, or the index would be invalid.
    const RyModelIndex last = h.view.indexAt(50, 6 + 32 + 1);
    EXPECT_TRUE(last.isValid());
}

// The last column fills the viewport; when the vertical bar arrives the
// fill shrinks with it instead of calling for a horizontal bar.
TEST(RyTableViewTest, StretchedLastColumnNeedsNoHorizontalBar)
{
    TableViewHarness h(5, 1);
    EXPECT_EQ(h.view.columnWidth(0), 388);
    h.model.setShape(30, 1);
    EXPECT_TRUE(h.view.verticalScrollBar()->getVisible());
    EXPECT_FALSE(h.view.horizontalScrollBar()->getVisible());
    EXPECT_EQ(h.view.columnWidth(0), 374);
    // Five rows need only 162 pixels, so the bar goes and its 14 pixels return to the column.
    h.model.setShape(5, 1);
    EXPECT_FALSE(h.view.verticalScrollBar()->getVisible());
    EXPECT_EQ(h.view.columnWidth(0), 388);
}
