// The widget base on the fake platform: visibility and its cache, moves in
// window coordinates, the event table, construction, and the handlers that
// delete the widget under the code that called them.
#include "core/gui/base/RyWidget.h"

#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/MoveEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/object/RyEvent.h"
#include "core/types/RyAny.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Only the address is used, as a window handle that is not null.
int baseWindowTag = 0;

// Counts what the base delivers to it.
class BaseProbe : public RyWidget {
public:
    explicit BaseProbe(RyWidget* parent = nullptr) : RyWidget(parent) {}
    int moves = 0;
    int shows = 0;
    int hides = 0;

protected:
    // The three overrides count and do not call the base, so the numbers show exactly what was
    // delivered to this widget.
    void moveEvent(MoveEvent*) override { ++moves; }
    void showEvent(Event*) override { ++shows; }
    void hideEvent(Event*) override { ++hides; }
};

TEST(RyWidgetTest, VisibilityFollowsTheAncestors)
{
    FakeGuiPlatform platform;
    BaseProbe root;
    auto* parent = new BaseProbe(&root);
    auto* shown = new BaseProbe(parent);
    auto* ownHidden = new BaseProbe(parent);
    ownHidden->hide();
    // This read also gives the cached state a value, which hiding the parent must then make stale.
    ASSERT_TRUE(shown->isVisible());

    parent->hide();
    EXPECT_FALSE(shown->isVisible()) << "a child of a hidden parent reads visible";
    // isVisible() takes the ancestors into account, while getVisible() answers with the widget's
    // own flag alone. Keeping the two apart is what lets show() on the parent bring back only the
    // children that were not hidden themselves.
    EXPECT_TRUE(shown->getVisible()) << "hiding the parent touched the child's own flag";
    parent->show();
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(ownHidden->isVisible()) << "showing the parent brought back a child hidden on its own";

    // hide() on a hidden widget and show() on a visible one: nothing at all.
    int signals = 0;
    RyObject::connectLambda(ownHidden, &RyWidget::VisibleChanged, [&signals](bool) { ++signals; });
    RyObject::connectLambda(shown, &RyWidget::VisibleChanged, [&signals](bool) { ++signals; });
    // The earlier calls have already raised the counters, so the check compares with their present
    // values and not with zero.
    const int hidesBefore = ownHidden->hides;
    const int showsBefore = shown->shows;
    ownHidden->hide();
    shown->show();
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(ownHidden->hides, hidesBefore);
    EXPECT_EQ(shown->shows, showsBefore);
}

TEST(RyWidgetTest, MoveToWindowPos)
{
    FakeGuiPlatform platform;
    BaseProbe root;
    // Repaint requests are recorded for a native window, so the root needs one before the moves
    // below can be checked.
    root.setNativeWindow({&baseWindowTag, nullptr});
    auto* mover = new BaseProbe(&root);
    auto* inner = new BaseProbe(mover);
    auto* innermost = new BaseProbe(inner);
    int movedSignals = 0;
    RyObject::connectLambda(mover, &RyWidget::moved, [&movedSignals](int, int) { ++movedSignals; });
    // Building the tree may already have asked for repaints; only those of the moves shall count.
    platform.clearRecords();

    // A new child already stands at 0 0, so this is a move to the same place and must have no
    // effect at all.
    mover->moveToWindowPos(0, 0);
    EXPECT_EQ(mover->moves, 0);
    EXPECT_EQ(movedSignals, 0);
    EXPECT_TRUE(platform.dirty.empty()) << "a move to the same place repainted";

    mover->moveToWindowPos(30, 20);
    EXPECT_EQ(mover->moves, 1);
    // The inner widgets keep their place in their parents, yet their place in the window changed,
    // so each gets one move event.
    EXPECT_EQ(inner->moves, 1);
    EXPECT_EQ(innermost->moves, 1);
    EXPECT_EQ(movedSignals, 1);
    // Both inner widgets sit at 0 0 in their parents, so their window position equals the mover's.
    EXPECT_EQ(innermost->windowX(), 30);
    EXPECT_EQ(innermost->windowY(), 20);
    EXPECT_GT(platform.wakeUps, 0);

    // The grown repaint rectangles of a 0 x 0 widget.
    BaseProbe dot(&root);
    dot.setWindowGeometry({0, 0, 0, 0});
    platform.clearRecords();
    dot.moveToWindowPos(10, 10);
    // The old and the new place are each grown by 8 on every side. The old one at 0 0 becomes -8
    // -8 16 16, the new one at 10 10 becomes 2 2 16 16.
    EXPECT_EQ(platform.dirtyRects(), (std::vector<RyRect>{{-8, -8, 16, 16}, {2, 2, 16, 16}}));
    // The negative width is chosen so that growing it gives exactly the limit: -16 + 16 = 0. The
    // height grows normally, 5 + 16 = 21.
    dot.setWindowGeometry({10, 10, -16, 5});
    platform.clearRecords();
    dot.moveToWindowPos(11, 10);
    // Asserted, because the second rectangle, the one for the new place, is indexed below.
    ASSERT_EQ(platform.dirtyRects().size(), 2u);
    EXPECT_EQ(platform.dirtyRects()[1].width, 0) << "a grown width of 0 or less must be 0";
    EXPECT_EQ(platform.dirtyRects()[1].height, 21);
}

