// The tab widget's geometry and input: an empty widget, adding and moving
// tabs, drags, close buttons, overflow with scrolling, the pane rectangle,
// and handlers that delete the widget.
#include "core/gui/widgets/RyTabWidget.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Drives a tab widget by events sent straight to it and records its signals. The root stands on
// the stack and owns the heap-allocated widget as its child, so a test may delete the widget early
// but does not have to.
struct TabHarness {
    FakeGuiPlatform platform;
    RyWidget root;
    RyTabWidget* tabs = new RyTabWidget(&root);
    std::vector<RyWidget*> pages;
    SignalRecorder recorder;

    explicit TabHarness(int count = 3, int width = 560, int height = 360)
    {
        root.setWindowGeometry({0, 0, 1000, 800});
        tabs->setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 16));
        tabs->resize(width, height);
        for (int i = 0; i < count; ++i) {
            auto* page = new RyWidget;
            // Keeps the pages in the order they were added, so a test can tell which page is where
            // after tabs have moved. The tab widget is their parent and owns them.
            pages.push_back(page);
            tabs->addTab(page, RyString("Tab " + std::to_string(i)));
        }
        recorder.record(tabs, "currentChanged", &RyTabWidget::currentChanged);
        recorder.record(tabs, "tabMoved", &RyTabWidget::tabMoved);
        recorder.record(tabs, "tabCloseRequested", &RyTabWidget::tabCloseRequested);
    }
    // Returns whether the widget accepted the event. Positions are in the tab widget's own
    // coordinates; a press or release carries the left button, a move none.
    bool mouse(int type, int x, int y)
    {
        MouseEvent e(type, x, y, type == Event::MouseMove ? RyMouseButton::None : RyMouseButton::Left, false, false,
                     false);
        tabs->event(&e);
        return e.accepted();
    }
    bool press(int x, int y) { return mouse(Event::MouseButtonPress, x, y); }
    bool release(int x, int y) { return mouse(Event::MouseButtonRelease, x, y); }
    bool move(int x, int y) { return mouse(Event::MouseMove, x, y); }
    // Returns whether the wheel event was accepted. A positive delta scrolls toward the first tab,
    // as the overflow test shows.
    bool wheel(int x, int y, int delta)
    {
        WheelEvent e(x, y, delta, false, false, false);
        tabs->event(&e);
        return e.accepted();
    }
    std::vector<RyString> signalNames() const { return recorder.names(); }
};

}  // namespace

// With no tabs, presses, releases and wheel steps over the bar are left unaccepted, while a move
// is still accepted.
TEST(RyTabWidgetTest, EmptyWidgetLeavesBarInputAlone)
{
    TabHarness h(0);
    EXPECT_EQ(h.tabs->currentWidget(), nullptr);
    EXPECT_EQ(h.tabs->currentIndex(), -1);
    EXPECT_FALSE(h.press(20, 10));
    EXPECT_FALSE(h.release(20, 10));
    EXPECT_FALSE(h.wheel(20, 10, 120));
    EXPECT_TRUE(h.move(20, 10));
    // A null page is refused with -1 and adds no tab.
    EXPECT_EQ(h.tabs->addTab(nullptr, "none"), -1);
    EXPECT_EQ(h.tabs->count(), 0);
}

TEST(RyTabWidgetTest, AddingTabsShowsOnlyTheFirstAndSignalsNothing)
{
    TabHarness h(3);
    EXPECT_EQ(h.tabs->count(), 3);
    EXPECT_EQ(h.tabs->currentIndex(), 0);
    EXPECT_EQ(h.tabs->currentWidget(), h.pages[0]);
    EXPECT_TRUE(h.pages[0]->getVisible());
    EXPECT_FALSE(h.pages[1]->getVisible());
    EXPECT_FALSE(h.pages[2]->getVisible());
    EXPECT_EQ(h.pages[1]->parent(), h.tabs);
    // The page area: the frame inset 1 less the 25 px bar.
    EXPECT_EQ(h.pages[0]->geometry(), RyRect(1, 26, 558, 333));
    // Tabs fill 558 px: 186 each, starting at 1, sitting on the page side.
    EXPECT_EQ(h.tabs->tabs()[1].rect, RyRect(187, 2, 186, 24));
    // A press on the tab already shown is accepted but changes nothing, so there is no signal.
    EXPECT_TRUE(h.press(50, 10));  // the current tab
    EXPECT_TRUE(h.signalNames().empty());
    // x 200 lies in tab 1, which covers 187 to 372. The press alone switches the page; no release
    // is sent.
    EXPECT_TRUE(h.press(200, 10));
    EXPECT_EQ(h.tabs->currentIndex(), 1);
    EXPECT_TRUE(h.pages[1]->getVisible());
    EXPECT_FALSE(h.pages[0]->getVisible());
    EXPECT_EQ(h.signalNames(), std::vector<RyString>{"currentChanged"});
    // The signal's only checked argument is the new current index, and it has to be stored as an
    // int for the cast to succeed.
    EXPECT_EQ(std::any_cast<int>(h.recorder.argsOf("currentChanged")[0]), 1);
}

