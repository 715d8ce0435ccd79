// The main window over a fake window layer: construction without an
// application, the paint table and frame order, move velocity on an
// injected clock, close refusal, the deletion message on descriptor 1 and
// callbacks posted for a window that was deleted before they ran.
#include "core/gui/RyMainWindow.h"

#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/routing/RyWindowCallbackPosting.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/platform/gui/XWindow.h"
#include "support/gui/FakeWindowIntegration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ry::test::FakeWindowApp;

// Marks its paint in the frame with a 1 x 1 rectangle at the paint area's
// corner, notes the areas, and records the moves that reach it.
class ProbeWindow : public RyMainWindow {
public:
    using RyMainWindow::RyMainWindow;
    // One entry for each paintEvent, holding the area the window passed on rather than the dirty
    // area asked for, so PaintTable can compare the two.
    std::vector<RyRect> painted;
    // Copies of the events, so that deltas and velocities can be checked once the callbacks have
    // returned.
    std::vector<MouseEvent> moves;
    std::vector<int> keys;
    // Read at the moment of a close event, so a test can flip it between two requests to the same
    // window.
    bool refuseClose = false;
    bool hideOnClose = false;

protected:
    void paintEvent(PaintEvent* event) override
    {
        painted.push_back(event->rect());
        // The mark sits at the area's corner, so a full repaint records an operation that starts
        // with "fillRect 0 0 1 1", the text the frame test looks for.
        event->painter()->fillRect(RyRect(event->rect().x, event->rect().y, 1, 1), RyPaintColor(1, 2, 3),
                                   RyPaintColor(1, 2, 3), 0);
    }
    void mouseMoveEvent(MouseEvent* event) override
    {
        moves.push_back(*event);
        event->accept();
    }
    void keyPressEvent(KeyEvent* event) override
    {
        keys.push_back(1);
        event->accept();
    }
    void closeEvent(CloseEvent* event) override
    {
        // Only a refusal is written. Otherwise the event keeps the state it came with, which the
        // close test expects to count as consent.
        if (refuseClose) {
            event->setAccepted(false);
        }
    }
};

RyPlatformPaintEvent paintRequest(const RyRect& dirty)
{
    RyPlatformPaintEvent request;
    request.dirty = dirty;
    return request;
}

// Sets the position alone. The record is given no time, so the velocity test gets its intervals
// from the window's injected clock.
RyMouseEvent moveTo(int x, int y)
{
    RyMouseEvent record;
    record.x = x;
    record.y = y;
    return record;
}

TEST(RyMainWindowTest, ConstructionWithoutGuiApplicationThrowsTheExactText)
{
    try {
        // The absence of a FakeWindowApp is the whole setup here. If the constructor returns, FAIL
        // runs; an exception outside std::runtime_error passes the handler and fails the test as
        // well.
        RyMainWindow window("Halvo", 100, 100);
        FAIL() << "constructed without an application";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "RyGuiApplication instance must exist before creating RyMainWindow.");
    }
}

TEST(RyMainWindowTest, ConstructionAsksForANormalResizableTaskbarWindow)
{
    FakeWindowApp fake;
    ProbeWindow window("Halvo", 320, 200);
    ASSERT_EQ(fake.integration->windows.size(), 1u);
    // What the fake window layer was asked for at creation. The window is not shown in this test,
    // so the record must still say so.
    const auto& record = *fake.integration->windows[0];
    EXPECT_EQ(record.flags.type, 0);
    EXPECT_EQ(record.flags.parent, nullptr);
    EXPECT_TRUE(record.flags.resizable && record.flags.minimizeButton && record.flags.maximizeButton);
    EXPECT_TRUE(record.flags.showInTaskbar);
    EXPECT_FALSE(record.flags.frameless);
    EXPECT_TRUE(record.flags.programClass) << "WM_CLASS names the program";
    EXPECT_FALSE(record.shown);
    EXPECT_EQ(window.width(), 320);
    EXPECT_EQ(window.height(), 200);
    EXPECT_EQ(window.nativeWindow().handle, record.handle);
    EXPECT_EQ(window.className(), RyString("RyMainWindow"));
    const RyList<RyString> classes = window.classHierarchy();
    EXPECT_NE(std::find(classes.begin(), classes.end(), RyString("RyMainWindow")), classes.end());
}

