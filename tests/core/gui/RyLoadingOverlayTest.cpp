// The loading overlay's life: construction, activation over a parent with
// the focus taken and given back, parent following, the animation timer's
// interval and step, input blocking, raising above later siblings, the
// repaint of one tick, and a focus owner that died meanwhile.
#include "core/gui/widgets/RyLoadingOverlay.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include "../../support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Counts the presses that reach it and takes them.
class OverlayPressProbe : public RyWidget {
public:
    explicit OverlayPressProbe(RyWidget* parent) : RyWidget(parent) {}
    int presses = 0;

protected:
    void mousePressEvent(MouseEvent* event) override
    {
        ++presses;
        event->accept();
    }
};

// The application comes first so that it exists before the overlay's timer is made and, as members
// are destroyed in reverse order, outlives root. The overlay is made last, in the constructor's
// body, when root already has its window and size.
struct OverlayWindow {
    RyCoreApplication app;  // the animation timer runs on its loop's thread
    FakeGuiPlatform platform;
    RyWidget root;
    RyLoadingOverlay* overlay = nullptr;

    OverlayWindow()
    {
        // The address of a static int serves as the native handle: it is not null and stays valid
        // for the whole run.
        static int window = 0;
        root.setNativeWindow({&window, nullptr});
        root.setWindowGeometry({0, 0, 800, 600});
        overlay = new RyLoadingOverlay(&root);
    }
};

}  // namespace

TEST(RyLoadingOverlayTest, NewOverlayIsHiddenInactiveWithItsDefaultSheet)
{
    OverlayWindow w;
    RyLoadingOverlay& o = *w.overlay;
    EXPECT_FALSE(o.getVisible());
    EXPECT_FALSE(o.isActive());
    // This size is the overlay's own; it does not take the parent's 800 x 600 until it is
    // activated.
    EXPECT_EQ(o.size(), (RySize{180, 160}));
    ASSERT_NE(o.animationTimer(), nullptr);
    EXPECT_FALSE(o.animationTimer()->isActive());
    EXPECT_EQ(o.animationTimer()->intervalUs(), 28000);
    EXPECT_EQ(o.focusPolicy(), FocusPolicyEnum::Accept);
    EXPECT_EQ(o.text(), RyString("Loading..."));
    // The sheet is compared character by character, so the leading newline, the indentation and
    // the order of the keys count too. Several of the layout numbers in the style tests come from
    // these keys.
    const std::string expected =
        "\n        RyLoadingOverlay {\n"
        "            background-color: rgba(7, 11, 19, 0.42);\n"
        "            panel-background-color: rgba(15, 23, 42, 0.92);\n"
        "            panel-border-color: rgba(148, 163, 184, 0.28);\n"
        "            panel-shadow-color: rgba(2, 6, 23, 0.40);\n"
        "            color: rgb(241, 245, 249);\n"
        "            spinner-color: rgb(125, 211, 252);\n"
        "            spinner-trail-color: rgba(148, 163, 184, 0.18);\n"
        "            spinner-glow-color: rgba(56, 189, 248, 0.34);\n"
        "            spinner-style: segments;\n"
        "            spinner-size: 68px;\n"
        "            spinner-thickness: 6px;\n"
        "            spinner-segment-count: 12;\n"
        "            spinner-segment-length: 18px;\n"
        "            spinner-sweep: 220;\n"
        "            box-width: 178px;\n"
        "            box-min-height: 154px;\n"
        "            box-padding: 26px;\n"
        "            box-spacing: 16px;\n"
        "            box-radius: 26px;\n"
        "        }\n    ";
    EXPECT_EQ(o.getStyleSheet().toStdString(), expected);
    const RyList<RyString> hierarchy = o.classHierarchy();
    ASSERT_EQ(hierarchy.size(), 3u);
    EXPECT_EQ(hierarchy[0], RyString("RyLoadingOverlay"));
}

// The line edit gets the focus before activation because the overlay can give back only what it
// took. Deactivation then has to undo all of it: hide, stop the timer and return the focus to the
// same widget.
TEST(RyLoadingOverlayTest, ActivationCoversTheParentAndTakesTheFocusUntilDeactivated)
{
    OverlayWindow w;
    auto* edit = new RyLineEdit(&w.root);
    edit->setFocus(true);
    ASSERT_TRUE(edit->hasFocus());
    RyLoadingOverlay& o = *w.overlay;
    o.setActive(true);
    EXPECT_EQ(o.windowGeometry(), RyRect(0, 0, 800, 600));
    EXPECT_TRUE(o.getVisible());
    EXPECT_TRUE(o.hasFocus());
    EXPECT_FALSE(edit->hasFocus());
    EXPECT_TRUE(o.animationTimer()->isActive());
    // This is the interval the timer was started with, in microseconds; the overlay's own setting
    // is in milliseconds, 28 here.
    EXPECT_EQ(o.animationTimer()->registeredIntervalUs(), 28000);
    EXPECT_TRUE(o.blocksInput());
    o.setActive(false);
    EXPECT_FALSE(o.getVisible());
    EXPECT_FALSE(o.animationTimer()->isActive());
    EXPECT_FALSE(o.hasFocus());
    EXPECT_TRUE(edit->hasFocus());
}