TEST(RyTabWidgetTest, MoveTabKeepsTheShownPage)
{
    TabHarness h(3);
    h.tabs->setCurrentIndex(1);
    // Selecting tab 1 was itself a change, so its signal is dropped before the move is tested.
    h.recorder.clear();
    h.tabs->moveTab(0, 2);
    // The pages 0, 1, 2 become 1, 2, 0. The shown page 1 now sits at index 0, and although the
    // index changed, only tabMoved is reported because the page on show did not.
    EXPECT_EQ(h.tabs->currentIndex(), 0);
    EXPECT_EQ(h.tabs->currentWidget(), h.pages[1]);
    EXPECT_EQ(h.signalNames(), std::vector<RyString>{"tabMoved"});
    EXPECT_EQ(std::any_cast<int>(h.recorder.argsOf("tabMoved")[0]), 0);
    EXPECT_EQ(std::any_cast<int>(h.recorder.argsOf("tabMoved")[1]), 2);
    EXPECT_EQ(h.tabs->tabs()[2].page, h.pages[0]);
    // Three moves that must do nothing: a tab onto itself, a negative index, and index 3 where 2
    // is the last.
    h.tabs->moveTab(1, 1);
    h.tabs->moveTab(-1, 2);
    h.tabs->moveTab(0, 3);
    EXPECT_EQ(h.recorder.count("tabMoved"), 1);
}

TEST(RyTabWidgetTest, DragStartsAtSixPixelsAndMovesAgainOverEachTab)
{
    // 298 px shared by three tabs: x 1 (100 wide), 101 and 200 (99 wide).
    TabHarness h(3, 300, 100);
    h.tabs->setMovable(true);
    // The x positions used below depend on this layout, so the test stops here if it differs.
    ASSERT_EQ(h.tabs->tabs()[1].rect.x, 101);
    h.recorder.clear();
    // The press is near the right edge of tab 0, so the pointer reaches tab 1 after 3 px. That
    // separates being over another tab from having moved far enough to drag.
    EXPECT_TRUE(h.press(98, 10));
    EXPECT_TRUE(h.move(101, 10));  // 3 px, over tab 1
    EXPECT_TRUE(h.move(103, 10));  // 5 px
    EXPECT_EQ(h.recorder.count("tabMoved"), 0);
    EXPECT_TRUE(h.move(104, 10));  // 6 px: the drag starts and tab 0 goes to 1
    EXPECT_EQ(h.recorder.count("tabMoved"), 1);
    // One drag goes on over several tabs: x 250 lies in the last tab, and the dragged page moves
    // there without a new press.
    EXPECT_TRUE(h.move(250, 10));  // over the last tab
    EXPECT_EQ(h.recorder.count("tabMoved"), 2);
    EXPECT_EQ(h.tabs->tabs()[2].page, h.pages[0]);
    EXPECT_EQ(h.tabs->currentWidget(), h.pages[0]);
    // The current index follows the dragged page from 0 to 2 without a currentChanged signal, as
    // the same page stays on show.
    EXPECT_EQ(h.tabs->currentIndex(), 2);
    EXPECT_TRUE(h.release(250, 10));
    EXPECT_TRUE(h.move(20, 10));  // no drag after the release
    EXPECT_EQ(h.recorder.count("tabMoved"), 2);
    EXPECT_EQ(h.recorder.count("currentChanged"), 0);
}

