// The list view on the real input path: XTEST input on a private Xvfb, the
// X11 window layer's records (buttons, double clicks, wheel buttons) routed
// into a widget tree, and the completer's pop-up inside its window.
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/SignalRecorder.h"
#include "ListViewTestModels.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <any>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// A window whose records reach a widget root holding one list view at
// (10, 10), 200 x 200.
class RyListViewX11Test : public ::testing::Test {
protected:
    // Builds the chain from the X server to the view: the application and its integration, the
    // widget tree, then the native window whose callbacks feed that tree. It returns only when the
    // window is viewable and its place on the screen is known, because the tests send input by
    // screen position.
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
        app_ = std::make_unique<RyGuiApplication>();
        // The cast gives null if the application did not choose the X11 platform, and the check
        // then stops the test before the pointer is used. The application keeps ownership; this is
        // only a view of it.
        integration_ = dynamic_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
        ASSERT_NE(integration_, nullptr);
        platform_ = std::make_unique<FakeGuiPlatform>();
        root_ = std::make_unique<RyWidget>();
        root_->resize(300, 260);
        view_ = new RyListView(root_.get());
        view_->setGeometry(10, 10, 200, 200);
        view_->setModel(&model_);

        RyPlatformWindowCallbacks callbacks;
        // Makes one handler per event type, so the four mouse callbacks share the same conversion
        // and differ only in the type they pass on. The handlers read root_ when they are called,
        // not when they are made.
        const auto mouse = [this](std::int32_t type) {
            return [this, type](const RyMouseEvent& e) {
                (void)ry::gui::dispatchMouseEvent(root_.get(),
                                                  MouseEvent(type, e.x, e.y, e.button, e.ctrl, e.shift, e.alt));
            };
        };
        callbacks.mousePress = mouse(Event::MouseButtonPress);
        callbacks.mouseDoubleClick = mouse(Event::MouseButtonDblClick);
        callbacks.mouseRelease = mouse(Event::MouseButtonRelease);
        callbacks.mouseMove = mouse(Event::MouseMove);
        callbacks.wheel = [this](const RyMouseEvent& e) {
            (void)ry::gui::dispatchWheelEvent(root_.get(),
                                              WheelEvent(e.x, e.y, e.wheelDelta, e.ctrl, e.shift, e.alt));
        };
        window_ = std::make_unique<RyX11PlatformWindow>(integration_, RyString("list"), 300, 260, callbacks,
                                                        RyPlatformWindowFlags());
        // Gives the widget tree the handle of the real window. Widgets below the root find their
        // window through it, which the completer test relies on.
        root_->setNativeWindow({window_->nativeHandle(), window_.get()});
        window_->show();
        xcb_connection_t* pc = probe_->connection();
        const std::uint32_t id = window_->windowId();
        // Showing a window is asynchronous, and the pointer input would miss a window that is not
        // mapped yet. The state is asked over the probe's own connection, so the answer is the
        // server's and not the window layer's own record. A failed request gives null, counts as
        // not viewable, and is tried again.
        ASSERT_TRUE(pump([&] {
            xcb_get_window_attributes_reply_t* attrs =
                xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, id), nullptr);
            const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            // xcb replies are allocated with malloc and belong to the caller. free accepts null,
            // so the failed case needs no branch.
            std::free(attrs);
            return viewable;
        }));
        // The pointer is moved in root window coordinates, so the window's (0, 0) is translated
        // once here. Its position on the screen is not assumed.
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            pc, xcb_translate_coordinates(pc, id, probe_->root(), 0, 0), nullptr);
        ASSERT_NE(origin, nullptr);
        originX_ = origin->dst_x;
        originY_ = origin->dst_y;
        std::free(origin);
    }
    // The window goes first because its callbacks reach into root_, and the root then takes the
    // view with it. The application follows, since integration_ points into it, and the display is
    // released last. Resetting a pointer that a test has already emptied does nothing.
    void TearDown() override
    {
        window_.reset();
        root_.reset();
        platform_.reset();
        app_.reset();
        probe_.reset();
        display_.reset();
    }
    // Runs the integration and the application until the condition holds. The result is false if
    // it never does, so callers assert on it.
    bool pump(const std::function<bool()>& done)
    {
        return ry::test::pumpIntegrationUntil(*integration_, *app_, done, 20000);
    }
    // The pointer over row `row` of the view (margin 6, rows of 34).
    void pointAtRow(int row)
    {
        // The view lies 10 px into the window, and the extra 30 and 10 px keep the pointer off the
        // edges of the row. Row 2 gives originY_ + 10 + 6 + 68 + 10. This holds only while the
        // view is not scrolled.
        probe_->moveTo(originX_ + 10 + 30, originY_ + 10 + 6 + 34 * row + 10);
    }
    // In X a wheel step is a button too: 1 is left, 3 is right, 4 is wheel up and 5 is wheel down.
    // One press and release therefore serves for clicks and for scrolling.
    void click(std::uint8_t button)
    {
        probe_->buttonPress(button);
        probe_->buttonRelease(button);
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::XProbe> probe_;
    std::unique_ptr<RyGuiApplication> app_;
    RyX11PlatformIntegration* integration_ = nullptr;
    std::unique_ptr<FakeGuiPlatform> platform_;
    // A member, not owned by the view, so it outlives the widget tree that TearDown destroys.
    // Forty rows of 34 exceed the 188 px of content, which is why the bar is visible.
    CountedRowsModel model_{40};
    std::unique_ptr<RyWidget> root_;
    RyListView* view_ = nullptr;
    std::unique_ptr<RyX11PlatformWindow> window_;
    int originX_ = 0;
    int originY_ = 0;
};

}  // namespace

