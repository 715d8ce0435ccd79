// Index widgets: where each lands (or hides) for its cell, the "FillCell"
// switch, cells too small for the insets, and a model reset started from the
// widget's own click handler.
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/object/RyPointer.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/RecordingPainter.h"
#include "../../../support/loop/LoopFixture.h"
#include "../../../support/net/SocketTestLoop.h"
#include "ListViewTestModels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A widget answering a chosen size hint and counting its paints.
class HintedCell : public RyWidget {
public:
    // The hint is fixed at construction, so a placement depends on the cell and on numbers the
    // test chose.
    HintedCell(int w, int h) : hint_{w, h} {}
    RySize sizeHint() const override { return hint_; }
    int paints = 0;
    std::function<void()> onPress;

protected:
    void paintEvent(PaintEvent* event) override
    {
        ++paints;
        RyWidget::paintEvent(event);
    }
    void mousePressEvent(MouseEvent* event) override
    {
        // Accepted before the callback runs, so the press counts as taken whatever the callback
        // does to the view or model.
        event->accept();
        if (onPress)
            onPress();
    }

private:
    RySize hint_;
};

// Members are destroyed in reverse order: the view goes before the model it shows, and both before
// the platform. Keep that order when adding members.
struct IndexWidgetFixture {
    // A 300-px-wide viewport: margin 6 on each side, the bar kept off.
    IndexWidgetFixture(int rows = 10, int rowHeight = 34) : model(rows, 2)
    {
        view.resize(312, 312);
        view.setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAlwaysOff);
        view.setRowHeight(rowHeight);
        view.setModel(&model);
    }
    // The view becomes the parent of the new cell, so callers keep the returned pointer for checks
    // and must not delete it.
    HintedCell* place(int row, int column, int w, int h)
    {
        auto* cell = new HintedCell(w, h);
        view.setIndexWidget(model.index(row, column), cell);
        return cell;
    }
    FakeGuiPlatform platform;
    CountedRowsModel model;
    OpenListView view;
};

// Folds visibility and geometry into one string, so a table row can expect either "hidden" or "x,y
// WxH" and a failure prints the whole placement.
std::string placeOf(const RyWidget* w)
{
    if (!w->getVisible())
        return "hidden";
    const RyRect g = w->geometry();
    return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
           std::to_string(g.height);
}

}  // namespace