TEST(RyTabWidgetTest, CloseButtonsAndTextRoom)
{
    TabHarness h(1);
    h.tabs->setTabsClosable(true);
    // The button is centred vertically, (24 - 12) / 2 = 6, and ends 10 px before the tab's right
    // edge: 78 + 12 = 90.
    EXPECT_EQ(h.tabs->closeButtonRect(RyRect(0, 0, 100, 24)), RyRect(78, 6, 12, 12));
    EXPECT_EQ(h.tabs->tabTextRect(RyRect(0, 0, 100, 24)).width, 80);
    EXPECT_EQ(h.tabs->closeButtonRect(RyRect(0, 0, 100, 50)), RyRect(72, 16, 18, 18));
    // The text gives up what the button gains: 80 beside a 12 px button and 74 beside an 18 px
    // one, a sum of 92 both times. By that sum the 76 expected at height 40 goes with a 16 px
    // button.
    EXPECT_EQ(h.tabs->tabTextRect(RyRect(0, 0, 100, 50)).width, 74);
    EXPECT_EQ(h.tabs->tabTextRect(RyRect(0, 0, 100, 40)).width, 76);
}

TEST(RyTabWidgetTest, CloseRequestedOnlyForAReleaseOnTheButton)
{
    TabHarness h(3);
    h.tabs->setTabsClosable(true);
    // Tab 1 (187, 2, 186, 24): its button (351, 8, 12, 12).
    EXPECT_TRUE(h.press(355, 12));
    // x 300 is still in tab 1 but off its button, so letting go there cancels the request.
    EXPECT_TRUE(h.release(300, 12));
    EXPECT_EQ(h.recorder.count("tabCloseRequested"), 0);
    EXPECT_TRUE(h.press(355, 12));
    EXPECT_TRUE(h.release(355, 12));
    EXPECT_EQ(h.signalNames(), std::vector<RyString>{"tabCloseRequested"});
    EXPECT_EQ(std::any_cast<int>(h.recorder.argsOf("tabCloseRequested")[0]), 1);
    // Pressing the button does not select its tab, and the widget does not remove the tab itself:
    // it only asks, and removal is up to whoever handles the signal.
    EXPECT_EQ(h.tabs->currentIndex(), 0);
    EXPECT_EQ(h.tabs->count(), 3);
}

TEST(RyTabWidgetTest, OverflowScrollsByArrowsWheelAndSelection)
{
    // 20 tabs of 68 px in a 298 px bar: arrows of 25, a 248 px strip.
    TabHarness h(20, 300, 200);
    ASSERT_TRUE(h.tabs->isOverflowing());
    EXPECT_EQ(h.tabs->prevArrowRect(), RyRect(1, 1, 25, 25));
    EXPECT_EQ(h.tabs->nextArrowRect(), RyRect(274, 1, 25, 25));
    EXPECT_EQ(h.tabs->stripRect(), RyRect(26, 1, 248, 25));
    // The tabs need 20 * 68 = 1360 px and the strip shows 248, so the largest offset is 1112. One
    // arrow press moves by half the strip, 124.
    EXPECT_EQ(h.tabs->maxScroll(), 20 * 68 - 248);
    EXPECT_EQ(h.tabs->scrollStep(), 124);
    // The amount is the wheel delta or the scroll distance and is unused for the arrows. The
    // offset is the absolute position expected after the step.
    struct Step {
        const char* name;
        int kind;  // 0 prev arrow, 1 next arrow, 2 wheel, 3 scrollTabsBy
        int amount;
        int offset;
    };
    // The rows build on each other and must keep their order. One wheel notch of 120 moves 40 px,
    // so 124 goes to 84 and back. A delta of 2 is less than a pixel's worth and moves nothing, yet
    // the event is accepted.
    const Step steps[] = {
        {"next arrow", 1, 0, 124}, {"wheel notch toward the first tab", 2, 120, 84},
        {"wheel away", 2, -120, 124}, {"prev arrow", 0, 0, 0}, {"prev at 0 stays", 0, 0, 0},
        {"past the end clamps", 3, 5000, 1112}, {"small wheel step accepted, no move", 2, 2, 1112},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        switch (s.kind) {
        case 0:
            // x 10 lies in the arrow at the left, which covers 1 to 25; x 280 below lies in the
            // one at 274 to 298.
            EXPECT_TRUE(h.press(10, 10));
            EXPECT_TRUE(h.release(10, 10));
            break;
        case 1:
            EXPECT_TRUE(h.press(280, 10));
            EXPECT_TRUE(h.release(280, 10));
            break;
        case 2: EXPECT_TRUE(h.wheel(150, 10, s.amount)); break;
        default: h.tabs->scrollTabsBy(s.amount); break;
        }
        EXPECT_EQ(h.tabs->scrollOffset(), s.offset);
    }
    // More than the whole range, so the offset is back at 0 for the next check.
    h.tabs->scrollTabsBy(-5000);
    h.tabs->setCurrentIndex(3);  // (230, 298) against a strip ending at 274
    // Only as much as is needed to show the tab: its right edge at 298 has to come back to the
    // strip's end at 274, which takes 24.
    EXPECT_EQ(h.tabs->scrollOffset(), 24);
    EXPECT_EQ(h.tabs->tabs()[3].rect.x + h.tabs->tabs()[3].rect.width, 274);
}

