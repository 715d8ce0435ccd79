// The hover chain: leave deepest first, enter root first, the common part
// untouched, leaving the window, moves outside a dispatch, and handlers
// deleting widgets of the chain.
#include "core/gui/events/MouseEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/routing/RyHoverTracking.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

// root (0,0 300x200) > panel (10,10 200x100) > button (0,0 50x30 in panel),
// sibling (60,0 50x30 in panel).
struct HoverWindow {
    // Members are destroyed in reverse order. The platform and the log stand before root, so they
    // are there before the first widget and still there when root goes, whose handlers append to
    // the log.
    FakeGuiPlatform platform;
    std::vector<std::string> log;
    RyWidget root;
    RyWidget* panel = new RyWidget(&root);
    RyWidget* button = new RyWidget(panel);
    RyWidget* sibling = new RyWidget(panel);
    HoverWindow()
    {
        root.setWindowGeometry({0, 0, 300, 200});
        panel->setGeometry(10, 10, 200, 100);
        button->setGeometry(0, 0, 50, 30);
        sibling->setGeometry(60, 0, 50, 30);
        watch(&root, "root");
        watch(panel, "panel");
        watch(button, "button");
        watch(sibling, "sibling");
    }
    void watch(RyWidget* w, const std::string& name)
    {
        // Each signal becomes one entry, such as "button+" for entering and "button-" for leaving,
        // so a log shows both who was told and in which order. The handler captures this, so the
        // struct has to stay where it was built.
        RyObject::connectLambda(w, &RyWidget::HoverChanged, [this, name](bool on) {
            log.push_back(name + (on ? "+" : "-"));
        });
    }
};

TEST(HoverTracking, MovingBetweenSiblings)
{
    HoverWindow w;
    // Root point (15, 15) is (5, 5) inside the panel at (10, 10), and the button covers 0 to 50 by
    // 0 to 30 there.
    EXPECT_EQ(ry::gui::updateHoverPath(&w.root, 15, 15), w.button);
    EXPECT_EQ(w.log, (std::vector<std::string>{"root+", "panel+", "button+"}));
    w.log.clear();
    // Root point (75, 15) is (65, 5) in the panel, and the sibling begins at x = 60. Root and
    // panel belong to both chains, so neither may log anything.
    EXPECT_EQ(ry::gui::updateHoverPath(&w.root, 75, 15), w.sibling);
    EXPECT_EQ(w.log, (std::vector<std::string>{"button-", "sibling+"})) << "the common parent got a signal";
    EXPECT_EQ(w.root.hoveredWidget(), w.sibling);
    w.log.clear();

    // From a widget's own coordinates: converted to the root's.
    EXPECT_EQ(ry::gui::updateHoverPath(w.panel, 5, 5), w.button);
    EXPECT_EQ(w.log, (std::vector<std::string>{"sibling-", "button+"}));
    w.log.clear();

    w.root.clearHover();
    EXPECT_EQ(w.log, (std::vector<std::string>{"button-", "panel-", "root-"}));
    EXPECT_EQ(w.root.hoveredWidget(), nullptr);
}

TEST(HoverTracking, OnlyMovesDeliveredThroughTheApplicationChangeHover)
{
    HoverWindow w;
    // Sent straight to the handler, not through a dispatch: nothing.
    MouseEvent direct(Event::MouseMove, 5, 5, RyMouseButton::None, false, false, false);
    // The handler returns true although it changes no hover and leaves the event unaccepted: the
    // return value and the acceptance are separate answers.
    EXPECT_TRUE(w.button->event(&direct));
    EXPECT_FALSE(w.button->getHover());
    EXPECT_FALSE(direct.isAccepted());

    MouseEvent dispatched(Event::MouseMove, 5, 5, RyMouseButton::None, false, false, false);
    dispatched.setInDispatch(true);
    (void)w.button->event(&dispatched);
    EXPECT_TRUE(w.button->getHover());
    EXPECT_TRUE(dispatched.isAccepted()) << "a move inside must stop bubbling";

    // The coordinates are the button's own. With the button at (10, 10) of the window, x = 500 is
    // 510 there, beyond the root's width of 300, so the pointer has left the window.
    MouseEvent outside(Event::MouseMove, 500, 5, RyMouseButton::None, false, false, false);
    outside.setInDispatch(true);
    (void)w.button->event(&outside);
    EXPECT_FALSE(w.button->getHover());
    EXPECT_FALSE(outside.isAccepted());
}