TEST(RyListViewIndexWidgetTest, GeometryTable)
{
    struct Case {
        const char* name;
        int rowHeight;
        int row, column;
        int hintW, hintH;
        std::function<void(RyWidget&)> prepare;
        const char* expected;
    };
    // Row tops are 6 + rowHeight * row. Cells are inset by 8 px left and right and 4 px above and
    // below, and a smaller widget is centred vertically. Row 1 at 60 px starts at 66: a 28-px hint
    // lands at 66 + (60 - 28) / 2 = 82, while a 400x80 hint is cut to 300 - 16 = 284 by 60 - 8 =
    // 52 at y 70. FillCell drops the insets, but only for a bool true; the int 1 is ignored. Row 9
    // at 34 px starts at 312, past the viewport's end at 306.
    const std::vector<Case> cases = {
        {"column 1", 34, 0, 1, 50, 20, nullptr, "hidden"},
        {"60-px row, small hint", 60, 1, 0, 200, 28, nullptr, "14,82 200x28"},
        {"60-px row, large hint", 60, 1, 0, 400, 80, nullptr, "14,70 284x52"},
        {"FillCell true", 34, 2, 0, 50, 20, [](RyWidget& w) { w.dynamicProperties()["FillCell"] = RyAny(true); },
         "6,74 300x34"},
        {"FillCell an int", 34, 2, 0, 50, 20, [](RyWidget& w) { w.dynamicProperties()["FillCell"] = RyAny(1); },
         "14,81 50x20"},
        {"FillCell false", 34, 2, 0, 50, 20, [](RyWidget& w) { w.dynamicProperties()["FillCell"] = RyAny(false); },
         "14,81 50x20"},
        {"hint below 1 keeps the size", 34, 0, 0, 0, 0, nullptr, "14,10 100x26"},
        {"below the viewport", 34, 9, 0, 50, 20, nullptr, "hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexWidgetFixture f(10, c.rowHeight);
        auto* cell = new HintedCell(c.hintW, c.hintH);
        // Properties are set before the widget is handed over, so its first placement already sees
        // them.
        if (c.prepare)
            c.prepare(*cell);
        f.view.setIndexWidget(f.model.index(c.row, c.column), cell);
        EXPECT_EQ(placeOf(cell), c.expected);
        EXPECT_EQ(cell->parent(), &f.view);
    }
}

TEST(RyListViewIndexWidgetTest, AnotherModelsIndexHides)
{
    IndexWidgetFixture f;
    CountedRowsModel other(5);
    auto* cell = new HintedCell(50, 20);
    // Row 0, column 0 would be a visible cell in the view's own model, so only the index's model
    // can cause the hiding.
    f.view.setIndexWidget(other.index(0, 0), cell);
    EXPECT_EQ(placeOf(cell), "hidden");
}

TEST(RyListViewIndexWidgetTest, CellsNarrowerThanTheInsetsGiveEmptySizes)
{
    FakeGuiPlatform platform;
    CountedRowsModel model(3);
    OpenListView view;
    view.setIconMode();
    view.setModel(&model);
    // Icon cells are at least 8 square: narrower than the 16 px of insets.
    view.resize(400, 400);
    auto* cell = new HintedCell(50, 50);
    view.setIndexWidget(model.index(0, 0), cell);
    // Vertically centred in the 72-px cell: 6 + (72 - 50) / 2 = 17.
    EXPECT_EQ(placeOf(cell), "14,17 50x50") << "a 72-px cell";

    IndexWidgetFixture f(4, 18);
    f.view.resize(22, 312);  // a 10-px-wide viewport
    auto* narrow = f.place(0, 0, 50, 50);
    // The width would be 10 - 16 = -6 and is held at 0 instead of going negative. The height is 18
    // - 8 = 10, starting at 6 + 4 = 10.
    EXPECT_EQ(placeOf(narrow), "14,10 0x10");
}

TEST(RyListViewIndexWidgetTest, HalfScrolledRowHidesThenShows)
{
    IndexWidgetFixture f(40);
    // The fixture keeps the bar off; this test needs it back because it scrolls through the bar.
    f.view.setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAsNeeded);
    auto* cell = f.place(0, 0, 50, 20);
    ASSERT_NE(placeOf(cell), "hidden");
    // Half of a 34-px row, so row 0 is cut by the viewport's top edge. A partly visible row hides
    // its widget rather than clipping it.
    f.view.verticalScrollBar()->setValue(17);
    EXPECT_EQ(placeOf(cell), "hidden");
    f.view.verticalScrollBar()->setValue(0);
    EXPECT_EQ(placeOf(cell), "14,13 50x20");
}

TEST(RyListViewIndexWidgetTest, OnePaintPerScrollStep)
{
    IndexWidgetFixture f(40);
    f.view.setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAsNeeded);
    // Row 5 starts at 176 and moves up by at most 20 px, so it stays fully in view for all three
    // steps.
    auto* cell = f.place(5, 0, 50, 20);
    RecordingPainter painter;
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        f.view.verticalScrollBar()->setValue(step * 10);
        // Read after the scroll, so the difference counts just the paint event sent below.
        const int before = cell->paints;
        PaintEvent event(&painter, f.view.rect());
        (void)RyObject::sendEvent(&f.view, &event);
        EXPECT_EQ(cell->paints, before + 1);
    }
}

TEST(RyListViewIndexWidgetTest, ResetFromTheWidgetsOwnClickIsSafe)
{
    ry::test::runInLoop([] {
        IndexWidgetFixture f;
        auto* cell = f.place(1, 0, 50, 20);
        RyPointer<RyWidget> watch(cell);
        bool pressed = false;
        cell->onPress = [&] {
            pressed = true;
            // The reset drops the index widget while its own press handler is still on the stack,
            // so the deletion has to wait for a later loop turn.
            f.model.resetTo(6);
            // Still alive under its own handler.
            EXPECT_FALSE(watch.isNull());
        };
        const RyRect g = cell->geometry();
        // The press goes to the view in view coordinates, 2 px inside the cell, so it also
        // exercises the forwarding to the child.
        MouseEvent press(Event::MouseButtonPress, g.x + 2, g.y + 2, RyMouseButton::Left, false, false, false);
        (void)RyObject::sendEvent(&f.view, &press);
        EXPECT_TRUE(pressed);
        EXPECT_TRUE(press.isAccepted()) << "the child took the press";
        // The view forgets the widget at once, although the object itself lives until the loop
        // runs again.
        EXPECT_EQ(f.view.indexWidgetCount(), 0);
        ry::test::loopUntil([&] { return watch.isNull(); }, "the index widget's deferred deletion");
    });
}