TEST(RyWidgetTest, EventTable)
{
    FakeGuiPlatform platform;
    RyWidget widget;
    RyPainter* noPainter = nullptr;
    struct Case {
        const char* name;
        std::unique_ptr<RyEvent> event;
        // What event() returns: whether the widget knows this type. It is separate from the
        // accepted flag, and keys, mouse and wheel return true while the event ends up not
        // accepted.
        bool result;
        bool accepted;
    };
    std::vector<Case> cases;
    cases.push_back({"paint", std::make_unique<PaintEvent>(noPainter, RyRect(0, 0, 1, 1)), true, true});
    cases.push_back({"resize", std::make_unique<ResizeEvent>(3, 4), true, true});
    cases.push_back({"move", std::make_unique<MoveEvent>(3, 4), true, true});
    cases.push_back({"key press", std::make_unique<KeyEvent>(0x41, false, false, false, u'a', false, Event::KeyPress),
                     true, false});
    cases.push_back(
        {"key release", std::make_unique<KeyEvent>(0x41, false, false, false, 0, false, Event::KeyRelease), true,
         false});
    for (int type : {Event::MouseButtonPress, Event::MouseButtonDblClick, Event::MouseMove,
                     Event::MouseButtonRelease}) {
        cases.push_back({"mouse", std::make_unique<MouseEvent>(type, 1, 1, RyMouseButton::Left, false, false, false),
                         true, false});
    }
    cases.push_back({"wheel", std::make_unique<WheelEvent>(1, 1, 120, false, false, false), true, false});
    cases.push_back({"show", std::make_unique<Event>(Event::Show), true, true});
    cases.push_back({"hide", std::make_unique<Event>(Event::Hide), true, true});
    cases.push_back({"close (accepted from its construction, left alone)", std::make_unique<CloseEvent>(), false, true});
    cases.push_back({"unknown type", std::make_unique<Event>(40), false, false});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call comes first, because the flag checked next is the state the handler left
        // behind.
        EXPECT_EQ(widget.event(c.event.get()), c.result);
        EXPECT_EQ(c.event->isAccepted(), c.accepted);
    }
    // A null event is refused and not dereferenced.
    EXPECT_FALSE(widget.event(nullptr));

    // On the heap, because the deferred delete event makes the widget delete itself.
    auto* doomed = new RyWidget();
    // Read before the event is sent, since the pointer must not be followed afterwards.
    const std::uint64_t serial = doomed->serial();
    RyEvent deferred(RyEvent::DeferredDelete);
    EXPECT_TRUE(doomed->event(&deferred));
    EXPECT_FALSE(RyObject::isAlive(doomed, serial)) << "type 2 left the widget alive";
}