TEST(HoverTracking, HandlerDeletingTheNextWidgetOfTheChain)
{
    HoverWindow w;
    RyWidget* button = w.button;
    RyObject::connectLambda(w.panel, &RyWidget::HoverChanged, [button](bool on) {
        // The deletion happens only on entry. A later leave signal of the panel would otherwise
        // delete the same pointer a second time.
        if (on) {
            delete button;
        }
    });
    EXPECT_EQ(ry::gui::updateHoverPath(&w.root, 15, 15), nullptr) << "a deleted deepest widget was answered";
    EXPECT_EQ(w.log, (std::vector<std::string>{"root+", "panel+"}));
    w.log.clear();
    // The update answered null because its target died on the way, yet the chain keeps the part
    // that was entered, down to the panel. The next move therefore signals the sibling alone.
    EXPECT_EQ(w.root.hoveredWidget(), w.panel);
    EXPECT_EQ(ry::gui::updateHoverPath(&w.root, 75, 15), w.sibling);
    EXPECT_EQ(w.log, (std::vector<std::string>{"sibling+"}));
}

TEST(HoverTracking, ANewWidgetAtADeadEntrysAddressGetsNoStraySignal)
{
    HoverWindow w;
    // Placement new into one fixed buffer guarantees that the second widget gets the first one's
    // address, which the heap would give only by chance. Such widgets need an explicit destructor
    // call and must never reach delete.
    alignas(RyWidget) static unsigned char hoverArena[sizeof(RyWidget)];
    auto* first = new (hoverArena) RyWidget(w.panel);
    first->setGeometry(120, 0, 50, 30);
    ASSERT_EQ(ry::gui::updateHoverPath(&w.root, 135, 15), first);
    // Taken out of the window first, so its end does not reach the chain.
    first->setParent(nullptr);
    first->~RyWidget();
    auto* second = new (hoverArena) RyWidget(w.panel);
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    second->setGeometry(120, 0, 50, 30);
    // Hover is switched on by hand so that a stray leave signal would show as a change from true
    // to false. The counter is connected afterwards, so this call itself is not counted.
    second->setHover(true);
    int strays = 0;
    RyObject::connectLambda(second, &RyWidget::HoverChanged, [&strays](bool) { ++strays; });
    w.log.clear();
    EXPECT_EQ(ry::gui::updateHoverPath(&w.root, 15, 15), w.button);
    EXPECT_EQ(strays, 0) << "the dead entry's address reached the new widget";
    EXPECT_TRUE(second->getHover());
    EXPECT_EQ(w.log, (std::vector<std::string>{"button+"}));
    // The widget is ended by hand while its parent still exists, so the panel is not left with a
    // child whose memory did not come from new.
    second->~RyWidget();
}

TEST(HoverTracking, HidingClearsHoverOfTheSubtree)
{
    HoverWindow w;
    (void)ry::gui::updateHoverPath(&w.root, 15, 15);
    w.log.clear();
    w.panel->hide();
    // Hiding tells the panel before the button, outer widget first, whereas clearHover begins at
    // the deepest one. The root lies outside the hidden subtree and stays hovered.
    EXPECT_EQ(w.log, (std::vector<std::string>{"panel-", "button-"}));
    EXPECT_FALSE(w.button->getHover());
}

}  // namespace
