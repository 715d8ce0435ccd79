// The table view's input: presses and their selection rules, double
// clicks, keys, row-height drags, tool tips, and the press that commits an
// editor whose write re-filters the proxy under it.
#include "core/gui/itemviews/RyTableView.h"

#include "core/gui/itemviews/RySortFilterProxyModel.h"

#include "../../../support/gui/FlatNullPointerModel.h"
#include "../../../support/gui/SignalRecorder.h"
#include "../../../support/gui/TableViewHarness.h"
#include "../../../support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <any>
#include <vector>

namespace {

// One x inside each column: columns are 160 wide and start at 6, so they begin at 6, 166 and 326.
constexpr int kInputColumnX[] = {50, 200, 350};

// Adds a recorder for the view's four click signals to the harness. One recorder holds them all,
// so a test can check their order as well as their number. As a member of the derived type it is
// destroyed before the view it listens to.
struct InputTable : TableViewHarness {
    explicit InputTable(int rows = 8) : TableViewHarness(rows, 3)
    {
        recorder.record(&view, "clicked", &RyTableView::clicked);
        recorder.record(&view, "contextMenuRequested", &RyTableView::contextMenuRequested);
        recorder.record(&view, "doubleClicked", &RyTableView::doubleClicked);
        recorder.record(&view, "activated", &RyTableView::activated);
    }
    // Presses a cell by row and column instead of by pixel, and passes on whether the view took
    // the press.
    bool click(int row, int column, RyMouseButton button = RyMouseButton::Left, bool ctrl = false, bool shift = false)
    {
        return press(kInputColumnX[column], rowY(row), button, ctrl, shift);
    }
    SignalRecorder recorder;
};

}  // namespace

