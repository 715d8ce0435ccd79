// The list view's state: set-up, the setters, the model binding, the scroll
// range, the row-offset table and hit testing, on widgets sized with resize
// (no window).
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/widgets/RyScrollBar.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/SignalRecorder.h"
#include "../../../support/loop/LoopFixture.h"
#include "ListViewTestModels.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A sized view bound to a model, with members declared in the order they depend on each other:
// destruction runs backwards, so the view goes before the model and the platform goes last. By
// default ten rows of 34 make 340 px against 288 px of content, so the bar is showing.
struct ListFixture {
    explicit ListFixture(int rows = 10, int width = 200, int height = 300) : model(rows)
    {
        view.resize(width, height);
        view.setModel(&model);
    }
    RyScrollBar& bar() { return *view.verticalScrollBar(); }
    FakeGuiPlatform platform;
    CountedRowsModel model;
    OpenListView view;
};

}  // namespace

TEST(RyListViewTest, SetUpDefaults)
{
    FakeGuiPlatform platform;
    RyListView view;
    EXPECT_EQ(view.classHierarchy(), (RyList<RyString>{"RyListView", "RyWidget", "RyObject"}));
    EXPECT_EQ(view.getFocusPolicy(), FocusPolicyEnum::Strong);
    const std::string sheet = view.getStyleSheet().toStdString();
    for (const char* declaration : {"background-color: rgb(255, 255, 255);", "border-color: rgb(220, 224, 232);",
                                    "border-width: 1px;", "border-radius: 12px;"})
        EXPECT_NE(sheet.find(declaration), std::string::npos) << declaration;
    EXPECT_NE(sheet.find("RyListView {"), std::string::npos);
    ASSERT_NE(view.verticalScrollBar(), nullptr);
    EXPECT_FALSE(view.verticalScrollBar()->getVisible());
    EXPECT_EQ(view.verticalScrollBar()->parent(), &view);
    ASSERT_NE(view.itemDelegate(), nullptr);
    EXPECT_EQ(view.itemDelegate()->parent(), &view);
    EXPECT_EQ(view.selectionModel(), nullptr);
    EXPECT_EQ(view.rowHeight(), 34);
    EXPECT_EQ(view.spacing(), 6);
    EXPECT_EQ(view.viewportMargin(), 6);
    EXPECT_TRUE(view.uniformRowHeights());
    EXPECT_EQ(view.verticalScrollBarPolicy(), RyScrollBarPolicy::ScrollBarAsNeeded);
    // Without a model no point hits a row, even one well inside the content area.
    EXPECT_EQ(view.rowAt(20, 20), -1);
}