TEST(RyMainWindowTest, WmClassFromTheProgramsName)
{
    struct Case {
        const char* name;
        std::string expected;
    };
    // The lengths are explicit because the expected text holds NUL bytes, at which a plain literal
    // would be cut. "halvo-console" has 13 letters, so two copies with their terminators make 28.
    // The second copy has its first letter raised; "Halvo" and "9lives" have nothing to raise, and
    // an empty name falls back to a fixed class of 21 letters, 44 bytes in all.
    const Case cases[] = {
        {"halvo-console", std::string("halvo-console\0Halvo-console\0", 28)},
        {"Halvo", std::string("Halvo\0Halvo\0", 12)},
        {"9lives", std::string("9lives\09lives\0", 14)},
        {"", std::string("RyPlatformWindowClass\0RyPlatformWindowClass\0", 44)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ry::plat::gui::programWmClass(c.name), c.expected);
    }
}

TEST(RyMainWindowTest, ZeroClientSizeKeepsTheRequestedSize)
{
    FakeWindowApp fake;
    // The fake reports a client area of 0 x 0. The window must then hold on to the constructor's
    // size instead of taking the zeros over.
    fake.integration->clientSizeZero = true;
    RyMainWindow window("Halvo", 300, 150);
    EXPECT_EQ(window.width(), 300);
    EXPECT_EQ(window.height(), 150);
}

TEST(RyMainWindowTest, TitlesInEitherEncodingGiveTheSameText)
{
    FakeWindowApp fake;
    // A one-letter title: its second byte is the terminator, which must not
    // make it read as UTF-16.
    RyMainWindow a("A", 10, 10);
    RyMainWindow b(u"A", 10, 10);
    // The last character lies outside the basic plane: two UTF-16 units here, four UTF-8 bytes in
    // the next title. Converting unit by unit would make the two titles differ.
    RyMainWindow c(std::u16string(u"Gr\u00fc\u00dfe \U0001F600"), 10, 10);
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows, and "e" is one.
    RyMainWindow d("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80", 10, 10);
    EXPECT_EQ(fake.integration->windows[0]->title, RyString("A"));
    EXPECT_EQ(fake.integration->windows[1]->title, RyString("A"));
    EXPECT_EQ(fake.integration->windows[2]->title, fake.integration->windows[3]->title);
    a.setWindowTitle(u"Z\u00e9");
    EXPECT_EQ(fake.integration->windows[0]->title, RyString("Z\xc3\xa9"));
    // The cast picks the narrow overload for a null pointer. The expected result is an empty
    // title, not the previous one kept.
    a.setWindowTitle(static_cast<const char*>(nullptr));
    EXPECT_EQ(fake.integration->windows[0]->title, RyString());
}

TEST(RyMainWindowTest, PaintTable)
{
    struct Case {
        const char* name;
        RyRect dirty;
        bool afterShow;
        bool afterResize;
        RyRect repainted;
    };
    // The window is 100 x 100. In the first row the origin rises from -10 to 0 while the size
    // stays 50 x 50; a plain intersection would give 40 x 40. At 90,90 only 10 x 10 remains of 50
    // x 50. An area with nothing inside the window, or with no size, turns into a repaint of the
    // whole window.
    const Case cases[] = {
        {"negative origin clipped", RyRect(-10, -10, 50, 50), false, false, RyRect(0, 0, 50, 50)},
        {"inside", RyRect(20, 30, 10, 10), false, false, RyRect(20, 30, 10, 10)},
        {"past the edge", RyRect(90, 90, 50, 50), false, false, RyRect(90, 90, 10, 10)},
        {"outside", RyRect(150, 150, 10, 10), false, false, RyRect(0, 0, 100, 100)},
        {"empty dirty", RyRect(0, 0, 0, 0), false, false, RyRect(0, 0, 100, 100)},
        {"first after show", RyRect(20, 30, 10, 10), true, false, RyRect(0, 0, 100, 100)},
        {"first after resize", RyRect(20, 30, 10, 10), false, true, RyRect(0, 0, 100, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application and window for each row, so a pending full repaint cannot carry over
        // from the row before.
        FakeWindowApp fake;
        ProbeWindow window("Halvo", 100, 100);
        window.windowCallbacks().paint(paintRequest(RyRect(0, 0, 0, 0)));  // clears the first full repaint
        if (c.afterShow) {
            window.show();
        }
        if (c.afterResize) {
            // The size is the one the window already has: the resize callback alone is enough to
            // make the next paint a full one.
            fake.integration->windows[0]->callbacks.resize(RyPlatformSize(100, 100));
        }
        // Drops the entry of the setup paint, so that the count of one below refers to the request
        // under test.
        window.painted.clear();
        fake.integration->windows[0]->callbacks.paint(paintRequest(c.dirty));
        ASSERT_EQ(window.painted.size(), 1u);
        EXPECT_EQ(window.painted[0], c.repainted);
        EXPECT_FALSE(window.TEST_fullRepaintPending());
    }
}

TEST(RyMainWindowTest, FrameRunsPushPaintOverlayPopFlushEndPresent)
{
    FakeWindowApp fake;
    ProbeWindow window("Halvo", 100, 100);
    // The overlay is reached by reference through a free function and outlives this test's window,
    // so every field set here is put back further down.
    RyDragFeedback& overlay = dragFeedbackOverlay();
    // Supplies the client size by hand, since the handle belongs to a fake window and has no real
    // one to ask.
    overlay.TEST_setClientSizeQuery([](void*) { return std::optional<RyPlatformSize>(RyPlatformSize(100, 100)); });
    overlay.window = window.nativeWindow();
    overlay.text = RyString("item");
    overlay.x = 10;
    overlay.y = 10;
    overlay.active = true;
    fake.integration->windows[0]->callbacks.paint(paintRequest(RyRect(0, 0, 100, 100)));
    // Reset before the first assertion, because a failing ASSERT returns at once and would leave
    // the overlay active, pointing at a window that is gone.
    overlay.active = false;
    overlay.text = RyString();
    overlay.window = RyNativeWindowRef{};
    overlay.TEST_setClientSizeQuery(nullptr);

    ASSERT_EQ(fake.integration->frames.size(), 1u);
    const std::vector<std::string>& ops = fake.integration->frames[0];
    // Eight is the smallest full frame: begin, pushClip, the probe's fillRect, at least one
    // overlay operation, then popClip, flush, end and present.
    ASSERT_GE(ops.size(), 8u);
    EXPECT_EQ(ops[0], "begin 100 100");
    EXPECT_EQ(ops[1], "pushClip 0 0 100 100");
    // Finding the text at position 0 makes this a prefix check, so the colours that may follow in
    // the operation are not pinned down.
    EXPECT_EQ(ops[2].rfind("fillRect 0 0 1 1", 0), 0u) << ops[2];
    // The overlay's drawing sits between the widgets' paint and the pop.
    EXPECT_NE(ops[3], "popClip");
    // Counted from the end, because the number of operations the overlay adds is left open.
    const std::vector<std::string> tail(ops.end() - 4, ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"popClip", "flush", "end", "present"}));
}