TEST(RyWidgetTest, ConstructionUnderAPlacedParent)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setWindowGeometry({40, 30, 300, 200});
    RyWidget child(&root);
    // The child's own position is 0 0, so its place in the window is the parent's 40 30. It must
    // be right from the constructor on, without a move.
    EXPECT_EQ(child.windowX(), 40);
    EXPECT_EQ(child.windowY(), 30);
    EXPECT_EQ(child.geometry(), RyRect(0, 0, 100, 100));
    EXPECT_EQ(child.getCursor(), CursorType::Arrow);
    const RyAny cursor = child.property("Cursor");
    EXPECT_EQ(cursor.typeName(), ry::plat::typeNameOf<CursorType>());
    EXPECT_EQ(child.className(), "RyWidget");
    EXPECT_EQ(child.classHierarchy(), (RyList<RyString>{RyString("RyWidget"), RyString("RyObject")}));

    // The Cursor set path ran once in the constructor: a widget built in a
    // window whose pointer shows another shape makes the arrow current.
    RyNativeWindowRef window{&baseWindowTag, nullptr};
    // The window starts with another shape than the arrow, so a request for the arrow is a real
    // change for the platform.
    platform.setCursorShape(window, CursorType::Wait);
    platform.clearRecords();
    RyWidget shown;
    shown.setNativeWindow(window);
    // The arrow is the initial value, and setting an equal value does nothing. Going to the hand
    // first makes the following call count.
    shown.setCursor(CursorType::Hand);
    shown.setCursor(CursorType::Arrow);
    EXPECT_EQ(platform.cursorRequests, (std::vector<std::string>{"hand2", "left_ptr"}));
}