TEST(RyListViewTest, SetterClampTableRelayoutsOnlyOnChange)
{
    // Each case runs one setter on a new fixture, then compares the value read back and the number
    // of rangeChanged signals. Out-of-range input is clamped, not refused: a row height of 5
    // becomes 18, a spacing of 100 becomes 64, a margin of -3 becomes 0.
    struct Case {
        const char* name;
        std::function<void(RyListView&)> act;
        std::function<int(const RyListView&)> read;
        int expected;
        int relayouts;
    };
    const std::vector<Case> cases = {
        {"row height 5", [](RyListView& v) { v.setRowHeight(5); }, [](const RyListView& v) { return v.rowHeight(); },
         18, 1},
        {"row height equal", [](RyListView& v) { v.setRowHeight(34); },
         [](const RyListView& v) { return v.rowHeight(); }, 34, 0},
        {"spacing 100", [](RyListView& v) { v.setSpacing(100); }, [](const RyListView& v) { return v.spacing(); }, 64,
         1},
        {"spacing equal", [](RyListView& v) { v.setSpacing(6); }, [](const RyListView& v) { return v.spacing(); }, 6,
         0},
        {"margin -3", [](RyListView& v) { v.setViewportMargin(-3); },
         [](const RyListView& v) { return v.viewportMargin(); }, 0, 1},
        {"margin 80", [](RyListView& v) { v.setViewportMargin(80); },
         [](const RyListView& v) { return v.viewportMargin(); }, 64, 1},
        {"uniform equal", [](RyListView& v) { v.setUniformRowHeights(true); },
         [](const RyListView& v) { return int(v.uniformRowHeights()); }, 1, 0},
        {"policy always on", [](RyListView& v) { v.setVerticalScrollBarPolicy(2); },
         [](const RyListView& v) { return int(v.verticalScrollBar()->getVisible()); }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListFixture f;
        SignalRecorder recorder;
        // rangeChanged serves as the sign of a relayout. The recorder is attached after the
        // fixture has been built, so the signals of the first layout are not counted, and a setter
        // given the current value must add none.
        recorder.recordByName<int, int>(&f.bar(), "rangeChanged");
        c.act(f.view);
        EXPECT_EQ(c.read(f.view), c.expected);
        EXPECT_EQ(recorder.count("rangeChanged"), c.relayouts);
    }
}

TEST(RyListViewTest, GeometryTable)
{
    {
        // With no rows the page step still follows the viewport, 300 - 12 = 288, while the range
        // collapses to 0..0 and every corner of the content area misses.
        SCOPED_TRACE("no rows");
        ListFixture f(0);
        EXPECT_EQ(f.bar().minimum(), 0);
        EXPECT_EQ(f.bar().maximum(), 0);
        EXPECT_EQ(f.bar().pageStep(), 288);
        EXPECT_FALSE(f.bar().getVisible());
        for (const auto& [x, y] : std::vector<std::pair<int, int>>{{6, 6}, {100, 150}, {194, 294}})
            EXPECT_EQ(f.view.rowAt(x, y), -1);
        EXPECT_EQ(f.view.contentHeight(), 0);
    }
    {
        // 10 - 12 would be negative, so width and height stop at 0, and the page step stops at 1.
        // The edges of the hit area are inclusive, which leaves exactly one pixel, (6, 6), that
        // still finds row 0.
        SCOPED_TRACE("smaller than twice the margin");
        ListFixture f(5, 10, 10);
        EXPECT_EQ(f.view.viewportHeight(), 0);
        EXPECT_EQ(f.view.availableWidth(), 0);
        EXPECT_EQ(f.bar().pageStep(), 1);
        EXPECT_EQ(f.view.rowAt(6, 6), 0);
        EXPECT_EQ(f.view.rowAt(7, 6), -1);
        EXPECT_EQ(f.view.rowAt(6, 7), -1);
        EXPECT_EQ(f.view.rowAt(5, 6), -1);
    }
    {
        SCOPED_TRACE("edges of the content area");
        ListFixture f(100);
        ASSERT_TRUE(f.bar().getVisible());
        // The right and bottom edges count as inside: x = 6 + 174 = 180 still hits and 181 does
        // not. In the same way y = 6 + 288 gives 288 / 34 = row 8, and one pixel further gives -1.
        const int right = 6 + f.view.availableWidth();
        EXPECT_EQ(f.view.availableWidth(), 200 - 12 - 14);
        EXPECT_EQ(f.view.rowAt(right, 10), 0);
        EXPECT_EQ(f.view.rowAt(right + 1, 10), -1);
        EXPECT_EQ(f.view.rowAt(10, 6 + 288), 288 / 34);
        EXPECT_EQ(f.view.rowAt(10, 6 + 289), -1);
        EXPECT_EQ(f.bar().maximum(), 100 * 34 - 288);
        EXPECT_EQ(f.bar().geometry(), RyRect(6 + 188 - 14, 6, 14, 288));
    }
    {
        SCOPED_TRACE("icon grid");
        ListFixture f(10);
        // Ten cells in two columns make five grid rows, 5 * 72 + 4 * 6 = 384 px, so the bar shows
        // here too. The width left, 174, still gives (174 + 6) / 78 = 2 columns, so the hits below
        // hold with or without the bar.
        f.view.setIconMode();
        // Cells 72 wide with 6 between: (188 + 6) / 78 = 2 columns.
        EXPECT_EQ(f.view.iconColumnCount(188), 2);
        EXPECT_EQ(f.view.rowAt(6 + 71, 10), 0);
        EXPECT_EQ(f.view.rowAt(6 + 72, 10), -1) << "the gap between two cells";
        EXPECT_EQ(f.view.rowAt(6 + 78, 10), 1);
        EXPECT_EQ(f.view.rowAt(10, 6 + 78), 2);
        EXPECT_EQ(f.view.rowAt(10, 6 + 74), -1) << "the gap between two grid rows";
        // The column count never drops below one, even with no width, so it can be used as a
        // divisor. At width 0 the ten cells stack in a single column with nine gaps between them.
        EXPECT_EQ(f.view.iconColumnCount(0), 1);
        EXPECT_EQ(f.view.iconContentHeight(0), 10 * 72 + 9 * 6);
    }
}

TEST(RyListViewTest, VaryingRowsClampTheirHeights)
{
    ListFixture f(3);
    // One height for each rule: 0 falls back to the view's row height of 34, 5 is raised to 18,
    // and 20000 is cut to 10000.
    auto* delegate = new ChosenHeightDelegate({0, 5, 20000});
    f.view.setItemDelegate(delegate);
    EXPECT_EQ(delegate->parent(), &f.view) << "adopted: it had no parent";
    f.view.setUniformRowHeights(false);
    f.view.ensureRowOffsets();
    // The table has one entry more than there are rows. Entry i is where row i starts, and the
    // last is the content height: 0, 0 + 34, 34 + 18, 52 + 10000. The entries are 64-bit, so the
    // sum of many tall rows has room.
    EXPECT_EQ(f.view.rowOffsets(), (std::vector<std::int64_t>{0, 34, 52, 10052}));
    EXPECT_EQ(f.view.contentHeight(), 10052);
    EXPECT_EQ(f.bar().maximum(), 10052 - 288);
    struct Hit {
        int y;
        int row;
    };
    // The hits sit on both sides of each row boundary: a row owns its first pixel but not the
    // first pixel of the next. At 6 + 51 the content y is 51, still row 1, and at 52 row 2 begins.
    for (const Hit& hit : {Hit{6, 0}, Hit{6 + 33, 0}, Hit{6 + 34, 1}, Hit{6 + 51, 1}, Hit{6 + 52, 2}, Hit{294, 2}}) {
        SCOPED_TRACE(hit.y);
        EXPECT_EQ(f.view.rowAt(10, hit.y), hit.row);
    }
    // At the maximum of 9764 the bottom edge, y = 294, maps to 9764 + 288 = 10052. That equals the
    // last offset, so it lies past row 2, although the edge itself belongs to the hit area.
    f.bar().setValue(f.bar().maximum());
    EXPECT_EQ(f.view.rowAt(10, 294), -1) << "the bottom edge is the end of the content";
    EXPECT_EQ(f.view.rowAt(10, 293), 2);
    // Lazy: asked once per row per rebuild.
    const int asked = delegate->asked;
    f.view.rowAt(10, 100);
    EXPECT_EQ(delegate->asked, asked);
    // A reset must drop the table even though the row count stays 3, because the new rows may have
    // other heights. The delegate is therefore asked again by the time the hit test answers.
    f.model.resetTo(3);
    f.view.rowAt(10, 100);
    EXPECT_GT(delegate->asked, asked);
}

TEST(RyListViewTest, DeletedDelegateFallsBackToADefaultOne)
{
    ListFixture f(3);
    // The test owns this delegate so that it can delete it while the view still uses it. Giving it
    // a parent first shows that the view adopts only delegates that have none.
    auto owned = std::make_unique<ChosenHeightDelegate>(std::vector<int>{40});
    RyObject keeper;
    owned->setParent(&keeper);
    f.view.setItemDelegate(owned.get());
    EXPECT_EQ(owned->parent(), &keeper) << "a delegate with a parent keeps it";
    owned->setParent(nullptr);
    owned.reset();
    // The view must not hand out the deleted pointer. Its getter answers with a default delegate
    // instead of null, so callers need no check.
    RyStyledItemDelegate* fallback = f.view.itemDelegate();
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->className(), RyString("RyStyledItemDelegate"));
    f.view.setUniformRowHeights(false);
    // Once uniform heights are off the rows follow the delegate's 28 px and not the view's own 34,
    // which gives 84 px of content.
    EXPECT_EQ(f.view.contentHeight(), 3 * 28) << "the default delegate's 28-px rows";
}

