// The combo box's native drop-down and the pop-up window under it, on a
// private Xvfb under openbox, driven with XTEST: the window's properties and
// placement, picks, the closing paths (each leaving the grabs free for
// another client), a grab held elsewhere sending the box to its in-window
// drop-down, the shape, and events still queued for a closed pop-up.
#include "core/gui/RyMainWindow.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyPopupSurface.h"
#include "core/platform/gui/PopupWindow.h"
#include "support/gui/SignalRecorder.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/OpenboxRunner.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The X window id travels inside a pointer-sized handle, so it is turned into an integer first and
// then cut to the 32 bits of an X id. A null handle gives 0, which showComboWindow takes as no
// window.
std::uint32_t comboWindowIdOf(const RyWidget& widget)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(widget.nativeWindow().handle));
}

// Plays the part of another widget in the same window. It counts each press it receives, which
// shows whether the click that closed a drop-down was also passed on.
class ComboPressCounter : public RyWidget {
public:
    using RyWidget::RyWidget;
    int presses = 0;

protected:
    void mousePressEvent(MouseEvent* event) override
    {
        ++presses;
        event->accept();
    }
};

// A window's place in root coordinates. All four values stay 0 when the server could not answer
// for the window.
struct PopupScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class XvfbPopupFixture : public ::testing::Test {
protected:
    // Each step needs the one before: the display, then a window manager on it, then the
    // application, and last a probe with its own connection to the same server.
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        RY_REQUIRE_OPENBOX(openbox_, server_->display());
        app_ = std::make_unique<RyGuiApplication>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    // Takes things down in the reverse order of need: the window while its application still
    // exists, and the application while the window manager and the display are still up.
    void TearDown() override
    {
        window_.reset();
        probe_.reset();
        app_.reset();
        openbox_.reset();
        display_.reset();
    }
    // The cast is unchecked, so it holds only while the application runs on the X11 integration,
    // as it does under this fixture.
    RyX11PlatformIntegration& integration()
    {
        return *static_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
    }
    // Runs the integration's event loop until the condition holds or the limit in milliseconds
    // passes. The return value tells which, so callers that depend on the result assert it.
    bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000)
    {
        return ry::test::pumpIntegrationUntil(integration(), *app_, done, limitMs);
    }
    // A few rounds with nothing to wait for: what the server had queued is
    // handled, posted callbacks included.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            (void)pumpUntil([] { return true; });
    }
    PopupScreenRect screenRectOf(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(pc, xcb_get_geometry(pc, window), nullptr);
        // Geometry gives a position relative to the parent, which under openbox can be a frame
        // window. Translating the window's (0, 0) to the root gives the real screen position, so
        // only the size is taken from the geometry.
        xcb_translate_coordinates_reply_t* at =
            xcb_translate_coordinates_reply(pc, xcb_translate_coordinates(pc, window, probe_->root(), 0, 0), nullptr);
        PopupScreenRect r;
        if (g != nullptr && at != nullptr)
            r = PopupScreenRect{at->dst_x, at->dst_y, g->width, g->height};
        std::free(g);
        std::free(at);
        return r;
    }
    bool viewable(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window), nullptr);
        // Viewable is more than mapped: all ancestors must be mapped too. A window that no longer
        // exists gives no reply and counts as not viewable.
        const bool result = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return result;
    }
    // The probe's own grabs of pointer and keyboard: true when both were
    // had (and are released again).
    bool probeCanGrab()
    {
        // The integration's requests (ungrab, destroy) carried out first.
        ry::test::settleIntegration(integration());
        xcb_connection_t* pc = probe_->connection();
        // The probe is a separate client, so the server refuses this with a status other than
        // success while the integration holds the pointer. A reply does not mean the grab was
        // given, hence the check of its status.
        xcb_grab_pointer_reply_t* p = xcb_grab_pointer_reply(
            pc,
            xcb_grab_pointer(pc, 0, probe_->root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool pointer = p != nullptr && p->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(p);
        xcb_grab_keyboard_reply_t* k = xcb_grab_keyboard_reply(
            pc, xcb_grab_keyboard(pc, 0, probe_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool keyboard = k != nullptr && k->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(k);
        // Both are released even if only one was had. Ungrabbing affects this client's own grabs
        // only, so it cannot free a grab the pop-up holds.
        xcb_ungrab_pointer(pc, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(pc, XCB_CURRENT_TIME);
        // The releases have to reach the server before the test goes on, or the probe's grab could
        // block the next drop-down.
        probe_->sync();
        return pointer && keyboard;
    }
    // A shown 640 x `height` window with a combo box at (20, boxY) holding
    // `items` items, and a press counter over the rest of the window.
    RyComboBox* showComboWindow(int items, int boxY = 20, int height = 480)
    {
        window_ = std::make_unique<RyMainWindow>("Halvo combo", 640, height);
        // Covers the whole client area and is created before the box, which is then placed within
        // it. Clicks beside the box land on the counter.
        counter_ = new ComboPressCounter(window_.get());
        counter_->setGeometry(0, 0, 640, height);
        auto* box = new RyComboBox(window_.get());
        box->move(20, boxY);
        for (int i = 0; i < items; ++i)
            box->addItem(RyString("row " + std::to_string(i)));
        window_->show();
        const std::uint32_t id = comboWindowIdOf(*window_);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
        // function that returns the box.
        EXPECT_TRUE(pumpUntil([&] { return id != 0 && viewable(id); }));
        settle();
        return box;
    }
    // Gone from the server once the integration's requests are carried out.
    bool windowGone(std::uint32_t window)
    {
        ry::test::settleIntegration(integration());
        return !probe_->windowExists(window);
    }
    // 0 stands for no native drop-down, either because it is closed or because the box fell back
    // to the in-window one. Tests read the id right after showPopup, as it cannot be had from the
    // box once closed.
    std::uint32_t popupIdOf(const RyComboBox& box)
    {
        return box.nativePopup() != nullptr ? box.nativePopup()->windowId() : 0;
    }
    void clickAt(int x, int y)
    {
        // The coordinates are those of the screen, not of a window. The pointer moves first
        // because the server delivers a press at the place where the pointer is.
        probe_->moveTo(x, y);
        probe_->buttonPress(1);
        probe_->buttonRelease(1);
    }
    std::vector<xcb_rectangle_t> shapeOf(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_shape_get_rectangles_reply_t* reply = xcb_shape_get_rectangles_reply(
            pc, xcb_shape_get_rectangles(pc, window, XCB_SHAPE_SK_BOUNDING), nullptr);
        std::vector<xcb_rectangle_t> out;
        if (reply != nullptr) {
            const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply);
            // The rectangles lie inside the reply's memory, so they are copied out before the
            // reply is freed.
            out.assign(r, r + xcb_shape_get_rectangles_rectangles_length(reply));
        }
        std::free(reply);
        return out;
    }
    static bool shapeHolds(const std::vector<xcb_rectangle_t>& rects, int x, int y)
    {
        for (const xcb_rectangle_t& r : rects) {
            // Right and bottom edges are excluded: a rectangle at 0 with width 220 holds x = 219
            // but not 220.
            if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height)
                return true;
        }
        return false;
    }

    // A plain pointer that the fixture does not delete, unlike the members below it, which
    // TearDown resets one by one.
    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<RyGuiApplication> app_;
    std::unique_ptr<ry::test::XProbe> probe_;
    std::unique_ptr<RyMainWindow> window_;
    ComboPressCounter* counter_ = nullptr;
};

class RyComboBoxPopupTest : public XvfbPopupFixture {};
class PopupWindowTest : public XvfbPopupFixture {};

}  // namespace

TEST_F(RyComboBoxPopupTest, AnOverrideRedirectDropDownBelowTheBox)
{
    RyComboBox* box = showComboWindow(3);
    box->showPopup();
    const std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u) << "the native drop-down opened";
    EXPECT_EQ(box->popupOverlay(), nullptr) << "no in-window drop-down";
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    xcb_connection_t* pc = probe_->connection();
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, popup), nullptr);
    ASSERT_NE(a, nullptr);
    // With override redirect the window manager neither moves nor decorates the pop-up, so the
    // exact position checks below can hold under openbox.
    EXPECT_EQ(a->override_redirect, 1);
    std::free(a);
    const std::string wmClass = probe_->propertyText(popup, "WM_CLASS");
    // The property holds two strings, each closed by a zero byte: 2 x (15 + 1) = 32. The length is
    // given because a string built from the literal alone would stop at the first zero.
    EXPECT_EQ(wmClass, std::string("RyComboBoxPopup\0RyComboBoxPopup\0", 32));
    EXPECT_EQ(probe_->property32(popup, "WM_TRANSIENT_FOR"), std::vector<std::uint32_t>{comboWindowIdOf(*window_)});
    const auto type = probe_->property32(popup, "_NET_WM_WINDOW_TYPE");
    EXPECT_EQ(type, std::vector<std::uint32_t>{probe_->atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")});
    const PopupScreenRect owner = screenRectOf(comboWindowIdOf(*window_));
    const PopupScreenRect r = screenRectOf(popup);
    // Three rows of 28 plus 16 of padding make 100. The padding is split evenly, which is why the
    // clicks in other tests start 8 below the top edge.
    EXPECT_EQ(r.height, 3 * 28 + 16);
    EXPECT_EQ(r.width, 220);
    EXPECT_EQ(r.x, owner.x + 20);
    // The box sits 20 below the top of the window and is 34 high, so the drop-down starts right at
    // its lower edge.
    EXPECT_EQ(r.y, owner.y + 20 + 34);
    EXPECT_FALSE(probeCanGrab()) << "the open drop-down holds the pointer and the keyboard";
    box->hidePopup();
    EXPECT_TRUE(windowGone(popup));
    EXPECT_TRUE(probeCanGrab());
}

TEST_F(RyComboBoxPopupTest, OpensAboveTheBoxNearTheBottomOfTheMonitor)
{
    RyComboBox* box = showComboWindow(8, 600, 700);
    const PopupScreenRect owner = screenRectOf(comboWindowIdOf(*window_));
    const int boxTop = owner.y + 600;
    // Checks the setup before the behaviour. Eight rows need 8 x 28 + 16 = 240, and 600 + 34 + 240
    // = 874 is past the screen's 800 even with the window at the very top.
    ASSERT_GT(boxTop + 34 + 240, 800) << "the Xvfb screen is 800 high";
    box->showPopup();
    const std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    const PopupScreenRect r = screenRectOf(popup);
    EXPECT_EQ(r.height, 240);
    EXPECT_EQ(r.y + r.height, boxTop) << "its bottom edge at the box's top edge";
}

TEST_F(RyComboBoxPopupTest, ClicksOnRowsOtherWidgetsAndTheField)
{
    RyComboBox* box = showComboWindow(3);
    SignalRecorder recorder;
    recorder.record(box, "activated", &RyComboBox::activated);
    recorder.record(box, "currentIndexChanged", &RyComboBox::currentIndexChanged);
    const PopupScreenRect owner = screenRectOf(comboWindowIdOf(*window_));

    // The current row (0): "activated" without "currentIndexChanged".
    box->showPopup();
    std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    PopupScreenRect r = screenRectOf(popup);
    // 8 for the padding and 14 for half a row hit the middle of row 0.
    clickAt(r.x + 40, r.y + 8 + 14);
    ASSERT_TRUE(pumpUntil([&] { return !box->isPopupVisible(); }));
    EXPECT_EQ(recorder.count("activated"), 1);
    EXPECT_EQ(recorder.count("currentIndexChanged"), 0);
    EXPECT_TRUE(probeCanGrab());

    // Another row.
    box->showPopup();
    popup = popupIdOf(*box);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    r = screenRectOf(popup);
    // Past the padding and two rows to the middle of the third: 8 + 56 + 14 = 78 below the top
    // edge, which is row 2.
    clickAt(r.x + 40, r.y + 8 + 2 * 28 + 14);
    ASSERT_TRUE(pumpUntil([&] { return !box->isPopupVisible(); }));
    EXPECT_EQ(box->currentIndex(), 2);
    // The recorder is not reset between the steps, so this is the second activation in all.
    EXPECT_EQ(recorder.count("activated"), 2);

    // Another widget of the window: closed, and that widget gets the press.
    box->showPopup();
    popup = popupIdOf(*box);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    const int pressesBefore = counter_->presses;
    // Well clear of both the box and its drop-down, which together end 154 below the top of the
    // window and 240 from its left.
    clickAt(owner.x + 500, owner.y + 400);
    // Waits for both effects of the one click. Checking only that the drop-down closed could look
    // at the counter before the press has reached it.
    ASSERT_TRUE(pumpUntil([&] { return !box->isPopupVisible() && counter_->presses == pressesBefore + 1; }));
    EXPECT_TRUE(probeCanGrab());

    // The field itself: closed, and the same click does not reopen it.
    box->showPopup();
    popup = popupIdOf(*box);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    // The middle of the field: 100 into its width and 17 into its height of 34.
    clickAt(owner.x + 20 + 100, owner.y + 20 + 17);
    // Waiting for the pressed state to end means that the release has been handled as well. The
    // settle after it gives a reopening time to show before the check.
    ASSERT_TRUE(pumpUntil([&] { return !box->isPopupVisible() && !box->getPressed(); }));
    settle();
    EXPECT_FALSE(box->isPopupVisible()) << "the closing click reopened the drop-down";
    EXPECT_TRUE(probeCanGrab());
}

TEST_F(RyComboBoxPopupTest, EscapeClosesAndTheShapeFollowsTheRadii)
{
    RyComboBox* box = showComboWindow(3);
    // The general radius would round all four corners. The popup property overrides it for one, so
    // the shape has to treat corners separately.
    box->setStyleSheet("RyComboBox { border-radius: 6px; popup-border-top-left-radius: 0px; }");
    box->showPopup();
    const std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    const std::vector<xcb_rectangle_t> shape = shapeOf(popup);
    ASSERT_FALSE(shape.empty());
    EXPECT_TRUE(shapeHolds(shape, 0, 0)) << "square top-left corner";
    // The drop-down is 220 x 100 with three rows, so its corner pixels are at 0 and 219 across and
    // at 0 and 99 down.
    EXPECT_FALSE(shapeHolds(shape, 219, 0)) << "rounded top-right corner";
    EXPECT_FALSE(shapeHolds(shape, 0, 99)) << "rounded bottom-left corner";
    EXPECT_TRUE(shapeHolds(shape, 110, 50));

    // 0xff1b is the keysym of Escape. Keycodes depend on the server's keyboard map, so the probe
    // looks the code up.
    probe_->keyPress(probe_->keycodeFor(0xff1b));
    probe_->keyRelease(probe_->keycodeFor(0xff1b));
    ASSERT_TRUE(pumpUntil([&] { return !box->isPopupVisible(); }));
    EXPECT_TRUE(windowGone(popup));
    EXPECT_TRUE(probeCanGrab());
}

TEST_F(RyComboBoxPopupTest, AnEmptyBoxGetsAWellFormedShape)
{
    RyComboBox* box = showComboWindow(0);
    box->showPopup();
    const std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    // With no rows only the padding of 16 is left, so the pop-up is hardly taller than its rounded
    // corners.
    EXPECT_EQ(screenRectOf(popup).height, 16);
    const std::vector<xcb_rectangle_t> shape = shapeOf(popup);
    ASSERT_FALSE(shape.empty());
    // Checks each rectangle against the 220 x 16 window. In so low a strip the top and bottom
    // curves meet, and runs worked out wrongly could stick out.
    for (const xcb_rectangle_t& r : shape) {
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        EXPECT_LE(r.x + r.width, 220);
        EXPECT_LE(r.y + r.height, 16);
    }
    EXPECT_TRUE(shapeHolds(shape, 0, 8)) << "the middle row spans the width";
    EXPECT_TRUE(shapeHolds(shape, 219, 8));
    // Destroying the box with its drop-down open frees the grabs.
    delete box;
    EXPECT_TRUE(windowGone(popup));
    EXPECT_TRUE(probeCanGrab());
}

TEST_F(RyComboBoxPopupTest, AHighlightedSlotDeletesTheBoxFromInsideThePopup)
{
    RyComboBox* box = showComboWindow(3);
    SignalRecorder context;
    // The slot runs while the pop-up is still handling the mouse move, so the box and its
    // drop-down go away beneath code that is on the stack. The recorder serves only as the context
    // object.
    RyObject::connectWithContext(box, &RyComboBox::highlighted, &context, [box](int) { delete box; });
    // Turns null when the box is destroyed. From then on the plain pointer dangles, so the rest of
    // the test uses only this and the saved window id.
    const RyPointer<RyComboBox> alive(box);
    box->showPopup();
    const std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    const PopupScreenRect r = screenRectOf(popup);
    probe_->moveTo(r.x + 40, r.y + 8 + 14);  // row 0, already highlighted
    // 8 + 28 + 14 = 50 below the top edge is the middle of row 1. Only a change of row emits the
    // signal, which is why the first move, over row 0, deletes nothing.
    probe_->moveTo(r.x + 40, r.y + 8 + 28 + 14);
    ASSERT_TRUE(pumpUntil([&] { return alive.isNull(); })) << "the move over row 1 never reached the box";
    EXPECT_TRUE(windowGone(popup));
    EXPECT_TRUE(probeCanGrab());
}

TEST_F(PopupWindowTest, AGrabHeldElsewhereSendsTheBoxToItsInWindowDropDown)
{
    RyComboBox* box = showComboWindow(3);
    xcb_connection_t* pc = probe_->connection();
    // Taken on the probe's connection, so to the server another client has the pointer and the
    // pop-up's own grab must fail.
    xcb_grab_pointer_reply_t* p = xcb_grab_pointer_reply(
        pc,
        xcb_grab_pointer(pc, 0, probe_->root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                         XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(p);
    // Compared again after the failed attempt, to show that no half-opened native pop-up is left
    // registered.
    const std::size_t before = ry::plat::gui::PopupWindow::openCount();
    box->showPopup();
    EXPECT_TRUE(box->isPopupVisible());
    EXPECT_EQ(box->nativePopup(), nullptr);
    ASSERT_NE(box->popupOverlay(), nullptr) << "the in-window drop-down opened instead";
    EXPECT_TRUE(box->popupOverlay()->getVisible());
    EXPECT_EQ(ry::plat::gui::PopupWindow::openCount(), before);
    // Released so that the fixture can close the box and take everything down without a foreign
    // grab in force.
    xcb_ungrab_pointer(pc, XCB_CURRENT_TIME);
    probe_->sync();
    box->hidePopup();
}

TEST_F(PopupWindowTest, TheOwnerLosingTheFocusClosesTheDropDown)
{
    RyComboBox* box = showComboWindow(3);
    const std::uint32_t owner = comboWindowIdOf(*window_);
    xcb_connection_t* pc = probe_->connection();
    // Another client's window to take the focus.
    const std::uint32_t other = xcb_generate_id(pc);
    // The value for override redirect. It keeps the window manager away from this window, so the
    // focus changes only when the test asks for it.
    const std::uint32_t values[] = {1u};
    xcb_create_window(pc, XCB_COPY_FROM_PARENT, other, probe_->root(), 700, 500, 50, 50, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    // X refuses the focus to a window that is not viewable, so it has to be mapped long before the
    // focus is moved to it.
    xcb_map_window(pc, other);
    // The owner must hold the focus first, or there would be none to lose and no FocusOut to close
    // the drop-down.
    xcb_set_input_focus(pc, XCB_INPUT_FOCUS_PARENT, owner, XCB_CURRENT_TIME);
    probe_->sync();
    settle();
    box->showPopup();
    const std::uint32_t popup = popupIdOf(*box);
    ASSERT_NE(popup, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(popup); }));
    xcb_set_input_focus(pc, XCB_INPUT_FOCUS_PARENT, other, XCB_CURRENT_TIME);
    probe_->sync();
    EXPECT_TRUE(pumpUntil([&] { return !box->isPopupVisible(); })) << "the owner's FocusOut closed nothing";
    EXPECT_TRUE(windowGone(popup));
    EXPECT_TRUE(probeCanGrab());
    xcb_destroy_window(pc, other);
    probe_->sync();
}

TEST_F(PopupWindowTest, EventsQueuedForAClosedPopupAreDropped)
{
    // The returned box is not needed. The window only serves as the owner, and the pop-up is
    // opened directly, without a combo box.
    showComboWindow(0);
    int calls = 0;
    ry::plat::gui::PopupCallbacks callbacks;
    // Motion and paint share one counter, since neither may be called once the pop-up is closed.
    // The counter is declared before the pop-up and so outlives it.
    callbacks.motion = [&calls](int, int) { ++calls; };
    callbacks.paint = [&calls](ry::plat::gui::CairoCanvas&) { ++calls; };
    ry::plat::gui::PopupSpec spec;
    spec.owner = comboWindowIdOf(*window_);
    spec.x = 50;
    spec.y = 50;
    spec.width = 100;
    spec.height = 60;
    spec.className = "RyComboBoxPopup";
    auto popup = ry::plat::gui::PopupWindow::open(integration().connection(), integration().presenter(),
                                                  integration().keyTranslator(), spec, callbacks);
    ASSERT_NE(popup, nullptr);
    // Kept because the pop-up object is gone when the late event is made up from this id.
    const std::uint32_t id = popup->window();
    // Motion over it, then the pop-up closes before the loop reads it.
    probe_->moveTo(60, 60);
    // Both points lie inside the pop-up, which covers 50 to 150 across and 50 to 110 down, so the
    // server has motion to report for it.
    probe_->moveTo(70, 70);
    ry::test::settleIntegration(integration());
    popup.reset();
    // Forgets paints and moves delivered while the pop-up was open; only calls after its
    // destruction count.
    calls = 0;
    settle();
    EXPECT_EQ(calls, 0);
    xcb_motion_notify_event_t late{};
    late.response_type = XCB_MOTION_NOTIFY;
    late.event = id;
    // True means the event was taken care of, so it goes no further although no pop-up has this id
    // any more. The callbacks must stay silent as well.
    EXPECT_TRUE(ry::plat::gui::PopupWindow::dispatchEvent(integration().connection(), &late)) << "dropped";
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(probeCanGrab());
}

TEST(PopupWindowShapeTest, RoundedRectanglesFromTheRadii)
{
    using ry::plat::gui::roundedShapeRectangles;
    // Without radii the rows are all alike, so a single rectangle is enough for the whole area.
    const auto square = roundedShapeRectangles(20, 10, {0, 0, 0, 0});
    ASSERT_EQ(square.size(), 1u);
    EXPECT_EQ(square[0].width, 20);
    EXPECT_EQ(square[0].height, 10);
    // Radii past half the smaller side are limited to it: a 16 px high
    // strip with radius 10 rounds with 8.
    const auto strip = roundedShapeRectangles(220, 16, {10, 10, 10, 10});
    ASSERT_FALSE(strip.empty());
    int covered = 0;
    for (const auto& r : strip) {
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, 220);
        // The heights add up to 16 only if the runs neither skip a row nor cover one twice.
        covered += r.height;
    }
    EXPECT_EQ(covered, 16) << "every row has its run";
    // The first run belongs to the top row, where the curve must have cut something off the left.
    EXPECT_GT(strip.front().x, 0);
    // A size without area gives no rectangles at all, even with radii set.
    EXPECT_TRUE(roundedShapeRectangles(0, 10, {1, 1, 1, 1}).empty());
}