// Each block builds its own table, so no selection, anchor or recorded signal leaks from one case
// into the next.
TEST(RyTableViewInputTest, PressTable)
{
    {
        SCOPED_TRACE("a plain click selects the row and makes the cell current");
        InputTable t;
        EXPECT_TRUE(t.click(2, 1));
        EXPECT_EQ(t.selectedRows(), (std::vector<int>{2}));
        EXPECT_EQ(t.current(), t.cell(2, 1));
        // The anchor is kept in column 0 of the pressed row, while the current index keeps the
        // column that was clicked.
        EXPECT_EQ(t.view.selectionModel()->anchorIndex(), t.cell(2, 0));
        // Stops the case when no signal was recorded, since the next line reads its first
        // argument.
        ASSERT_EQ(t.recorder.count("clicked"), 1);
        EXPECT_EQ(std::any_cast<RyModelIndex>(t.recorder.argsOf("clicked")[0]), t.cell(2, 1));
    }
    {
        SCOPED_TRACE("the header band outside the header's sections is taken and ignored");
        InputTable t;
        // With one column of 160 and no stretching, the only section ends at 166. The press at x
        // 300 is therefore in the header band but on no section, and must not sort.
        t.model.setShape(8, 1);
        t.view.horizontalHeader()->setStretchLastSection(false);
        EXPECT_TRUE(t.press(300, 20));
        EXPECT_TRUE(t.selectedRows().empty());
        EXPECT_FALSE(t.current().isValid());
        EXPECT_EQ(t.view.sortColumn(), -1);
    }
    {
        SCOPED_TRACE("Ctrl on a selected row removes it and makes the cell current");
        InputTable t;
        t.view.selectionModel()->setSelectedIndexes({t.cell(1, 0), t.cell(3, 0)});
        EXPECT_TRUE(t.click(3, 2, RyMouseButton::Left, true));
        EXPECT_EQ(t.selectedRows(), (std::vector<int>{1}));
        // The row leaves the selection but still becomes current and takes the anchor, so being
        // current does not imply being selected.
        EXPECT_EQ(t.current(), t.cell(3, 2));
        EXPECT_EQ(t.view.selectionModel()->anchorIndex(), t.cell(3, 0));
    }
    {
        SCOPED_TRACE("Shift without an anchor extends from the current row and stores it");
        InputTable t;
        // Makes a cell current without selecting its row or setting an anchor, the state in which
        // Shift has to fall back on the current row.
        t.view.selectionModel()->setCurrentIndex(t.cell(1, 2), false, false);
        EXPECT_TRUE(t.click(4, 1, RyMouseButton::Left, false, true));
        EXPECT_EQ(t.selectedRows(), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_EQ(t.view.selectionModel()->anchorIndex(), t.cell(1, 0));
        EXPECT_EQ(t.current(), t.cell(4, 1));
        // Extends again from anchor row 1, this time only to row 2. Rows 3 and 4 drop out, because
        // a Shift press replaces the range and does not add to it.
        EXPECT_TRUE(t.click(2, 0, RyMouseButton::Left, false, true));  // the anchor stays
        EXPECT_EQ(t.selectedRows(), (std::vector<int>{1, 2}));
    }
    {
        SCOPED_TRACE("a right click inside a multi-row selection keeps it");
        InputTable t;
        t.view.selectionModel()->setSelectedIndexes({t.cell(1, 0), t.cell(2, 0)});
        EXPECT_TRUE(t.click(2, 1, RyMouseButton::Right));
        EXPECT_EQ(t.selectedRows(), (std::vector<int>{1, 2}));
        EXPECT_EQ(t.current(), t.cell(2, 1));
        ASSERT_EQ(t.recorder.count("contextMenuRequested"), 1);
        // The second signal argument is the x of the press, here column 1's 200.
        EXPECT_EQ(std::any_cast<int>(t.recorder.argsOf("contextMenuRequested")[1]), 200);
        // Row 5 is outside the selection, so this right click replaces it. Neither right click may
        // count as "clicked".
        EXPECT_TRUE(t.click(5, 0, RyMouseButton::Right));
        EXPECT_EQ(t.selectedRows(), (std::vector<int>{5}));
        EXPECT_EQ(t.recorder.count("clicked"), 0);
    }
    {
        SCOPED_TRACE("below the last row nothing is selected");
        InputTable t(3);
        // Three rows end at 6 + 32 + 78 = 116, so y 126 is below them. The press is not accepted
        // and can go to someone else.
        EXPECT_FALSE(t.press(50, 6 + 32 + 3 * 26 + 10));
        EXPECT_TRUE(t.selectedRows().empty());
        EXPECT_FALSE(t.press(50, t.rowY(1), RyMouseButton::Middle));
    }
}

// Two presses that miss every cell have different effects on an open editor: the empty area below
// the rows leaves it alone, the frame commits and closes it.
TEST(RyTableViewInputTest, PressesAroundAnOpenEditor)
{
    ry::test::runInLoop([] {
        InputTable t(3);
        auto* delegate = new CountingEditorDelegate();
        t.view.setItemDelegate(delegate);
        t.model.setEditableColumn(1);
        ASSERT_TRUE(t.view.edit(t.cell(0, 1)));
        RyWidget* editor = t.view.editor();
        ASSERT_NE(editor, nullptr);

        EXPECT_FALSE(t.press(50, 6 + 32 + 3 * 26 + 10));  // below the rows
        EXPECT_EQ(t.view.editor(), editor) << "the editor stays open";
        EXPECT_EQ(delegate->modelData, 0);

        // An x of 2 lies in the 6 pixel frame. The press is not accepted, yet it still writes the
        // editor's value once and closes it.
        EXPECT_FALSE(t.press(2, 100));  // the frame
        EXPECT_EQ(t.view.editor(), nullptr);
        EXPECT_EQ(delegate->modelData, 1);
        // The old pointer can still be read because no loop turn has passed since the close.
        EXPECT_FALSE(editor->getVisible()) << "hidden at once, deleted after the loop turn";
    });
}

TEST(RyTableViewInputTest, DoubleClickOpensAnEditableCell)
{
    ry::test::runInLoop([] {
        InputTable t(3);
        auto* delegate = new CountingEditorDelegate();
        t.view.setItemDelegate(delegate);
        t.model.setEditableColumn(1);
        // Column 0 is not editable: the double click is accepted and announced, but no editor is
        // created.
        EXPECT_TRUE(t.mouse(Event::MouseButtonDblClick, 50, t.rowY(1)));
        EXPECT_EQ(delegate->creates, 0);
        EXPECT_TRUE(t.mouse(Event::MouseButtonDblClick, 200, t.rowY(2)));
        EXPECT_EQ(delegate->creates, 1);
        EXPECT_EQ(t.view.editingIndex(), t.cell(2, 1));
        // Both double clicks emit the same pair in the same order, whether or not an editor opens.
        // A double click adds no "clicked".
        EXPECT_EQ(t.recorder.names(), (std::vector<RyString>{"doubleClicked", "activated", "doubleClicked", "activated"}));
        EXPECT_FALSE(t.mouse(Event::MouseButtonDblClick, 50, 250));
    });
}

// The steps build on each other: each key starts from the current cell and anchor that the one
// before it left, so their order cannot be changed freely.
TEST(RyTableViewInputTest, KeyTable)
{
    InputTable t;
    // The view handles keys only while it has focus, as the last check shows by clearing it.
    t.view.setFocus(true);
    ASSERT_TRUE(t.view.hasFocus());
    t.click(2, 1);
    EXPECT_FALSE(t.key(13)) << "Enter on a cell that is not editable";
    // A plain Down selects the new row alone and moves the anchor there, so the Shift+End that
    // follows spans rows 3 to 7.
    EXPECT_TRUE(t.key(40));
    EXPECT_EQ(t.current(), t.cell(3, 1));
    EXPECT_EQ(t.selectedRows(), (std::vector<int>{3}));
    EXPECT_TRUE(t.key(35, false, true));  // Shift+End
    EXPECT_EQ(t.current(), t.cell(7, 1));
    EXPECT_EQ(t.selectedRows(), (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_TRUE(t.key(38, true));  // Ctrl+Up moves the current cell only
    EXPECT_EQ(t.current(), t.cell(6, 1));
    EXPECT_EQ(t.selectedRows(), (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_TRUE(t.key(36));  // Home
    // At the edge the key is still accepted and the row stays selected, so it does not fall
    // through to another handler.
    EXPECT_TRUE(t.key(38));  // Up on row 0 re-selects row 0
    EXPECT_EQ(t.current(), t.cell(0, 1));
    EXPECT_EQ(t.selectedRows(), (std::vector<int>{0}));
    EXPECT_TRUE(t.key(37));
    EXPECT_TRUE(t.key(37));  // Left on column 0 stays
    EXPECT_EQ(t.current(), t.cell(0, 0));
    EXPECT_TRUE(t.key(65, true));  // Ctrl+A
    EXPECT_EQ(t.selectedRows(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(t.key(66, true)) << "Ctrl with another key is left alone";
    t.view.clearFocus();
    EXPECT_FALSE(t.key(40));
}

TEST(RyTableViewInputTest, RowHeightDragAndToolTips)
{
    InputTable t;
    // Row 0 covers y 38 to 63, so y 62 is just above its bottom edge, within the strip that grabs
    // the row height.
    const int handleY = 6 + 32 + 24;
    ASSERT_TRUE(t.view.isOnRowResizeHandle(50, handleY));
    t.mouse(Event::MouseMove, 50, handleY);
    EXPECT_EQ(t.view.getCursor(), CursorType::SizeNS);
    EXPECT_TRUE(t.press(50, handleY));
    EXPECT_TRUE(t.view.isRowResizing());
    // 26 - 100 would be negative, so the height stops at its minimum of 18.
    EXPECT_TRUE(t.mouse(Event::MouseMove, 50, handleY - 100));
    EXPECT_EQ(t.view.rowHeight(), 18);
    // The height is worked out from the press point and the height at that time: 26 + 4 = 30. It
    // is not built on the clamped 18, so overshooting does not shift the rest of the drag.
    EXPECT_TRUE(t.mouse(Event::MouseMove, 50, handleY + 4));
    EXPECT_EQ(t.view.rowHeight(), 30);
    EXPECT_TRUE(t.mouse(Event::MouseButtonRelease, 50, handleY + 4));
    EXPECT_FALSE(t.view.isRowResizing());
    EXPECT_TRUE(t.selectedRows().empty()) << "a row-height drag selects nothing";

    // Five pixels into row 0, away from the resize strip, so the cursor goes back to the arrow and
    // the cell's own tip is shown.
    t.mouse(Event::MouseMove, 50, 6 + 32 + 5);
    EXPECT_EQ(t.view.getToolTips().toStdString(), "tip 0,0");
    EXPECT_EQ(t.view.getCursor(), CursorType::Arrow);
    t.mouse(Event::MouseMove, 200, 6 + 32 + 5);
    EXPECT_EQ(t.view.getToolTips().toStdString(), "tip 0,1");
    // Leaving the cells must clear the tip, or the last cell's text would stay over the header.
    t.mouse(Event::MouseMove, 200, 20);  // over the header
    EXPECT_EQ(t.view.getToolTips().toStdString(), "");
}

TEST(RyTableViewInputTest, DragBelowTheThresholdIsNoDrag)
{
    InputTable t;
    SignalRecorder drags;
    drags.record(&t.view, "dragStarted", &RyTableView::dragStarted);
    drags.record(&t.view, "dragDropped", &RyTableView::dragDropped);
    t.view.setDragEnabled(true);
    t.click(1, 0);
    // Three pixels across and two down are too little to start a drag, so the move is not accepted
    // and nothing is recorded, even after the release.
    EXPECT_FALSE(t.mouse(Event::MouseMove, kInputColumnX[0] + 3, t.rowY(1) + 2));
    EXPECT_FALSE(t.mouse(Event::MouseButtonRelease, kInputColumnX[0] + 3, t.rowY(1) + 2));
    EXPECT_TRUE(drags.entries().empty());
    t.click(1, 0);
    // From row 1 to row 3 is 52 pixels, well past the threshold. The move starts the drag and the
    // release ends it.
    EXPECT_TRUE(t.mouse(Event::MouseMove, kInputColumnX[0], t.rowY(3)));
    EXPECT_TRUE(t.mouse(Event::MouseButtonRelease, kInputColumnX[0], t.rowY(3)));
    EXPECT_EQ(drags.count("dragStarted"), 1);
    // Only dragging was enabled, so releasing over another row reports no drop.
    EXPECT_EQ(drags.count("dragDropped"), 0) << "drops are off";
}

// The press computes its cell, then commits the open editor; the write
// re-filters the proxy, which resets. The cell is found again from the point
// instead of keeping an index of the old mapping.
TEST(RyTableViewInputTest, PressAfterACommitThatResetsTheProxy)
{
    ry::test::runInLoop([] {
        FakeGuiPlatform platform;
        FlatNullPointerModel rules({{"a", "10.1"}, {"b", "10.2"}, {"c", "10.3"}, {"d", "10.4"}}, 2, 1);
        RySortFilterProxyModel proxy;
        proxy.setSourceModel(&rules);
        proxy.setFilterKeyColumn(1);
        proxy.setFilterText("10.");
        RyTableView view;
        view.resize(400, 300);
        view.setModel(&proxy);
        auto* delegate = new CountingEditorDelegate(false);
        delegate->writeValue = "zz";  // no longer matches: row "a" leaves the proxy
        view.setItemDelegate(delegate);
        ASSERT_TRUE(view.edit(proxy.index(0, 1)));

        // The y is 38 + 52 + 13 = 103, the middle of the third row. Before the commit that row
        // shows "c"; once "a" has been filtered out, the same point shows "d".
        MouseEvent press(Event::MouseButtonPress, 50, 6 + 32 + 2 * 26 + 13, RyMouseButton::Left, false, false, false);
        press.ignore();
        view.event(&press);
        EXPECT_TRUE(press.isAccepted());
        // The delegate's value reached the source model, so the commit did happen within the
        // press.
        EXPECT_EQ(rules.text(0, 1).toStdString(), "zz");
        ASSERT_EQ(proxy.rowCount(), 3);
        EXPECT_EQ(view.editor(), nullptr);
        const RyModelIndex current = view.selectionModel()->currentIndex();
        // Row 2 of the three that remain (b, c, d). An index kept from before the reset would have
        // belonged to "c".
        EXPECT_EQ(current, proxy.index(2, 0)) << "an index of the new mapping";
        EXPECT_EQ(proxy.data(current).toString().toStdString(), "d");
    });
}
