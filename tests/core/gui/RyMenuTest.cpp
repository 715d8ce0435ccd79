// Menus inside the window: opening without a window, placement, presses on
// and outside the lists, the anchored close timer, the order of signals when
// an action runs, re-measuring, and the lifetimes of the pop-up objects.
#include "core/gui/widgets/RyMenu.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/FixedAdvanceTextMeasurer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Counts the presses that reach it and takes them.
class MenuPressProbe : public RyWidget {
public:
    explicit MenuPressProbe(RyWidget* parent) : RyWidget(parent) {}
    // Shows whether a press got past a menu's overlay to the widget beneath it.
    int presses = 0;

protected:
    void mousePressEvent(MouseEvent* event) override
    {
        ++presses;
        event->accept();
    }
};

// A root of 800 x 600 with no menu in it yet; tests add theirs with menu(). The application object
// comes first, so it exists before any menu and is destroyed after the root and its children.
struct MenuWindow {
    RyCoreApplication app;  // the close timer runs on its loop's thread
    FakeGuiPlatform platform;
    RyWidget root;
    std::shared_ptr<FixedAdvanceTextMeasurer> measurer = std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 16);

    MenuWindow()
    {
        // Only a non-null handle is needed, so the address of a static stands in for a window.
        static int window = 0;
        root.setNativeWindow({&window, nullptr});
        root.setWindowGeometry({0, 0, 800, 600});
    }
    // The menu is a child of the root, which gives it a window to open in. Tests may delete it
    // early, and the root then drops it from its children.
    RyMenu* menu()
    {
        auto* m = new RyMenu(&root);
        m->setTextMeasurer(measurer);
        return m;
    }
    bool press(int x, int y)
    {
        return ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false));
    }
    void release(int x, int y)
    {
        (void)ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false));
    }
    void click(int x, int y)
    {
        (void)press(x, y);
        release(x, y);
    }
    void moveTo(int x, int y)
    {
        (void)ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseMove, x, y, RyMouseButton::None, false, false, false));
    }
};

}  // namespace

TEST(RyMenuTest, MenuWithoutWidgetAncestorNeverOpens)
{
    // A plain object is no widget, so the menu finds no window to put its overlay in. Opening then
    // does nothing: no list, no overlay and no signals, not even from close().
    RyObject owner;
    RyMenu menu(&owner);
    menu.addAction("Open");
    int signals = 0;
    RyObject::connectLambda(&menu, &RyMenu::aboutToShow, [&signals] { ++signals; });
    RyObject::connectLambda(&menu, &RyMenu::aboutToHide, [&signals] { ++signals; });
    menu.showAt(10, 10);
    menu.popup(10, 10, RyRect(0, 0, 10, 10));
    menu.close();
    EXPECT_FALSE(menu.isOpen());
    EXPECT_EQ(menu.popupList(), nullptr);
    EXPECT_EQ(menu.overlay(), nullptr);
    EXPECT_EQ(signals, 0);
}

// The list is kept 2 px inside the window: x ends at 800 - 220 - 2 = 578 at most and y at 600 - 36
// - 2 = 562. Twenty-five rows need 25 * 28 + 8 = 708 px and cannot fit; the list then starts at or
// near the top and runs past the bottom edge.
TEST(RyMenuTest, PlacementTable)
{
    struct Case {
        int actions;
        int x, y;
        int expectX, expectY;
    };
    // One row: 220 x 36. Twenty-five rows: 708 high, taller than the root.
    const Case cases[] = {
        {1, -50, 10, 2, 10},   {1, 10000, 10, 578, 10}, {1, 300, 10000, 300, 562},
        {25, 100, 100, 100, 0}, {25, 100, 1, 100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.actions << " rows at " << c.x << "," << c.y);
        MenuWindow w;
        RyMenu* menu = w.menu();
        for (int i = 0; i < c.actions; ++i) {
            menu->addAction("Row");
        }
        int shown = 0;
        RyObject::connectLambda(menu, &RyMenu::aboutToShow, [&shown] { ++shown; });
        menu->showAt(c.x, c.y);
        ASSERT_TRUE(menu->isOpen());
        const RyMenu::PopupList* list = menu->popupList();
        EXPECT_EQ(list->windowX(), c.expectX);
        EXPECT_EQ(list->windowY(), c.expectY);
        EXPECT_EQ(list->height(), c.actions * 28 + 8);
        EXPECT_EQ(list->width(), 220);
        // The overlay covers the whole root and not just the list, which is how presses outside
        // the list reach the menu.
        EXPECT_EQ(menu->overlay()->windowGeometry(), RyRect(0, 0, 800, 600));
        // Showing a menu that is already open announces it again, so aboutToShow has come twice by
        // now.
        menu->showAt(c.x, c.y);
        EXPECT_EQ(shown, 2);
    }
}