TEST(RyMainWindowTest, NoPainterSkipsTheFrame)
{
    FakeWindowApp fake;
    // Without a painter the paint request must stop early: no paintEvent reaches the widget and no
    // frame is begun.
    fake.integration->makePainters = false;
    ProbeWindow window("Halvo", 100, 100);
    fake.integration->windows[0]->callbacks.paint(paintRequest(RyRect(0, 0, 10, 10)));
    EXPECT_TRUE(window.painted.empty());
    EXPECT_TRUE(fake.integration->frames.empty());
}

TEST(RyMainWindowTest, MoveVelocityFromTheInjectedClock)
{
    FakeWindowApp fake;
    ProbeWindow window("Halvo", 100, 100);
    std::int64_t now = 5'000'000'000;
    // The lambda holds a reference to now, so adding to now moves the window's clock without any
    // waiting.
    window.TEST_setClock([&now] { return now; });
    const auto& callbacks = fake.integration->windows[0]->callbacks;

    callbacks.mouseLeave();  // forget the construction time
    callbacks.mouseMove(moveTo(10, 10));
    // The clock counts nanoseconds, so this is 20 ms. The move from x 10 to x 30 covers 20 pixels
    // in that time, which gives 1000 pixels per second.
    now += 20'000'000;
    callbacks.mouseMove(moveTo(30, 10));
    // The position changes by 5 but the clock stands still. The delta is reported and the velocity
    // must be 0, not the result of a division by zero.
    callbacks.mouseMove(moveTo(35, 12));  // 0 ms later
    callbacks.mouseLeave();
    now += 20'000'000;
    // The pointer left in between, so this move has no predecessor: its deltas are 0 although the
    // position and the clock have both changed.
    callbacks.mouseMove(moveTo(40, 40));

    ASSERT_EQ(window.moves.size(), 4u);
    EXPECT_EQ(window.moves[0].deltaX(), 0);
    EXPECT_EQ(window.moves[0].velocityX(), 0.0);
    EXPECT_EQ(window.moves[1].deltaX(), 20);
    EXPECT_EQ(window.moves[1].deltaY(), 0);
    EXPECT_DOUBLE_EQ(window.moves[1].velocityX(), 1000.0);
    EXPECT_DOUBLE_EQ(window.moves[1].velocityY(), 0.0);
    EXPECT_EQ(window.moves[2].deltaX(), 5);
    EXPECT_EQ(window.moves[2].velocityX(), 0.0);
    EXPECT_EQ(window.moves[2].velocityY(), 0.0);
    EXPECT_EQ(window.moves[3].deltaX(), 0);
    EXPECT_EQ(window.moves[3].deltaY(), 0);
    EXPECT_EQ(window.moves[3].velocityX(), 0.0);
}