TEST(RyLoadingOverlayTest, ParentResizeIsFollowedOnlyWhileAutoFill)
{
    for (const bool autoFill : {true, false}) {
        SCOPED_TRACE(autoFill ? "AutoFillParent" : "fixed");
        OverlayWindow w;
        w.overlay->setActive(true);
        // The switch is changed after activation, when the overlay has already filled the parent.
        // The fixed case therefore keeps 800 x 600 and does not drop back to its initial 180 x
        // 160.
        w.overlay->setAutoFillParent(autoFill);
        w.root.resize(1024, 700);
        EXPECT_EQ(w.overlay->size(), (autoFill ? RySize{1024, 700} : RySize{800, 600}));
    }
}

// Intervals are held between 12 and 1000 ms, so 5 registers as 12000 us and 5000 as 1000000 us.
// The phase runs modulo the 12 segments: three ticks of step 5 make 15, which is phase 3. Step 13
// is cut to 12, a full turn, so the phase stays 0; taken as 13 it would reach 52 mod 12 = 4 after
// four ticks.
TEST(RyLoadingOverlayTest, IntervalAndStepTable)
{
    struct Case {
        const char* name;
        int interval;
        int step;
        int ticks;
        int registeredUs;
        int phase;
    };
    const Case cases[] = {
        {"default", 28, 1, 3, 28000, 3},     {"fastest", 5, 1, 1, 12000, 1},  {"slowest", 5000, 1, 1, 1000000, 1},
        {"step 0 counts 1", 28, 0, 2, 28000, 2}, {"negative step counts 1", 28, -3, 1, 28000, 1},
        {"step 13 of 12 segments stays", 28, 13, 4, 28000, 0}, {"step wraps", 28, 5, 3, 28000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayWindow w;
        RyLoadingOverlay& o = *w.overlay;
        o.setAnimationInterval(c.interval);
        o.setAnimationStep(c.step);
        o.setActive(true);
        EXPECT_EQ(o.animationTimer()->registeredIntervalUs(), c.registeredUs);
        // The timer's signal is called by hand, so a row gets an exact number of ticks without
        // running the loop or waiting.
        for (int i = 0; i < c.ticks; ++i) {
            o.animationTimer()->timeout();
        }
        EXPECT_EQ(o.animationPhase(), c.phase);
    }
}

TEST(RyLoadingOverlayTest, IntervalChangeWhileActiveRestartsTheTimer)
{
    OverlayWindow w;
    RyLoadingOverlay& o = *w.overlay;
    o.setAnimationInterval(40);  // inactive: stored for the next start
    EXPECT_FALSE(o.animationTimer()->isActive());
    o.setActive(true);
    EXPECT_EQ(o.animationTimer()->registeredIntervalUs(), 40000);
    o.setAnimationInterval(100);
    EXPECT_TRUE(o.animationTimer()->isActive());
    // A new interval that was merely stored would leave 40000 registered here; seeing 100000 means
    // the running timer was started again.
    EXPECT_EQ(o.animationTimer()->registeredIntervalUs(), 100000);
}

TEST(RyLoadingOverlayTest, BlockingTable)
{
    struct Case {
        const char* name;
        // A factory and not an event, because each run needs a fresh one: the accepted flag set
        // while blocking would otherwise carry over into the run with blocking off.
        std::function<std::unique_ptr<Event>()> make;
    };
    const Case events[] = {
        {"press", [] { return std::make_unique<MouseEvent>(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false); }},
        {"release", [] { return std::make_unique<MouseEvent>(Event::MouseButtonRelease, 5, 5, RyMouseButton::Left, false, false, false); }},
        {"double click", [] { return std::make_unique<MouseEvent>(Event::MouseButtonDblClick, 5, 5, RyMouseButton::Left, false, false, false); }},
        {"move", [] { return std::make_unique<MouseEvent>(Event::MouseMove, 5, 5, RyMouseButton::None, false, false, false); }},
        {"wheel", [] { return std::make_unique<WheelEvent>(5, 5, 120, false, false, false); }},
        {"key press", [] { return std::make_unique<KeyEvent>(65, false, false, false, u'a', false, Event::KeyPress); }},
        {"key release", [] { return std::make_unique<KeyEvent>(65, false, false, false, u'a', false, Event::KeyRelease); }},
    };
    for (const bool block : {true, false}) {
        for (const Case& c : events) {
            SCOPED_TRACE(std::string(c.name) + (block ? " while blocking" : " with BlockInput off"));
            OverlayWindow w;
            w.overlay->setBlockInput(block);
            w.overlay->setActive(true);
            std::unique_ptr<Event> event = c.make();
            // The event goes straight to the overlay, past the routing, so the result shows its
            // own decision and not which widget lies under the point.
            w.overlay->event(event.get());
            if (std::string(c.name) != "move") {  // a move is the base's to take when not blocking
                EXPECT_EQ(event->accepted(), block);
            } else if (block) {
                EXPECT_TRUE(event->accepted());
                // A blocked move still updates the overlay's hover state; swallowing it must not
                // skip that.
                EXPECT_TRUE(w.overlay->getHover());
            }
        }
    }
}

TEST(RyLoadingOverlayTest, UnderAHiddenAncestorNeitherAnimatesNorBlocks)
{
    OverlayWindow w;
    auto* page = new RyWidget(&w.root);
    page->hide();
    // This overlay hangs under the hidden page, so its own activation is not enough to make it
    // visible on screen. The one made by the fixture stays inactive and plays no part.
    auto* overlay = new RyLoadingOverlay(page);
    overlay->setActive(true);
    EXPECT_FALSE(overlay->animationTimer()->isActive());
    EXPECT_FALSE(overlay->blocksInput());
    MouseEvent press(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false);
    overlay->event(&press);
    EXPECT_FALSE(press.accepted());
    page->show();
    // Blocking follows the ancestor's visibility at the time of asking: showing the page is
    // enough, without a second activation.
    EXPECT_TRUE(overlay->blocksInput());
}

TEST(RyLoadingOverlayTest, SiblingMadeAfterTheOverlayGetsNoPressWhileItBlocks)
{
    OverlayWindow w;
    // The page is made after the overlay and so comes later among root's children, which would put
    // it on top. Activation has to move the overlay to the back of the list, the top of the stack,
    // for the press to stop there.
    auto* page = new OverlayPressProbe(&w.root);
    page->setGeometry(0, 0, 800, 600);
    w.overlay->setActive(true);
    EXPECT_EQ(w.root.childWidgets().back(), w.overlay);
    EXPECT_TRUE(ry::gui::dispatchMouseEvent(
        &w.root, MouseEvent(Event::MouseButtonPress, 100, 100, RyMouseButton::Left, false, false, false)));
    EXPECT_EQ(page->presses, 0);
    w.overlay->setActive(false);
    (void)ry::gui::dispatchMouseEvent(
        &w.root, MouseEvent(Event::MouseButtonPress, 100, 100, RyMouseButton::Left, false, false, false));
    // The same press at the same point now reaches the page, so it was the overlay that held back
    // the first one and not the page's geometry.
    EXPECT_EQ(page->presses, 1);
}

TEST(RyLoadingOverlayTest, TickRepaintsOnlyTheSpinnerArea)
{
    OverlayWindow w;
    w.overlay->setActive(true);
    // Activation repaints on its own account; those records are dropped so that what follows
    // belongs to the single tick.
    w.platform.clearRecords();
    w.overlay->animationTimer()->timeout();
    // Spinner (366, 239, 68, 68) grown by thickness 6 + 2.
    const std::vector<RyRect> expected = {RyRect(358, 231, 84, 84)};
    EXPECT_EQ(w.platform.dirtyRects(), expected);
    w.platform.clearRecords();
    w.overlay->setText("Connecting...");
    ASSERT_FALSE(w.platform.dirtyRects().empty());
    // A new text can change the layout, so the whole overlay is repainted and not just the
    // spinner. The last record is the one compared, as the change may leave more than one.
    EXPECT_EQ(w.platform.dirtyRects().back(), RyRect(0, 0, 800, 600));
}

TEST(RyLoadingOverlayTest, FocusOwnerDeletedMeanwhileGetsNothing)
{
    OverlayWindow w;
    auto* edit = new RyLineEdit(&w.root);
    edit->setFocus(true);
    w.overlay->setActive(true);
    // The overlay still remembers this widget as the one to return the focus to. Deactivation must
    // notice that it is gone; a plain stored pointer would be used after the delete.
    delete edit;
    w.overlay->setActive(false);
    EXPECT_FALSE(w.overlay->hasFocus());
}

TEST(RyLoadingOverlayTest, StartAndStopEmitOnlyOnChange)
{
    OverlayWindow w;
    std::vector<bool> changes;
    // The handler takes a reference to the local vector, so changes has to be declared after the
    // window only if nothing emits while the window is torn down; here the overlay is stopped
    // before the test ends.
    RyObject::connectLambda(w.overlay, &RyLoadingOverlay::ActiveChanged,
                            [&changes](const bool& v) { changes.push_back(v); });
    w.overlay->start();
    w.overlay->start();
    w.overlay->stop();
    w.overlay->stop();
    const std::vector<bool> expected = {true, false};
    EXPECT_EQ(changes, expected);
}

TEST(RyLoadingOverlayTest, DestroyedWhileActiveLeavesTheParentUsable)
{
    OverlayWindow w;
    auto* edit = new RyLineEdit(&w.root);
    edit->setFocus(true);
    w.overlay->setActive(true);
    // Deleted without being deactivated, so the destructor itself has to return the focus. The
    // fixture's pointer dangles from here on and must not be used again.
    delete w.overlay;
    EXPECT_TRUE(edit->hasFocus());
    // The resize runs whatever the overlay set up to follow its parent; a hook left behind would
    // reach the deleted overlay here.
    w.root.resize(900, 700);
}