TEST(RyMenuTest, PressTable)
{
    struct Case {
        const char* name;
        int x, y;
        bool staysOpen;
        int probePresses;
    };
    // The list at (100, 100), 220 x 92: rows "A", separator, "B".
    const Case cases[] = {
        {"padding", 102, 101, true, 0},
        {"separator", 150, 146, true, 0},
        {"outside", 600, 500, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuWindow w;
        auto* probe = new MenuPressProbe(&w.root);
        // The probe covers x 560 .. 660 and y 460 .. 560, around the outside press at (600, 500)
        // and clear of the list.
        probe->setGeometry(560, 460, 100, 100);
        RyMenu* menu = w.menu();
        int runs = 0;
        menu->addAction("A", [&runs] { ++runs; });
        menu->addAction("-")->setSeparator(true);
        menu->addAction("B", [&runs] { ++runs; });
        menu->showAt(100, 100);
        w.click(c.x, c.y);
        EXPECT_EQ(menu->isOpen(), c.staysOpen);
        EXPECT_EQ(menu->overlay()->getVisible(), c.staysOpen);
        // A press outside does two things: it closes the menu and still reaches the widget below.
        // Presses on padding or separators stop at the menu.
        EXPECT_EQ(probe->presses, c.probePresses);
        EXPECT_EQ(runs, 0);
    }
}

TEST(RyMenuTest, AnchoredMenuClosesOnlyAfterThePointerStayedAway)
{
    for (const bool comesBack : {false, true}) {
        SCOPED_TRACE(comesBack ? "back within the delay" : "stays away");
        MenuWindow w;
        RyMenu* menu = w.menu();
        menu->addAction("Open");
        // The list hangs directly under its anchor: the anchor ends at y 128, where the list
        // begins. Pointer positions over either one count as being at the menu.
        menu->popup(100, 128, RyRect(100, 100, 46, 28));
        w.moveTo(110, 110);  // the anchor
        // The timer is created only when the pointer first leaves both the anchor and the list.
        EXPECT_EQ(menu->closeTimer(), nullptr);
        w.moveTo(150, 150);  // the list
        w.moveTo(600, 400);  // away from both
        RyTimer* timer = menu->closeTimer();
        ASSERT_NE(timer, nullptr);
        EXPECT_TRUE(timer->isActive());
        // The interval is in microseconds: 180000 is 180 ms.
        EXPECT_EQ(timer->intervalUs(), 180000);
        EXPECT_TRUE(timer->isSingleShot());
        if (comesBack) {
            w.moveTo(110, 110);
            EXPECT_FALSE(timer->isActive());
        }
        // Emits the signal by hand instead of waiting for the loop. It reaches the menu even after
        // the timer was stopped, so in the round where the pointer came back the menu must also
        // withstand a late timeout.
        timer->timeout();
        EXPECT_EQ(menu->isOpen(), comesBack);
    }
}

// The log fixes the order that slots may rely on: the menus hide from the innermost outwards, then
// the action signals, then the menu that holds it.
TEST(RyMenuTest, RunningASubMenuActionSignalsInOrder)
{
    MenuWindow w;
    RyMenu* menu = w.menu();
    auto* sub = new RyMenu(menu);
    sub->setTextMeasurer(w.measurer);
    RyAction* file = menu->addAction("File");
    file->setMenu(sub);
    menu->addAction("Edit");
    RyAction* quit = sub->addAction("Quit");
    std::vector<std::string> log;
    RyObject::connectLambda(menu, &RyMenu::aboutToHide, [&log] { log.push_back("menu aboutToHide"); });
    RyObject::connectLambda(sub, &RyMenu::aboutToHide, [&log] { log.push_back("sub aboutToHide"); });
    RyObject::connectLambda(quit, &RyAction::triggered, [&log](bool) { log.push_back("quit triggered"); });
    RyObject::connectLambda(menu, &RyMenu::triggered, [&log](RyAction*) { log.push_back("menu triggered"); });
    RyObject::connectLambda(sub, &RyMenu::triggered, [&log, quit](RyAction* a) {
        log.push_back(a == quit ? "sub triggered(quit)" : "sub triggered(other)");
    });
    menu->showAt(100, 100);
    w.moveTo(150, 118);  // row 0 of the menu opens the sub-menu beside it
    ASSERT_TRUE(sub->isOpen());
    // The sub-menu stands 4 px to the right of its parent's list, at x 324, with its top level
    // with row 0 at 100 + 4.
    EXPECT_EQ(sub->popupList()->windowX(), 100 + 220 + 4);
    EXPECT_EQ(sub->popupList()->windowY(), 104);
    EXPECT_EQ(menu->openSubmenu(), sub);
    // Row 0 of the sub-menu spans y 108 .. 136, so this click lands on "Quit".
    w.click(350, 118);
    const std::vector<std::string> expected = {"sub aboutToHide", "menu aboutToHide", "quit triggered",
                                               "sub triggered(quit)"};
    // Comparing the whole log also shows that the outer menu does not emit triggered for an action
    // of its sub-menu.
    EXPECT_EQ(log, expected);
    EXPECT_FALSE(menu->isOpen());
    EXPECT_FALSE(sub->isOpen());
}

TEST(RyMenuTest, SubMenuOpensOnTheLeftWhenTheRightHasNoRoom)
{
    MenuWindow w;
    RyMenu* menu = w.menu();
    auto* sub = new RyMenu(menu);
    sub->setTextMeasurer(w.measurer);
    menu->addAction("File")->setMenu(sub);
    sub->addAction("Quit");
    // To the right the sub-menu would start at 560 + 220 + 4 = 784 and end at 1004, past the 800
    // px window, so it goes to the left, at 336.
    menu->showAt(560, 100);
    w.moveTo(600, 118);
    ASSERT_TRUE(sub->isOpen());
    EXPECT_EQ(sub->popupList()->windowX(), 560 - 220 - 4);
}

TEST(RyMenuTest, AddingOrChangingAnActionReMeasuresTheShownList)
{
    MenuWindow w;
    RyMenu* menu = w.menu();
    RyAction* open = menu->addAction("Open");
    menu->showAt(10, 10);
    RyMenu::PopupList* list = menu->popupList();
    EXPECT_EQ(list->listWidth(), 220);
    // Drops the repaint requests made by the opening, so the ones checked below can come only from
    // the added action.
    w.platform.clearRecords();
    menu->addAction(std::string(25, 'x').c_str());  // 200 px
    // Width is 50 + text + 22: 200 px gives 272, and the 240 px text set later gives 312.
    EXPECT_EQ(list->listWidth(), 272);
    EXPECT_EQ(list->listHeight(), 2 * 28 + 8);
    ASSERT_FALSE(w.platform.dirtyRects().empty());
    // The last request covers the list at its new size, so the part it grew into is repainted too.
    EXPECT_EQ(w.platform.dirtyRects().back(), list->windowGeometry());
    w.platform.clearRecords();
    open->setText(std::string(30, 'y').c_str());  // 240 px
    EXPECT_EQ(list->listWidth(), 312);
    EXPECT_FALSE(w.platform.dirtyRects().empty());
}

// Either signal's slot may delete the menu that is just running an action. The click's release is
// then dispatched after the menu is gone, so nothing may hold on to it in between.
TEST(RyMenuTest, SlotDeletingTheMenuWhileItRunsAnAction)
{
    for (const bool inActionSlot : {true, false}) {
        SCOPED_TRACE(inActionSlot ? "action's triggered" : "menu's triggered");
        MenuWindow w;
        RyMenu* menu = w.menu();
        RyAction* open = menu->addAction("Open");
        int menuTriggered = 0;
        if (inActionSlot) {
            RyObject::connectLambda(open, &RyAction::triggered, [menu](bool) { delete menu; });
            // The action signals before its menu does, so once the menu is deleted in the action's
            // slot this second slot must not run.
            RyObject::connectLambda(menu, &RyMenu::triggered, [&menuTriggered](RyAction*) { ++menuTriggered; });
        } else {
            RyObject::connectLambda(menu, &RyMenu::triggered, [menu](RyAction*) { delete menu; });
        }
        // Counted with the menu present but before its overlay exists. Ending one lower means that
        // the menu and the overlay added by the opening are both gone.
        const std::size_t children = w.root.children().size();
        menu->showAt(100, 100);
        w.click(150, 118);
        EXPECT_EQ(menuTriggered, 0);
        EXPECT_EQ(w.root.children().size(), children - 1);
    }
}

TEST(RyMenuTest, HundredMenusLeaveTheRootAsTheyFoundIt)
{
    MenuWindow w;
    const std::size_t children = w.root.children().size();
    for (int i = 0; i < 100; ++i) {
        RyMenu* menu = w.menu();
        auto* sub = new RyMenu(menu);
        menu->addAction("More")->setMenu(sub);
        sub->addAction("Item");
        menu->showAt(10, 10);
        w.moveTo(30, 28);
        ASSERT_TRUE(sub->isOpen());
        // Deleted while it and its sub-menu are open, so the overlays of both have to leave the
        // root as well; anything left behind would add up over the hundred rounds.
        delete menu;
    }
    EXPECT_EQ(w.root.children().size(), children);
}

TEST(RyMenuTest, PageAddedAfterTheFirstOpeningDoesNotCoverTheMenu)
{
    MenuWindow w;
    RyMenu* menu = w.menu();
    int runs = 0;
    menu->addAction("Open", [&runs] { ++runs; });
    menu->showAt(100, 100);
    menu->close();
    // Added after the overlay was made by the first opening, so the page starts out above it and
    // covers the full window.
    auto* page = new MenuPressProbe(&w.root);
    page->setGeometry(0, 0, 800, 600);
    menu->showAt(100, 100);
    // The last child widget is the topmost one, so reopening has to raise the existing overlay
    // above the page; otherwise the page would take the click.
    EXPECT_EQ(w.root.childWidgets().back(), menu->overlay());
    w.click(150, 118);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(page->presses, 0);
}

TEST(RyMenuTest, RootResizeResizesTheOverlay)
{
    MenuWindow w;
    RyMenu* menu = w.menu();
    menu->addAction("Open");
    menu->showAt(10, 10);
    // The menu stays open during the resize. An overlay left at 800 x 600 would miss presses in
    // the new area.
    w.root.resize(1024, 700);
    EXPECT_EQ(menu->overlay()->windowGeometry(), RyRect(0, 0, 1024, 700));
}

TEST(RyMenuTest, OpeningKeepsTheFocusAndEscapeClosesTheChain)
{
    MenuWindow w;
    auto* field = new MenuPressProbe(&w.root);
    field->setFocusPolicy(FocusPolicyEnum::Strong);
    field->setGeometry(600, 500, 100, 50);
    // The field has the focus before the menu opens, so the check below can show that neither the
    // menu nor its sub-menu takes it.
    field->setFocus(true);
    RyMenu* menu = w.menu();
    auto* sub = new RyMenu(menu);
    menu->addAction("More")->setMenu(sub);
    sub->addAction("Item");
    menu->showAt(100, 100);
    w.moveTo(150, 118);
    ASSERT_TRUE(sub->isOpen());
    EXPECT_TRUE(field->hasFocus());  // keys still go to the field
    KeyEvent escape(27, false, false, false, 0, false, Event::KeyPress);
    // Escape goes straight to the overlay, because the focus is still on the field. One key press
    // closes both the sub-menu and the menu that opened it.
    menu->overlay()->event(&escape);
    EXPECT_TRUE(escape.accepted());
    EXPECT_FALSE(menu->isOpen());
    EXPECT_FALSE(sub->isOpen());
    EXPECT_FALSE(menu->overlay()->getVisible());
}