TEST(RyMainWindowTest, CloseEventDecidesWhetherTheNativeWindowCloses)
{
    FakeWindowApp fake;
    ProbeWindow window("Halvo", 100, 100);
    EXPECT_TRUE(fake.integration->windows[0]->callbacks.closeRequested());
    window.refuseClose = true;
    EXPECT_FALSE(fake.integration->windows[0]->callbacks.closeRequested());
}

TEST(RyMainWindowTest, ShowAndHideDriveTheWindowAndTheVisibleProperty)
{
    FakeWindowApp fake;
    ProbeWindow window("Halvo", 100, 100);
    std::vector<bool> changes;
    RyObject context;
    RyObject::connectWithContext(&window, &RyWidget::VisibleChanged, &context,
                                 [&changes](const bool& visible) { changes.push_back(visible); });
    // The window has not been shown, yet hiding it is expected to report false, so the property
    // starts out as true before the first show.
    window.hide();
    EXPECT_FALSE(fake.integration->windows[0]->shown);
    window.show();
    // The second show changes nothing and must not add another entry to changes.
    window.show();
    EXPECT_TRUE(fake.integration->windows[0]->shown);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

TEST(RyMainWindowTest, DeletionMessageOnceOnDescriptorOneAfterEarlierPrintf)
{
    FakeWindowApp fake;
    testing::internal::CaptureStdout();
    {
        // This text may still sit in the stdio buffer when the message is written to the
        // descriptor. It comes out first only if the buffer is flushed before the message.
        std::printf("before\n");
        RyMainWindow window("Halvo", 100, 100);
        // The window system destroyed it: the message now, not again later.
        fake.integration->windows[0]->callbacks.destroyed();
    }
    // Read after the inner scope has ended, so the text covers the destroyed callback and the
    // destructor, and a repeated message would show up here.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "before\nMainWindow is being deleted.\n");
}

TEST(RyMainWindowTest, DestroyedByTheWindowSystemEndsTheLoopWithZero)
{
    FakeWindowApp fake;
    testing::internal::CaptureStdout();
    auto window = std::make_unique<RyMainWindow>("Halvo", 100, 100);
    // A value other than 0, so the 0 that exec returns can only come from the window's
    // destruction.
    fake.app->setExitCode(7);
    // Posted rather than called directly, so that the window goes while the loop is running.
    fake.app->postEvent([&] { fake.integration->windows[0]->callbacks.destroyed(); });
    EXPECT_EQ(fake.app->exec(), 0);
    window.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MainWindow is being deleted.\n");
}

TEST(RyMainWindowTest, PostedKeyCallbackForADeletedWindowRunsNothing)
{
    FakeWindowApp fake;
    testing::internal::CaptureStdout();
    auto window = std::make_unique<ProbeWindow>("Halvo", 100, 100);
    // A copy, because the window is deleted before the posted calls run and the test must not
    // depend on the fake's record by then.
    const RyPlatformWindowCallbacks callbacks = fake.integration->windows[0]->callbacks;
    RyKeyEvent key;
    key.key = 65;
    ry::gui::postWindowCallback(callbacks.keyPress, key);
    ry::gui::postWindowCallback(callbacks.mouseMove, moveTo(1, 1));
    // Both callbacks are queued but not yet run. The loop below meets them with their window gone,
    // and a call that still got through would use a deleted object.
    window.reset();
    bool drained = false;
    // Ends the loop, which would otherwise have no reason to return; drained shows that it was
    // reached.
    fake.app->postEventOnLane(
        [&] {
            drained = true;
            fake.app->quit();
        },
        1);
    fake.app->exec();
    EXPECT_TRUE(drained);
    (void)testing::internal::GetCapturedStdout();
}

TEST(RyMainWindowTest, WindowIconSendsTheSmallAndLargePictures)
{
    FakeWindowApp fake;
    RyMainWindow window("Halvo", 100, 100);
    // The empty icon goes first, so the call count of 1 further down belongs to the application
    // icon alone.
    window.setWindowIcon(RyIcon());
    EXPECT_EQ(fake.integration->windows[0]->iconCalls, 0) << "an icon without pictures sends nothing";
    window.setWindowIcon(RyIcon::applicationIcon());
    ASSERT_EQ(fake.integration->windows[0]->iconCalls, 1);
    const auto& icons = fake.integration->windows[0]->icons;
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[0].width, 16);
    EXPECT_EQ(icons[1].width, 32);
}

}  // namespace