TEST_F(RyListViewX11Test, RightClickRequestsTheContextMenu)
{
    SignalRecorder recorder;
    recorder.recordByName<RyModelIndex, int, int>(view_, "contextMenuRequested");
    pointAtRow(2);
    click(3);  // the right button
    // The click travels through the server and comes back as an event, so nothing has been
    // recorded until the pump has run.
    ASSERT_TRUE(pump([&] { return recorder.count("contextMenuRequested") == 1; }));
    EXPECT_EQ(std::any_cast<RyModelIndex>(recorder.argsOf("contextMenuRequested")[0]).row(), 2);
    // The right press also moves the current index, so a menu opened from the signal acts on the
    // row under the pointer.
    EXPECT_EQ(view_->selectionModel()->currentIndex().row(), 2);
}

TEST_F(RyListViewX11Test, TwoQuickClicksDoubleClickThenActivate)
{
    SignalRecorder recorder;
    recorder.recordByName<RyModelIndex>(view_, "clicked");
    recorder.recordByName<RyModelIndex>(view_, "doubleClicked");
    recorder.recordByName<RyModelIndex>(view_, "activated");
    pointAtRow(1);
    click(1);
    click(1);
    // Waits for activated because it comes last; by then the other two have been recorded. The
    // second press arrives as a double click, so clicked appears just once in the list.
    ASSERT_TRUE(pump([&] { return recorder.count("activated") == 1; }));
    EXPECT_EQ(recorder.names(), (std::vector<RyString>{"clicked", "doubleClicked", "activated"}));
    EXPECT_EQ(std::any_cast<RyModelIndex>(recorder.argsOf("activated")[0]).row(), 1);
}

TEST_F(RyListViewX11Test, WheelButtonFiveScrollsDown)
{
    ASSERT_TRUE(view_->verticalScrollBar()->getVisible());
    pointAtRow(1);
    click(5);
    ASSERT_TRUE(pump([&] { return view_->verticalScrollBar()->value() > 0; }));
    // One wheel step moves the bar by one row height, 34. The wait above asks only for a move, so
    // a wrong distance fails here with its value instead of timing out.
    EXPECT_EQ(view_->verticalScrollBar()->value(), 34);
    click(4);
    ASSERT_TRUE(pump([&] { return view_->verticalScrollBar()->value() == 0; }));
}

TEST_F(RyListViewX11Test, CompleterPopupLiesInsideItsWindow)
{
    auto* edit = new RyLineEdit(root_.get());
    edit->setGeometry(20, 60, 150, 28);
    RyCompleter completer;
    completer.setWidget(edit);
    RyList<RyString> candidates;
    for (const char* text : {"alpha", "beta", "gamma"})
        candidates.append(RyString(text));
    completer.setCandidates(candidates);
    completer.complete();
    // The pop-up is a child of the root and shares its window. Its top is the bottom of the edit,
    // 60 + 28 = 88, and it must end within the client area because it cannot draw outside it.
    RyListView* popup = completer.popup();
    ASSERT_TRUE(completer.isPopupVisible());
    EXPECT_EQ(popup->parent(), root_.get());
    EXPECT_EQ(popup->nativeWindow().handle, window_->nativeHandle()) << "no window of its own";
    const RyRect g = popup->windowGeometry();
    EXPECT_EQ(g.x, 20);
    EXPECT_EQ(g.y, 88);
    const RyPlatformSize client = window_->clientSize();
    EXPECT_LE(g.x + g.width, client.width);
    EXPECT_LE(g.y + g.height, client.height);
    // A click on a row of the pop-up accepts it; the edit keeps the focus.
    SignalRecorder recorder;
    recorder.record(&completer, "activated", &RyCompleter::activated);
    // One margin of 6 and one row of 34 down, plus 10 px into the row, points at the second
    // candidate, "beta".
    probe_->moveTo(originX_ + g.x + 30, originY_ + g.y + 6 + 34 + 10);
    click(1);
    ASSERT_TRUE(pump([&] { return recorder.count("activated") == 1; }));
    EXPECT_EQ(std::any_cast<RyString>(recorder.argsOf("activated")[0]).toStdString(), "beta");
    EXPECT_FALSE(completer.isPopupVisible());
    // The edit and the pop-up belong to the root, while the completer is local to this test. It is
    // detached and the tree destroyed while it is still alive, so neither is left to the later
    // TearDown, which then finds root_ empty.
    completer.setWidget(nullptr);
    root_.reset();
}