TEST(RyListViewTest, SameModelKeepsSelectionAndIndexWidgets)
{
    ListFixture f(5);
    RyItemSelectionModel* selection = f.view.selectionModel();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->parent(), &f.view);
    selection->setCurrentIndex(f.model.index(2, 0), true, true);
    auto* cell = new RyWidget;
    f.view.setIndexWidget(f.model.index(1, 0), cell);
    // Setting the model that is already set must change nothing. Treating it as a new one would
    // clear the selection and drop the index widgets, which the three checks below would notice.
    f.view.setModel(&f.model);
    EXPECT_EQ(f.view.selectionModel(), selection);
    EXPECT_TRUE(selection->isSelected(f.model.index(2, 0)));
    EXPECT_EQ(f.view.indexWidget(f.model.index(1, 0)), cell);
}

TEST(RyListViewTest, AnotherModelClearsSelectionInOrderAndForgetsTheOldModel)
{
    // The old index widget is deleted later on its own thread's loop: made on
    // a thread without one it would belong to the fallback thread, whose
    // deletion could run while this thread still destroys the view.
    ry::test::runInLoop([] {
        auto f = std::make_unique<ListFixture>(5);
        RyItemSelectionModel* selection = f->view.selectionModel();
        selection->setCurrentIndex(f->model.index(2, 0), true, true);
        f->view.setIndexWidget(f->model.index(1, 0), new RyWidget);
        // Attached after the selection has been made, so the names recorded come from the model
        // change alone. The order matters to listeners: the current index goes first, then the
        // selection, and modelChanged comes last, when nothing refers to the old rows.
        SignalRecorder recorder;
        recorder.recordByName<RyModelIndex, RyModelIndex>(selection, "currentChanged");
        recorder.recordByName(selection, "selectionChanged");
        recorder.recordByName(selection, "modelChanged");
        // Declared after the fixture, so it is destroyed before the view at the end of the block.
        // The view has to cope with losing its model once more there.
        CountedRowsModel other(7);
        f->view.setModel(&other);
        EXPECT_EQ(recorder.names(), (std::vector<RyString>{"currentChanged", "selectionChanged", "modelChanged"}));
        EXPECT_TRUE(selection->selectedIndexes().isEmpty());
        EXPECT_EQ(f->view.indexWidgetCount(), 0);
        // The switch has to cut every connection from the old model to the view. One left behind
        // would let a reset of the old model lay out a view that now shows other rows.
        EXPECT_EQ(f->model.connectionCountTo(&f->view), 0u);
        EXPECT_GT(other.connectionCountTo(&f->view), 0u);
        EXPECT_EQ(f->view.rowCount(), 7);
        // The old model resets without reaching the view.
        SignalRecorder bar;
        bar.recordByName<int, int>(f->view.verticalScrollBar(), "rangeChanged");
        f->model.resetTo(50);
        EXPECT_EQ(bar.count("rangeChanged"), 0);
        // A deleted view is not reached either (ASan).
        auto* dying = new OpenListView;
        dying->resize(100, 100);
        dying->setModel(&other);
        delete dying;
        other.resetTo(4);
        EXPECT_EQ(f->view.rowCount(), 4);
    });
}

