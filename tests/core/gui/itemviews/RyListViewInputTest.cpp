// List view input through synthetic events: the selection rules of presses
// and keys with their signals, the wheel, the drag state machine with the
// feedback overlay, and slots that delete the view.
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/gui/tooltip/RyTextWidthSeam.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/SignalRecorder.h"
#include "ListViewTestModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// A point 10 px below the row's top edge, for the 6-px margin and 34-px rows: row 2 gives 6 + 68 +
// 10 = 84.
int rowY(int row)
{
    return 6 + 34 * row + 10;
}

// Drives one heap-allocated view with synthetic events and records the signals of the view and its
// selection model. The view is held through a RyPointer because some tests delete it from a slot,
// while the recorder is a fixture member and can still be read afterwards.
struct InputFixture {
    explicit InputFixture(int rows = 10, int height = 300) : model(rows)
    {
        view = new OpenListView;
        view->resize(200, height);
        view->setModel(&model);
        // Keys are acted on only with focus, so it is given here and a test that wants none takes
        // it away.
        view->setFocusState(true);
        selection = view->selectionModel();
        // Recording starts after the model is set, so setup signals stay out of the records. All
        // signals go to one recorder, which makes the order between view and selection model
        // checkable.
        recorder.recordByName<RyModelIndex, RyModelIndex>(selection, "currentChanged");
        recorder.recordByName(selection, "selectionChanged");
        recorder.recordByName<RyModelIndex>(view, "clicked");
        recorder.recordByName<RyModelIndex>(view, "activated");
        recorder.recordByName<RyModelIndex>(view, "doubleClicked");
        recorder.recordByName<RyModelIndex, int, int>(view, "contextMenuRequested");
        recorder.recordByName<RyModelIndex>(view, "dragStarted");
        recorder.recordByName<RyModelIndex, int, int>(view, "dragMoved");
        recorder.recordByName<RyModelIndex, RyModelIndex>(view, "dragDropped");
    }
    // If a slot already deleted the view, the pointer is null and the delete does nothing.
    // Otherwise the view goes before the model, which is destroyed with the members after this
    // body.
    ~InputFixture() { delete view.data(); }

    bool mouse(std::int32_t type, int x, int y, RyMouseButton button = RyMouseButton::Left, bool ctrl = false,
               bool shift = false)
    {
        MouseEvent event(type, x, y, button, ctrl, shift, false);
        (void)RyObject::sendEvent(view.data(), &event);
        // The accepted flag tells whether the view used the event or left it to others, which many
        // tests check besides the effect.
        return event.isAccepted();
    }
    // Presses at x 20, well inside the row and away from the scroll bar on the right.
    bool press(int row, RyMouseButton button = RyMouseButton::Left, bool ctrl = false, bool shift = false)
    {
        return mouse(Event::MouseButtonPress, 20, rowY(row), button, ctrl, shift);
    }
    bool key(std::int32_t code, bool ctrl = false, bool shift = false)
    {
        KeyEvent event(code, ctrl, shift, false, 0, false, Event::KeyPress);
        (void)RyObject::sendEvent(view.data(), &event);
        return event.isAccepted();
    }
    bool wheel(int delta, bool shift = false)
    {
        WheelEvent event(20, 20, delta, false, shift, false);
        (void)RyObject::sendEvent(view.data(), &event);
        return event.isAccepted();
    }
    // Gives the selected rows as text such as "2,4". They are sorted first, so the checks do not
    // depend on the order in which the selection model lists them.
    std::string selected() const
    {
        std::vector<int> rows;
        for (const RyModelIndex& index : selection->selectedIndexes())
            rows.push_back(index.row());
        std::sort(rows.begin(), rows.end());
        std::string out;
        for (int row : rows)
            out += (out.empty() ? "" : ",") + std::to_string(row);
        return out;
    }
    // With no current index the row is expected to be -1, so a test can tell "none" from row 0.
    int current() const { return selection->currentIndex().row(); }
    int anchor() const { return selection->anchorIndex().row(); }
    int value() const { return view->verticalScrollBar()->value(); }

    FakeGuiPlatform platform;
    CountedRowsModel model;
    RyPointer<OpenListView> view;
    RyItemSelectionModel* selection = nullptr;
    SignalRecorder recorder;
};