TEST(RyWidgetTest, HandlersThatDeleteTheWidget)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setNativeWindow({&baseWindowTag, nullptr});
    struct Case {
        const char* name;
        // Performs one change on the widget. The widget is gone when this returns, so the caller
        // may not use it again except for the aliveness check.
        void (*act)(RyWidget*);
    };
    const Case cases[] = {
        {"moveToWindowPos", [](RyWidget* w) { w->moveToWindowPos(5, 6); }},
        {"setGeometry move", [](RyWidget* w) { w->setGeometry(5, 6, 100, 100); }},
        {"setGeometry move and resize", [](RyWidget* w) { w->setGeometry(5, 6, 50, 60); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* victim = new RyWidget(&root);
        new RyWidget(victim);  // a descendant the walk would move next
        // Has to be read while the widget still lives; afterwards only the address and this number
        // are used.
        const std::uint64_t serial = victim->serial();
        // The slot runs in the middle of the move, with code of the deleted widget still on the
        // call stack. That code must notice the deletion and touch neither the widget nor its
        // child again.
        RyObject::connectLambda(victim, &RyWidget::moved, [victim](int, int) { delete victim; });
        c.act(victim);
        EXPECT_FALSE(RyObject::isAlive(victim, serial));
    }
    // A slot deleting the widget on "resized".
    auto* resized = new RyWidget(&root);
    RyObject::connectLambda(resized, &RyWidget::resized, [resized](int, int) { delete resized; });
    // A new widget is 100 by 100, so this is a real change and the signal is sent.
    resized->resize(10, 10);
    // Each deleted widget, those of the loop included, must have taken itself out of the root's
    // list.
    EXPECT_EQ(root.children().size(), 0u);
}

TEST(RyWidgetTest, GrabEndsWithTheGrabberOrAnAncestor)
{
    FakeGuiPlatform platform;
    struct Case {
        const char* name;
        // An index into the array of targets built in the loop.
        int hidden;  // 0 the grabber, 1 its parent, 2 a sibling of the parent, 3 the root
        bool cleared;
    };
    const Case cases[] = {
        {"hiding the grabber", 0, true},
        {"hiding an ancestor", 1, true},
        {"hiding an unrelated sibling", 2, false},
        {"hiding the window root", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyWidget root;
        auto* parent = new RyWidget(&root);
        auto* grabber = new RyWidget(parent);
        auto* sibling = new RyWidget(&root);
        // The grab is kept at the root, not in the grabbing widget, so hiding a widget further
        // down has to reach up to the root to end it.
        root.setMouseGrabber(grabber);
        root.setGrabButtons(1);
        RyWidget* targets[] = {grabber, parent, sibling, &root};
        targets[c.hidden]->hide();
        // The grabber and the buttons must go together or stay together; a grab half cleared would
        // fail one of the two checks.
        EXPECT_EQ(root.mouseGrabber() == nullptr, c.cleared);
        EXPECT_EQ(root.grabButtons() == 0, c.cleared);
    }
    // Deleting the grabber clears the root's grab at once.
    RyWidget root;
    auto* grabber = new RyWidget(&root);
    root.setMouseGrabber(grabber);
    root.setGrabButtons(3);
    delete grabber;
    // If the pointer were still set here, it would refer to a deleted widget.
    EXPECT_EQ(root.mouseGrabber(), nullptr);
    EXPECT_EQ(root.grabButtons(), 0u);
}

TEST(RyWidgetTest, LookColoursByState)
{
    RyWidget widget;
    const RyWidgetLook& look = widget.look();
    // The argument is made of bits, 1 for hover and 2 for pressed, so 3 is both at once.
    EXPECT_EQ(look.backgroundFor(0), RyPaintColor(243, 243, 243));
    EXPECT_EQ(look.backgroundFor(1), RyPaintColor(229, 241, 251));
    EXPECT_EQ(look.backgroundFor(2), RyPaintColor(204, 228, 247));
    EXPECT_EQ(look.backgroundFor(3), RyPaintColor(204, 228, 247)) << "pressed wins over hover";
    EXPECT_EQ(look.border, RyPaintColor(173, 173, 173));
    EXPECT_EQ(look.text, RyPaintColor(18, 18, 18));
}

// A widget whose destructor hides a sibling while the window they share is
// being torn down: the hide must not read the window through its half
// destroyed widget part (the sanitizer build reports any such read).
class HidesSiblingOnDestruction : public RyWidget {
public:
    explicit HidesSiblingOnDestruction(RyWidget* parent) : RyWidget(parent) {}
    ~HidesSiblingOnDestruction() override
    {
        // Null until the test sets it, so a widget destroyed earlier hides nothing.
        if (sibling != nullptr) {
            sibling->hide();
        }
    }
    // Not owned. It must still be alive when this widget is destroyed.
    BaseProbe* sibling = nullptr;
};

TEST(RyWidgetTest, HideFromADestructorDuringTheParentsTeardown)
{
    FakeGuiPlatform platform;
    // -1 tells a signal that never came from one that came before the hide event was counted,
    // which would give 0.
    int hides = -1;
    {
        auto* window = new BaseProbe();
        // Created before the sibling, which has to be still alive when this widget's destructor
        // hides it.
        auto* hider = new HidesSiblingOnDestruction(window);
        auto* sibling = new BaseProbe(window);
        auto* grandchild = new BaseProbe(sibling);
        hider->sibling = sibling;
        // The grabber sits below the sibling, so hiding the sibling would normally end the grab,
        // which is kept in the very window being destroyed.
        window->setMouseGrabber(grandchild);
        ASSERT_TRUE(sibling->isVisible());
        // Capturing by reference is fine here, because the window is deleted inside this block,
        // while the captured variables still exist.
        RyObject::connectLambda(sibling, &RyWidget::VisibleChanged, [&](bool visible) {
            EXPECT_FALSE(visible);
            EXPECT_FALSE(sibling->isVisible());
            // Copied out inside the slot, as the sibling is gone once the window is deleted. A 1
            // also shows that the hide event came before the signal.
            hides = sibling->hides;
        });
        delete window;
    }
    EXPECT_EQ(hides, 1) << "the sibling was not hidden";
}

}  // namespace