TEST(RyListViewTest, ModelDeletedBeforeTheViewReadsAsNone)
{
    FakeGuiPlatform platform;
    RyListView view;
    view.resize(200, 300);
    auto model = std::make_unique<CountedRowsModel>(4);
    view.setModel(model.get());
    EXPECT_EQ(view.rowAt(10, 10), 0);
    // The view does not own its model, so it has to notice the deletion by itself: the getter
    // reads null, and hit testing and the row count behave as if no model had been set.
    model.reset();
    EXPECT_EQ(view.model(), nullptr);
    EXPECT_EQ(view.rowAt(10, 10), -1);
    EXPECT_EQ(view.rowCount(), 0);
}

TEST(RyListViewTest, BillionRowsKeepTheRangeInBounds)
{
    // At 34 px a row, 2^30 rows would need 36,507,222,016 px, far beyond a 32-bit int. The content
    // height is therefore capped at 2^30, and the bar's maximum is that cap less the 288 px page.
    ListFixture f(RyListView::kMaxRows);
    EXPECT_EQ(f.view.rowCount(), 1 << 30);
    EXPECT_EQ(f.view.contentHeight(), 1 << 30);
    EXPECT_EQ(f.bar().maximum(), (1 << 30) - 288);
    EXPECT_GE(f.bar().maximum(), 0);
    f.bar().setValue(f.bar().maximum());
    // The bottom edge maps to the maximum plus 288, which is 2^30 again, and 2^30 / 34 is row
    // 31580641.
    EXPECT_EQ(f.view.rowAt(10, 294), (1 << 30) / 34);
    f.view.ensureVisible(0);
    EXPECT_EQ(f.bar().value(), 0);
    f.view.ensureVisible((1 << 30) - 1);
    EXPECT_EQ(f.bar().value(), f.bar().maximum()) << "clamped into the range, never wrapped";
}

TEST(RyListViewTest, EnsureVisibleMovesOnlyAsNeeded)
{
    ListFixture f(100);
    SignalRecorder recorder;
    recorder.recordByName<int>(&f.bar(), "valueChanged");
    // Row 3 spans 102..136, inside the visible 0..288, so the bar must not move and no signal is
    // sent.
    f.view.ensureVisible(3);
    EXPECT_EQ(recorder.count("valueChanged"), 0) << "already fully visible";
    f.view.ensureVisible(20);
    // A row below the view is brought up only until its bottom edge touches the bottom: row 20
    // ends at 714, and 714 - 288 = 426. A row above is aligned at the top instead, which for row 2
    // is 68.
    EXPECT_EQ(f.bar().value(), 21 * 34 - 288);
    f.view.ensureVisible(2);
    EXPECT_EQ(f.bar().value(), 2 * 34);
    // Rows outside 0..99 are ignored and not clamped to the nearest row, so the value stays where
    // row 2 put it.
    f.view.ensureVisible(-1);
    f.view.ensureVisible(100);
    EXPECT_EQ(f.bar().value(), 2 * 34);
}