std::vector<RyString> named(std::initializer_list<const char*> names)
{
    return std::vector<RyString>(names.begin(), names.end());
}

}  // namespace

TEST(RyListViewInputTest, SelectionTable)
{
    struct Press {
        int row;
        RyMouseButton button;
        bool ctrl, shift;
    };
    const auto left = [](int row, bool ctrl = false, bool shift = false) {
        return Press{row, RyMouseButton::Left, ctrl, shift};
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
        const char* selected;
        int current, anchor;
        std::vector<RyString> lastSignals;  // of the last press
    };
    // Signal order is part of the contract: a plain press reports the current change first, while
    // ctrl and shift presses report the selection first. For "ctrl+shift keeps", row 0 and then
    // ctrl on 5 give 0,5 with anchor 5; ctrl+shift on 7 adds the range 5 to 7 and leaves the
    // anchor at 5. A ctrl press that deselects a row still makes it current and anchor, and a
    // right press on a selected row moves the current row but not the anchor.
    const std::vector<Case> cases = {
        {"plain", {left(2)}, "2", 2, 2, named({"currentChanged", "selectionChanged", "clicked"})},
        {"ctrl adds", {left(2), left(4, true)}, "2,4", 4, 4, named({"selectionChanged", "currentChanged", "clicked"})},
        {"shift without anchor", {left(3, false, true)}, "3", 3, 3,
         named({"selectionChanged", "currentChanged", "clicked"})},
        {"second shift extends", {left(3, false, true), left(5, false, true)}, "3,4,5", 5, 3,
         named({"selectionChanged", "currentChanged", "clicked"})},
        {"ctrl+shift keeps", {left(0), left(5, true), left(7, true, true)}, "0,5,6,7", 7, 5,
         named({"selectionChanged", "currentChanged", "clicked"})},
        {"ctrl on a selected row deselects", {left(1), left(3, true), left(1, true)}, "3", 1, 1,
         named({"selectionChanged", "currentChanged", "clicked"})},
        {"right on a selected row keeps", {left(1), left(2, true), Press{1, RyMouseButton::Right, false, false}},
         "1,2", 1, 2, named({"currentChanged", "contextMenuRequested"})},
        {"right on an unselected row selects it", {left(1), Press{4, RyMouseButton::Right, false, false}}, "4", 4, 4,
         named({"currentChanged", "selectionChanged", "contextMenuRequested"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        for (const Press& p : c.presses) {
            // Cleared before each press, so after the loop the recorder holds the signals of the
            // last press alone.
            f.recorder.clear();
            EXPECT_TRUE(f.press(p.row, p.button, p.ctrl, p.shift));
        }
        EXPECT_EQ(f.selected(), c.selected);
        EXPECT_EQ(f.current(), c.current);
        EXPECT_EQ(f.anchor(), c.anchor);
        EXPECT_EQ(f.recorder.names(), c.lastSignals);
    }
}

TEST(RyListViewInputTest, PressesOffRowsAndContextArguments)
{
    InputFixture f(3);
    // Three rows end at 6 + 34 * 3 = 108, so y 113 is inside the view but on no row.
    EXPECT_FALSE(f.mouse(Event::MouseButtonPress, 20, 6 + 34 * 3 + 5)) << "below the last row";
    EXPECT_FALSE(f.mouse(Event::MouseButtonPress, -1, 20)) << "outside the view";
    EXPECT_FALSE(f.press(1, RyMouseButton::Middle));
    // None of the three ignored presses may emit a signal, not even a current or selection change.
    EXPECT_TRUE(f.recorder.entries().empty());
    EXPECT_TRUE(f.mouse(Event::MouseButtonPress, 33, rowY(2), RyMouseButton::Right));
    // The signal carries the pressed index and then the position, which arrives in view
    // coordinates just as it was sent: 33 and 84.
    const auto& args = f.recorder.argsOf("contextMenuRequested");
    EXPECT_EQ(std::any_cast<RyModelIndex>(args[0]).row(), 2);
    EXPECT_EQ(std::any_cast<int>(args[1]), 33);
    EXPECT_EQ(std::any_cast<int>(args[2]), rowY(2));
}

TEST(RyListViewInputTest, KeyTable)
{
    struct Case {
        const char* name;
        int start;  // current row before, -1: none
        std::int32_t key;
        bool ctrl, shift;
        bool accepted;
        int current;
        const char* selected;
    };
    // Up on the first row and down on the last are accepted although nothing moves. Left and right
    // are not accepted in list mode, so they stay available to others. Ctrl+down from row 3 makes
    // 4 current and leaves 3 selected, whereas shift+down selects both.
    const Case cases[] = {
        {"up on row 0", 0, 38, false, false, true, 0, "0"},
        {"down", 3, 40, false, false, true, 4, "4"},
        {"down on the last", 9, 40, false, false, true, 9, "9"},
        {"end", 2, 35, false, false, true, 9, "9"},
        {"home", 6, 36, false, false, true, 0, "0"},
        {"left in list mode", 3, 37, false, false, false, 3, "3"},
        {"right in list mode", 3, 39, false, false, false, 3, "3"},
        {"shift+down ranges", 3, 40, false, true, true, 4, "3,4"},
        {"ctrl+down moves only the current", 3, 40, true, false, true, 4, "3"},
        {"ctrl+a without a current", -1, 0x41, true, false, true, 0, "0,1,2,3,4,5,6,7,8,9"},
        {"another key", 3, 'Q', false, false, false, 3, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f;
        // The starting row is selected as well as current, which is why row 3 appears in the
        // expected selections. With start -1 the view has neither.
        if (c.start >= 0)
            f.selection->setCurrentIndex(f.model.index(c.start, 0), true, true);
        EXPECT_EQ(f.key(c.key, c.ctrl, c.shift), c.accepted);
        EXPECT_EQ(f.current(), c.current);
        EXPECT_EQ(f.selected(), c.selected);
        // Select-all without a current row must also set an anchor at row 0, so that a later range
        // has a start.
        if (c.key == 0x41) {
            EXPECT_EQ(f.anchor(), 0);
        }
    }
}

TEST(RyListViewInputTest, ReturnActivatesOnlyAValidCurrent)
{
    InputFixture f;
    // No row is current yet, so Return is refused and emits nothing.
    EXPECT_FALSE(f.key(13));
    EXPECT_EQ(f.recorder.count("activated"), 0);
    f.selection->setCurrentIndex(f.model.index(4, 0), true, true);
    // Drops the signals of the selection change above, so the next check sees only those of the
    // key.
    f.recorder.clear();
    EXPECT_TRUE(f.key(13));
    EXPECT_EQ(f.recorder.names(), named({"activated"}));
    EXPECT_EQ(std::any_cast<RyModelIndex>(f.recorder.argsOf("activated")[0]).row(), 4);
    f.view->setFocusState(false);
    EXPECT_FALSE(f.key(13)) << "only with focus";
    // A current row left beyond a smaller model after a reset.
    f.view->setFocusState(true);
    f.model.resetTo(3);
    // Row 4 was current and only rows 0 to 2 remain, so down lands on the last row, 2, instead of
    // moving to 5.
    EXPECT_TRUE(f.key(40));
    EXPECT_EQ(f.current(), 2);
}

TEST(RyListViewInputTest, WheelTable)
{
    struct Case {
        const char* name;
        int height;
        int start;
        int delta;
        bool shift;
        bool accepted;
        int value;
    };
    // At height 300 the page is 288 px and a step is one 34-px row: 100 - 34 = 66, and three steps
    // give 102. At height 412 the page is 400 px and the step grows to 40. A delta of 60 still
    // moves a whole step. An event that moves nothing is not accepted.
    const Case cases[] = {
        {"60 scrolls one step up", 300, 100, 60, false, true, 66},
        {"-360 scrolls three steps down", 300, 0, -360, false, true, 102},
        {"page step 400 makes 40-px steps", 412, 0, -120, false, true, 40},
        {"shift is left to others", 300, 100, -120, true, false, 100},
        {"at the top nothing moves", 300, 0, 120, false, false, 0},
        {"delta 0", 300, 100, 0, false, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f(100, c.height);
        f.view->verticalScrollBar()->setValue(c.start);
        EXPECT_EQ(f.wheel(c.delta, c.shift), c.accepted);
        EXPECT_EQ(f.value(), c.value);
    }
}

namespace {

// A made-up non-null handle that points at no object, so it must not be dereferenced. The drag
// overlay appears only when the view has a native window.
void* const kListDragWindow = reinterpret_cast<void*>(std::uintptr_t(0x700001));

// Replaces the text measuring function for its lifetime, so the drag label's width does not depend
// on installed fonts. The function is shared state, so an instance must be destroyed before other
// code expects real widths.
class FixedLabelWidth {
public:
    FixedLabelWidth()
    {
        // Setting a new function returns the old one, which is kept so that the destructor can put
        // it back.
        previous_ = RyTextWidthSeam::setMeasure(
            [](const RyFont&, const RyString&, void*) -> std::optional<int> { return 40; });
    }
    ~FixedLabelWidth() { RyTextWidthSeam::setMeasure(std::move(previous_)); }

private:
    RyTextWidthSeam::Measure previous_;
};

}  // namespace

// Walks one drag from press to release, with drops off and on: armed, started, moved, released.
// Each pass builds a new fixture, so no drag state carries over through the view.
TEST(RyListViewInputTest, DragStateMachine)
{
    FixedLabelWidth width;
    for (const bool drops : {false, true}) {
        SCOPED_TRACE(drops ? "drops enabled" : "drops disabled");
        InputFixture f;
        // Row 1, the row that gets dragged, has an empty text on purpose; the overlay must then
        // show a fallback label.
        f.model.setTexts({RyString("zero"), RyString(""), RyString("two")});
        f.view->enableDrags(drops, drops);
        // Set before the press, because without a window the drag would start with no overlay.
        f.view->setNativeWindow(RyNativeWindowRef{kListDragWindow, nullptr});
        EXPECT_FALSE(f.mouse(Event::MouseButtonRelease, 20, rowY(1))) << "a release without a drag";
        EXPECT_TRUE(f.press(1));
        EXPECT_TRUE(f.view->isDragArmed());
        f.recorder.clear();
        // The distance is the sum of both axes: from (20, 50) to (23, 52) is 3 + 2 = 5, one short
        // of starting. The next move, to x 24, makes it 6 and starts the drag.
        EXPECT_FALSE(f.mouse(Event::MouseMove, 23, rowY(1) + 2, RyMouseButton::None)) << "5 px: no drag yet";
        EXPECT_FALSE(f.view->isDragging());
        EXPECT_EQ(f.view->getToolTips().toStdString(), "") << "no tip while a drag is armed";
        f.mouse(Event::MouseMove, 24, rowY(1) + 2, RyMouseButton::None);
        EXPECT_TRUE(f.view->isDragging());
        EXPECT_EQ(f.recorder.names(), named({"dragStarted"}));
        // Taken by reference, so the later checks read the overlay's current state, not a copy
        // from the start of the drag.
        RyDragFeedback& overlay = dragFeedbackOverlay();
        EXPECT_TRUE(overlay.active);
        EXPECT_EQ(overlay.text.toStdString(), "Item") << "an empty display text";
        EXPECT_FALSE(f.platform.dirty.empty());
        // Clears the repaint requests of the drag's start, so the dirty check after the move
        // proves that the move asked for its own.
        f.platform.clearRecords();
        f.recorder.clear();
        EXPECT_TRUE(f.mouse(Event::MouseMove, 30, rowY(2), RyMouseButton::None));
        EXPECT_EQ(f.recorder.names(), named({"dragMoved"}));
        EXPECT_EQ(overlay.x, 30);
        // The row under the pointer becomes a drop target only when drops are enabled; otherwise
        // it stays -1 for the whole drag.
        EXPECT_EQ(f.view->dropRow(), drops ? 2 : -1);
        EXPECT_FALSE(f.platform.dirty.empty());
        f.recorder.clear();
        // The release is accepted and clears the overlay, the dragging flag and the drop row in
        // both modes. Only the signal differs.
        EXPECT_TRUE(f.mouse(Event::MouseButtonRelease, 30, rowY(2)));
        EXPECT_FALSE(overlay.active);
        EXPECT_FALSE(f.view->isDragging());
        EXPECT_EQ(f.view->dropRow(), -1);
        if (drops) {
            ASSERT_EQ(f.recorder.names(), named({"dragDropped"}));
            const auto& args = f.recorder.argsOf("dragDropped");
            // The first argument is the row the drag began on, the second the row it was released
            // over.
            EXPECT_EQ(std::any_cast<RyModelIndex>(args[0]).row(), 1);
            EXPECT_EQ(std::any_cast<RyModelIndex>(args[1]).row(), 2);
        } else {
            // With drops off the drag ends silently, and the release does not turn into a click
            // either.
            EXPECT_TRUE(f.recorder.entries().empty());
        }
    }
}

TEST(RyListViewInputTest, DragWithoutAWindowStillStartsAndConsoleListsNeverArm)
{
    InputFixture f;
    EXPECT_TRUE(f.press(1));
    EXPECT_FALSE(f.view->isDragArmed()) << "drags are off by default";
    // This is far beyond the 6-px start distance, so only the missing arming keeps a drag from
    // starting. The move works as a plain hover and sets the tip of the row under it.
    f.mouse(Event::MouseMove, 60, rowY(3), RyMouseButton::None);
    EXPECT_EQ(f.recorder.count("dragStarted"), 0);
    EXPECT_EQ(f.view->getToolTips().toStdString(), "tip 3");

    // Calling this arms drags even with both arguments false.
    f.view->enableDrags(false, false);
    EXPECT_TRUE(f.press(1));
    f.mouse(Event::MouseMove, 60, rowY(3), RyMouseButton::None);
    EXPECT_EQ(f.recorder.count("dragStarted"), 1);
    EXPECT_FALSE(dragFeedbackOverlay().active) << "no window, no overlay";
    // Ends the drag by hand, as no release is sent in this test.
    f.view->resetDragState(true);
    EXPECT_FALSE(f.view->isDragging());
}

TEST(RyListViewInputTest, DoubleClickSignalsThenActivates)
{
    InputFixture f;
    // No press comes before it, so the double click itself must make row 3 current and selected
    // before it reports and activates it.
    EXPECT_TRUE(f.mouse(Event::MouseButtonDblClick, 20, rowY(3)));
    EXPECT_EQ(f.recorder.names(), named({"currentChanged", "selectionChanged", "doubleClicked", "activated"}));
    EXPECT_EQ(std::any_cast<RyModelIndex>(f.recorder.argsOf("activated")[0]).row(), 3);
    f.recorder.clear();
    // At x 185 the point is level with row 1 but outside its width, so height alone must not pick
    // a row.
    EXPECT_FALSE(f.mouse(Event::MouseButtonDblClick, 185, rowY(1))) << "beside the rows, over the bar";
    EXPECT_TRUE(f.recorder.entries().empty());
}

TEST(RyListViewInputTest, SlotDeletingTheViewEndsTheHandler)
{
    {
        SCOPED_TRACE("doubleClicked");
        InputFixture f;
        // Declared after the fixture and so destroyed before it, which ends the connection while
        // the objects captured by the slot still exist.
        RyObject receiver;
        RyObject::connectWithContext(f.view.data(), &RyListView::doubleClicked, &receiver,
                                     [&](const RyModelIndex&) { delete f.view.data(); });
        f.mouse(Event::MouseButtonDblClick, 20, rowY(2));
        EXPECT_TRUE(f.view.isNull());
        // The view is gone once doubleClicked returns, so the handler must notice that and stop
        // before it emits activated.
        EXPECT_EQ(f.recorder.count("activated"), 0);
    }
    {
        SCOPED_TRACE("clicked and selection");
        InputFixture f;
        RyObject receiver;
        // A plain press emits currentChanged first, so the view is deleted before selectionChanged
        // and clicked are due. Every step after that signal has to check that the view still
        // exists.
        RyObject::connectWithContext(f.selection, &RyItemSelectionModel::currentChanged, &receiver,
                                     [&](const RyModelIndex&, const RyModelIndex&) { delete f.view.data(); });
        f.press(2);
        EXPECT_TRUE(f.view.isNull());
    }
    {
        SCOPED_TRACE("a reset from doubleClicked: activated keeps the copy");
        InputFixture f;
        RyObject receiver;
        // After this reset the model has one row, so row 4 no longer exists when activated is
        // emitted. The handler must use the index it took before the first signal and not look it
        // up again.
        RyObject::connectWithContext(f.view.data(), &RyListView::doubleClicked, &receiver,
                                     [&](const RyModelIndex&) { f.model.resetTo(1); });
        f.mouse(Event::MouseButtonDblClick, 20, rowY(4));
        ASSERT_EQ(f.recorder.count("activated"), 1);
        EXPECT_EQ(std::any_cast<RyModelIndex>(f.recorder.argsOf("activated")[0]).row(), 4);
    }
}