TEST(RyTabWidgetTest, ScrollStepBoundsAndScrollButtonsOff)
{
    TabHarness wide(20, 500, 200);
    // The strip is 500 - 2 - 2 * 25 = 448 px here. Half would be 224, so the step is held at 200.
    EXPECT_EQ(wide.tabs->scrollStep(), 200);
    TabHarness h(20, 300, 200);
    h.tabs->scrollTabsBy(300);
    // Switching the buttons off also drops the offset, although the tabs still do not fit. From
    // then on neither scrollTabsBy() nor the wheel moves them, and the wheel event is left
    // unaccepted.
    h.tabs->setUsesScrollButtons(false);
    EXPECT_FALSE(h.tabs->isOverflowing());
    EXPECT_EQ(h.tabs->scrollOffset(), 0);
    h.tabs->scrollTabsBy(100);
    EXPECT_FALSE(h.wheel(150, 10, -120));
    EXPECT_EQ(h.tabs->scrollOffset(), 0);
    EXPECT_EQ(h.tabs->tabs()[19].rect.x, 1 + 19 * 68);  // laid out past the bar's end
}

TEST(RyTabWidgetTest, PaneRectLessFrameAndBar)
{
    TabHarness h(1, 200, 100);
    h.tabs->setStyleSheet("RyTabWidget { tab-bar-height: 32px; }");
    EXPECT_TRUE(h.tabs->applyTabStyle());
    // The bar takes 32 px below the 1 px frame, so the pane starts at 33 and its height is 100 - 1
    // - 32 - 1 = 66.
    EXPECT_EQ(h.tabs->paneRect(RyRect(0, 0, 200, 100)), RyRect(1, 33, 198, 66));
    h.tabs->setTabStyle(RyTabWidget::TabStyle::Pills);  // no full bleed: the outer padding, 0
    EXPECT_EQ(h.tabs->paneRect(RyRect(0, 0, 200, 100)), RyRect(0, 32, 200, 68));
}

// The widget has to survive, in the middle of its own event handling, a handler that deletes it:
// after the signal it must not touch its members again. Once with the close request, once with the
// change of tab.
TEST(RyTabWidgetTest, HandlersDeletingTheWidget)
{
    for (const bool onClose : {false, true}) {
        SCOPED_TRACE(onClose ? "tabCloseRequested" : "currentChanged");
        TabHarness h(3);
        h.tabs->setTabsClosable(true);
        RyTabWidget* tabs = h.tabs;
        // The pointer is captured by value. After the delete h.tabs dangles, so the test looks
        // only at the root from then on.
        const auto destroy = [tabs](int) { delete tabs; };
        if (onClose) {
            RyObject::connectLambda(tabs, &RyTabWidget::tabCloseRequested, destroy);
            // The event object lives in the harness's mouse() call, so reading its accepted state
            // after the widget is gone is still valid.
            h.press(355, 12);
            h.release(355, 12);
        } else {
            RyObject::connectLambda(tabs, &RyTabWidget::currentChanged, destroy);
            h.press(200, 12);
        }
        // Deleting the widget took it out of its parent's children, so the root will not delete it
        // a second time.
        EXPECT_TRUE(h.root.children().isEmpty());
    }
}

TEST(RyTabWidgetTest, HandCursorOverTabsArrowElsewhereInTheBar)
{
    TabHarness h(1, 300, 100);
    // Only the address is used, as a non-null window handle for the fake platform.
    static int window = 0;
    h.root.setNativeWindow({&window, nullptr});
    // Drops what the setup recorded, so the last cursor request belongs to the moves below.
    h.platform.clearRecords();
    EXPECT_TRUE(h.move(50, 10));  // over the only tab (filling the bar)
    ASSERT_FALSE(h.platform.cursorRequests.empty());
    EXPECT_EQ(h.platform.cursorRequests.back(), "hand2");
    // The tab starts at y 2, so row 1 belongs to the bar but to no tab: the cursor goes back to
    // the arrow and the hover is cleared.
    EXPECT_TRUE(h.move(50, 1));  // the bar's top row, above the tab
    EXPECT_EQ(h.platform.cursorRequests.back(), "left_ptr");
    EXPECT_EQ(h.tabs->hoverIndex(), -1);
}
