// The main window and the dialog on a private Xvfb under openbox: the
// properties a window manager reads, closing through the manager (wmctrl),
// a subclass that hides on close, and a modal dialog that blocks its owner's
// input, is centred on it and ends when its window is closed.
#include "core/gui/RyMainWindow.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/widgets/RyDialog.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyMessageBox.h"
#include "core/platform/gui/XWindow.h"
#include "support/wait/TestDeadline.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/OpenboxRunner.h"
#include "support/x11/PeerProcess.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

// The window id travels in a pointer-sized handle; X ids have 32 bits, so narrowing loses nothing.
// The result is 0 while the widget has no window, which the modal dialog test checks for.
std::uint32_t windowIdOf(const RyWidget& widget)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(widget.nativeWindow().handle));
}

// Hides itself when asked to close and refuses the close event, so the window is kept and the
// program goes on. The counter shows that one request from the manager arrives as one event.
class HidingWindow : public RyMainWindow {
public:
    using RyMainWindow::RyMainWindow;
    int closes = 0;

protected:
    void closeEvent(CloseEvent* event) override
    {
        ++closes;
        hide();
        event->setAccepted(false);
    }
};

// Counts the mouse presses that reach it and accepts them. Used as a child covering a whole
// window, it shows whether any click got through.
class PressCounter : public RyWidget {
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

// Runs the real application against a private X server with a window manager. A second connection,
// the probe, asks the server directly, so the checks see what other X clients see and not what the
// application believes. Missing programs skip the test instead of failing it.
class RyTopLevelXvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = ry::test::XvfbServer::shared();
        if (server_ == nullptr) {
            GTEST_SKIP() << "no X server for the test (install the package xvfb): "
                         << ry::test::XvfbServer::lastError();
        }
        if (!ry::test::OpenboxRunner::available()) {
            GTEST_SKIP() << "openbox not found (install the package openbox)";
        }
        if (!ry::test::PeerProcess::available("/usr/bin/wmctrl")) {
            GTEST_SKIP() << "wmctrl not found (install the package wmctrl)";
        }
        // The display is set up before the manager and the application are created, since both
        // connect to it, and the manager has to be ready before a test shows its first window.
        display_ = std::make_unique<ry::test::ScopedDisplay>(server_->display());
        openbox_ = std::make_unique<ry::test::OpenboxRunner>(server_->display());
        ASSERT_TRUE(openbox_->ready()) << openbox_->error();
        app_ = std::make_unique<RyGuiApplication>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
        // From here on standard output is held back; TearDown() ends the capture.
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        // A skipped test has no application and started no capture, so there is nothing to fetch.
        if (app_ != nullptr) {
            // The captured text holds the failures' own lines too.
            const std::string captured = testing::internal::GetCapturedStdout();
            // The held-back text is printed only for a failed test; a passing one stays quiet.
            if (HasFailure()) {
                std::fputs(captured.c_str(), stdout);
            }
        }
        // Taken down in the reverse order of use: the two clients first, then the manager, then
        // the display setting. The server is shared and keeps running.
        probe_.reset();
        app_.reset();
        openbox_.reset();
        display_.reset();
    }
    // The cast is unchecked and relies on the application running on the X11 platform, as it does
    // on the display set up here.
    RyX11PlatformIntegration& integration()
    {
        return *static_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
    }
    // Keeps the application's X events flowing while it waits for the condition, which is needed
    // outside exec(). Returns false when the limit passes first.
    bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000)
    {
        return ry::test::pumpIntegrationUntil(integration(), *app_, done, limitMs);
    }
    // Asks the server for the window's map state. A window that no longer exists gives no reply
    // and so -1, which equals none of the states compared with.
    int mapState(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window), nullptr);
        const int state = attrs != nullptr ? attrs->map_state : -1;
        std::free(attrs);
        return state;
    }
    // wmctrl finds a window through the manager's client list, which the
    // manager may fill in only after it mapped the window.
    bool managerLists(std::uint32_t window)
    {
        const auto clients = probe_->property32(probe_->root(), "_NET_CLIENT_LIST");
        return std::find(clients.begin(), clients.end(), window) != clients.end();
    }
    // Mapped and listed are two separate moments, so both are awaited, in that order. Tests that
    // close a window through wmctrl need the second.
    bool waitUntilManaged(std::uint32_t window)
    {
        return pumpUntil([&] { return mapState(window) == XCB_MAP_STATE_VIEWABLE; }) &&
               probe_->waitForProperty(probe_->root(), 10000, [&] { return managerLists(window); });
    }
    // For properties that hold a list of atoms, such as WM_PROTOCOLS: true when the named atom is
    // anywhere in the list.
    bool hasAtom(std::uint32_t window, const char* property, const char* atom)
    {
        const auto atoms = probe_->property32(window, property);
        return std::find(atoms.begin(), atoms.end(), probe_->atom(atom)) != atoms.end();
    }
    // The window's corner (0, 0) translated to root coordinates. This also holds when the manager
    // has put the window inside a frame, where its own x and y would be relative to that frame.
    // Gives (-1, -1) on failure.
    std::pair<int, int> rootOriginOf(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_translate_coordinates_reply_t* at =
            xcb_translate_coordinates_reply(pc, xcb_translate_coordinates(pc, window, probe_->root(), 0, 0), nullptr);
        const std::pair<int, int> origin = at != nullptr ? std::pair<int, int>(at->dst_x, at->dst_y)
                                                         : std::pair<int, int>(-1, -1);
        std::free(at);
        return origin;
    }
    // The centre in root coordinates, from the window's own size without the manager's frame. Both
    // replies are needed; if either fails the result is (-1, -1), and both are freed in any case.
    std::pair<int, int> centreOf(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(pc, xcb_get_geometry(pc, window), nullptr);
        xcb_translate_coordinates_reply_t* at =
            xcb_translate_coordinates_reply(pc, xcb_translate_coordinates(pc, window, probe_->root(), 0, 0), nullptr);
        std::pair<int, int> centre(-1, -1);
        if (geometry != nullptr && at != nullptr) {
            centre = {at->dst_x + geometry->width / 2, at->dst_y + geometry->height / 2};
        }
        std::free(geometry);
        std::free(at);
        return centre;
    }
    // Ends the loop with 99 when `what` never happened.
    // A loop run's hang limit: 20 s in the normal build, scaled to this one
    // (the manager, the probe and the application all run several times
    // slower under the sanitizers).
    int armDeadline(const char* what)
    {
        // The timer takes microseconds as an int: the unscaled 20 s are 20,000,000, and the scaled
        // value has to stay below about 2.1 thousand million.
        const std::chrono::microseconds limit = ry::test::scaledLimit(std::chrono::milliseconds(20000));
        // Returns the timer's id, which the caller removes once its loop has ended. The text is
        // captured as a pointer and so has to outlive the timer; the callers pass string literals.
        return app_->addTimer(
            [this, what] {
                ADD_FAILURE() << what;
                // With this code the caller's check of the loop's result fails too, next to the
                // failure added here.
                app_->setExitCode(99);
                app_->quit();
            },
            static_cast<int>(limit.count()), true, 0);
    }

    // Borrowed from the shared server; the fixture does not delete it.
    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<RyGuiApplication> app_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

// Checks the properties that a manager reads from a mapped main window, then lets another process
// close it and expects the loop to end with 0.
TEST_F(RyTopLevelXvfbTest, MainWindowPropertiesAndCloseThroughTheManagerEndsTheLoop)
{
    RyMainWindow window("Halvo main window", 320, 200);
    window.setWindowIcon(RyIcon::applicationIcon());
    window.show();
    const std::uint32_t id = windowIdOf(window);
    ASSERT_TRUE(waitUntilManaged(id));
    EXPECT_TRUE(hasAtom(id, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL"));
    // With this protocol listed the manager asks the window to close. Without it a manager may cut
    // the client's connection instead.
    EXPECT_TRUE(hasAtom(id, "WM_PROTOCOLS", "WM_DELETE_WINDOW"));
    EXPECT_EQ(probe_->propertyText(id, "WM_CLASS"), ry::plat::gui::programWmClass(program_invocation_short_name))
        << "the main window is grouped with the program";
    const std::vector<std::uint32_t> icon = probe_->property32(id, "_NET_WM_ICON");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // The property is a run of images, each a width, a height and then width * height pixels. The
    // 16 x 16 image takes 2 + 256 values, so the next one starts at 258. The condition makes sure
    // that both size values can be read.
    for (std::size_t at = 0; at + 2 <= icon.size();) {
        sizes.emplace_back(icon[at], icon[at + 1]);
        at += 2 + static_cast<std::size_t>(icon[at]) * icon[at + 1];
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 16}, {32, 32}}));
    // WM_HINTS: InputHint and StateHint set, input true, NormalState (1);
    // without the input hint some managers never give it the keyboard.
    const std::vector<std::uint32_t> hints = probe_->property32(id, "WM_HINTS");
    ASSERT_GE(hints.size(), 3u);
    // Only the two lowest flag bits are compared, so other hints may be set as well.
    EXPECT_EQ(hints[0] & 3u, 3u);
    EXPECT_EQ(hints[1], 1u);
    EXPECT_EQ(hints[2], 1u);

    // The title given to wmctrl has to match the window's. The request may arrive before or during
    // exec(), which handles it either way.
    ry::test::PeerProcess closer({"/usr/bin/wmctrl", "-c", "Halvo main window"});
    ASSERT_TRUE(closer.started());
    const int deadline = armDeadline("closing through the window manager never ended the loop");
    EXPECT_EQ(app_->exec(), 0);
    app_->removeTimer(deadline);
}

TEST_F(RyTopLevelXvfbTest, ALostServerConnectionDestroysTheWindowsAndEndsTheLoop)
{
    RyMainWindow window("Halvo lost connection", 320, 200);
    window.show();
    const std::uint32_t id = windowIdOf(window);
    // The mapped state is enough here, as the window is not closed through the manager.
    ASSERT_TRUE(pumpUntil([&] { return mapState(id) == XCB_MAP_STATE_VIEWABLE; }));
    // The server drops the client that owns the window: our connection.
    xcb_kill_client(probe_->connection(), id);
    // Waits until the server has handled the kill, so the connection is already cut when the loop
    // starts.
    probe_->sync();
    // A code that nothing else in the test uses: a final 0 can then only have been set while the
    // loop ran.
    app_->setExitCode(7);
    const int deadline = armDeadline("a lost connection never ended the loop");
    EXPECT_EQ(app_->exec(), 0) << "the main window's destroyed callback ends the loop with 0";
    app_->removeTimer(deadline);
    EXPECT_FALSE(app_->isRunning());
}

TEST_F(RyTopLevelXvfbTest, ASubclassThatHidesOnCloseIsUnmappedAndRunsOn)
{
    HidingWindow window("Halvo hiding window", 320, 200);
    window.show();
    const std::uint32_t id = windowIdOf(window);
    ASSERT_TRUE(waitUntilManaged(id));
    ry::test::PeerProcess closer({"/usr/bin/wmctrl", "-c", "Halvo hiding window"});
    ASSERT_TRUE(closer.started());
    // Waits for the event and for its effect on the server together, since the unmapping reaches
    // the server some time after hide() was called.
    ASSERT_TRUE(pumpUntil([&] { return window.closes == 1 && mapState(id) == XCB_MAP_STATE_UNMAPPED; }))
        << "the window was not hidden";
    EXPECT_TRUE(app_->isRunning());
    // The window is unmapped but not destroyed, so it could be shown again.
    EXPECT_TRUE(probe_->windowExists(id));
    EXPECT_FALSE(window.getVisible());
}

// The dialog's exec() does not return until the dialog ends, so the checks run from a repeating
// timer inside that loop, as small steps that return at once when their condition does not hold
// yet.
TEST_F(RyTopLevelXvfbTest, ModalDialogBlocksItsOwnerIsCentredAndEndsWhenClosed)
{
    RyMainWindow owner("Halvo owner", 640, 480);
    auto* counter = new PressCounter(&owner);
    // The counter fills the owner, so a click that gets past the block lands on it wherever it
    // hits.
    counter->setGeometry(0, 0, 640, 480);
    owner.show();
    const std::uint32_t ownerId = windowIdOf(owner);
    // The manager places the owner as it maps it; the dialog is centred on
    // the position this side knows, so it waits until that is the placed one.
    ASSERT_TRUE(waitUntilManaged(ownerId));
    ASSERT_TRUE(pumpUntil([&] {
        const RyRect known = owner.geometry();
        return std::pair<int, int>(known.x, known.y) == rootOriginOf(ownerId);
    })) << "the owner's placed position never reached the application";

    auto* dialog = new RyDialog(&owner);
    dialog->setWindowTitle("Halvo dialog");
    dialog->resize(300, 160);
    std::uint32_t dialogId = 0;
    bool checked = false;
    // Declared outside the timer's function, so the process object lives on after the tick that
    // started it.
    std::unique_ptr<ry::test::PeerProcess> closer;
    const int deadline = armDeadline("the dialog's run never ended");
    // Steps on the running dialog, each once its condition holds.
    int step = 0;
    // The function captures the locals by reference, so the timer has to be removed before they go
    // out of scope. It fires every 10 ms.
    const int ticker = app_->addTimer(
        [&] {
            if (step == 0) {
                dialogId = windowIdOf(*dialog);
                // The dialog gets its window only while it is being run, so the id is read again
                // at each tick until the window exists and is mapped.
                if (dialogId == 0 || mapState(dialogId) != XCB_MAP_STATE_VIEWABLE) {
                    return;
                }
                EXPECT_TRUE(hasAtom(dialogId, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG"));
                EXPECT_TRUE(hasAtom(dialogId, "_NET_WM_STATE", "_NET_WM_STATE_MODAL"));
                const auto transient = probe_->property32(dialogId, "WM_TRANSIENT_FOR");
                EXPECT_EQ(transient, std::vector<std::uint32_t>{ownerId});
                EXPECT_EQ(probe_->propertyText(dialogId, "WM_CLASS"),
                          ry::plat::gui::programWmClass(program_invocation_short_name));
                const auto dialogCentre = centreOf(dialogId);
                const auto ownerCentre = centreOf(ownerId);
                // The two centres may be up to 40 px apart on each axis, as the manager has a say
                // in the final position.
                EXPECT_LE(std::abs(dialogCentre.first - ownerCentre.first), 40);
                EXPECT_LE(std::abs(dialogCentre.second - ownerCentre.second), 40);
                // A click on the owner, away from the dialog.
                const auto ownerOrigin = centreOf(ownerId);
                // Despite its name, ownerOrigin holds the owner's centre. Going 300 left and 220
                // up ends 20 px inside the 640 x 480 owner's left and top edges. The 300 x 160
                // dialog reaches only 150 and 80 px from its centre, so the click misses it.
                probe_->moveTo(ownerOrigin.first - 300, ownerOrigin.second - 220);
                probe_->buttonPress(1);
                probe_->buttonRelease(1);
                step = 1;
                return;
            }
            if (step == 1) {
                // The click went through the integration by now (its
                // round trip); give it one more pass, then close.
                ry::test::settleIntegration(integration());
                // Closing waits for a later tick, so a press that did get through would be counted
                // before the dialog ends.
                step = 2;
                return;
            }
            if (step == 2) {
                // wmctrl would not find the dialog before the manager lists it, and it is started
                // only once.
                if (!managerLists(dialogId)) {
                    return;
                }
                // Shows that the steps really ran. Without it a dialog that ended early with 0
                // would pass unexamined.
                checked = true;
                closer = std::make_unique<ry::test::PeerProcess>(
                    std::vector<std::string>{"/usr/bin/wmctrl", "-c", "Halvo dialog"});
                // No branch handles step 3, so later ticks do nothing until the dialog has closed.
                step = 3;
            }
        },
        10'000, false, 1);
    const int result = dialog->exec();
    // Both timers go before the locals they refer to, and before the deadline could fire in a
    // later loop.
    app_->removeTimer(ticker);
    app_->removeTimer(deadline);
    EXPECT_TRUE(checked);
    EXPECT_EQ(result, 0) << "closing the dialog's window rejects it";
    EXPECT_EQ(counter->presses, 0) << "a click on the blocked owner reached its widgets";
    // The block must be lifted once the modal run is over, or the owner would stay deaf to input.
    EXPECT_TRUE(owner.platformWindow()->isEnabled());
    delete dialog;
}

TEST_F(RyTopLevelXvfbTest, MessageBoxHeightCapFollowsTheWorkArea)
{
    // The box may be as high as the manager's work area less 80 px, so the area has to be larger
    // than that for the cap to mean anything.
    const int workArea = integration().workAreaHeight();
    ASSERT_GT(workArea, 80) << "openbox sets _NET_WORKAREA";
    EXPECT_LE(workArea, 800);
    RyMessageBox box;
    EXPECT_EQ(box.heightCap(), workArea - 80);
    // 204,800 characters need far more room than any screen gives, so the cap and not the text
    // decides the height.
    box.setInformativeText(RyString(std::string(200 * 1024, 'x')));
    EXPECT_LE(box.height(), workArea - 80);
}

}  // namespace

namespace {

// The window's pixels as 0xRRGGBB (a 24/32-bit root), empty when the server
// refused the read.
std::vector<std::uint32_t> windowPixels(ry::test::XProbe& probe, std::uint32_t window, int width, int height)
{
    xcb_connection_t* c = probe.connection();
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    std::vector<std::uint32_t> pixels;
    // Accepts only four bytes per pixel without padding. Any other depth, like a refused read,
    // leaves the result empty, and callers check for that before they index it.
    if (image != nullptr && xcb_get_image_data_length(image) == width * height * 4) {
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        pixels.assign(data, data + std::size_t(width) * height);
        // The fourth byte carries no colour and may hold anything, so it is cleared for the
        // comparisons with plain 0xRRGGBB values.
        for (std::uint32_t& p : pixels)
            p &= 0xFFFFFFu;
    }
    std::free(image);
    return pixels;
}

// Relative luminance of 0xRRGGBB (sRGB), and the contrast ratio of two.
double luminanceOf(std::uint32_t rgb)
{
    // Looks at the lowest byte only, so the caller shifts the wanted channel down first. The value
    // is turned from its encoded form into linear light before the weights are applied.
    const auto channel = [](std::uint32_t v) {
        const double c = double(v & 0xFFu) / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black 0.
    return 0.2126 * channel(rgb >> 16) + 0.7152 * channel(rgb >> 8) + 0.0722 * channel(rgb);
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, and black on white gives 1.05 / 0.05 = 21.
double contrastOf(std::uint32_t a, std::uint32_t b)
{
    const double la = luminanceOf(a);
    const double lb = luminanceOf(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of the rectangle have: a label's ground.
std::uint32_t groundOf(const std::vector<std::uint32_t>& pixels, int stride, const RyRect& r)
{
    // The rectangle has to lie inside the image, as the index is not checked. The stride is the
    // image's width in pixels.
    std::map<std::uint32_t, int> counts;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            ++counts[pixels[std::size_t(y) * stride + x]];
    std::uint32_t best = 0;
    // Below any real count, so the first colour is taken. On a tie the smaller colour value wins,
    // since the map is sorted and only a higher count replaces it. An empty rectangle gives 0,
    // which reads as black.
    int most = -1;
    for (const auto& [colour, count] : counts)
        if (count > most) {
            best = colour;
            most = count;
        }
    return best;
}

}  // namespace

// A message box in its own window paints the ground its style gives (the
// dialog's white) behind its labels, not the window's black.
TEST_F(RyTopLevelXvfbTest, AMessageBoxInItsOwnWindowPaintsItsStyledGroundBehindItsLabels)
{
    RyMainWindow owner("Halvo owner", 640, 480);
    owner.show();
    ASSERT_TRUE(waitUntilManaged(windowIdOf(owner)));
    auto* box = new RyMessageBox(&owner);
    box->setWindowTitle("Halvo message");
    box->setText(RyString("The console ended unexpectedly last time."));
    box->setInformativeText(RyString("A crash report was written and can be sent."));
    // Unlike a dialog's exec(), this returns while the box is still showing, so the test itself
    // pumps the events.
    box->open();
    ASSERT_NE(box->ownWindow(), nullptr) << "the box opened in a window of its own";
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(box->ownWindow()->nativeHandle()));
    ASSERT_TRUE(pumpUntil([&] { return mapState(id) == XCB_MAP_STATE_VIEWABLE; }));
    const int w = box->width();
    const int h = box->height();
    std::vector<std::uint32_t> pixels;
    // The label's rectangle in the box's coordinates, which are those of the window's pixels. Each
    // parent's offset is added on the way up: a label at (10, 20) in a container at (5, 5) lies at
    // (15, 25).
    const auto labelRect = [&](RyLabel* label) {
        int x = 0;
        int y = 0;
        // This w is a widget and hides the width of the same name. The walk stops at the box,
        // whose own position must not be added.
        for (RyWidget* w = label; w != nullptr && w != box; w = w->parentWidget()) {
            x += w->geometry().x;
            y += w->geometry().y;
        }
        return RyRect(x, y, label->width(), label->height());
    };
    // Painted once the integration presented the first frame: the text
    // label's ground stops being the window's initial black.
    ASSERT_TRUE(pumpUntil([&] {
        // Read anew at each try; the last read stays in pixels and is what the checks below look
        // at.
        pixels = windowPixels(*probe_, id, w, h);
        // The empty check has to come first, because groundOf() would index into an empty list
        // after a refused read.
        return !pixels.empty() && groundOf(pixels, w, labelRect(box->textLabel())) != 0u;
    })) << "the text label's ground stayed black";
    for (RyLabel* label : {box->textLabel(), box->informativeLabel()}) {
        const RyRect r = labelRect(label);
        // A label squeezed to no height would have no pixels, and its ground would read as black
        // for the wrong reason.
        ASSERT_GT(r.height, 0) << label->getText().toStdString() << ": the label has room to show";
        const std::uint32_t ground = groundOf(pixels, w, r);
        EXPECT_EQ(ground, 0xFFFFFFu) << label->getText().toStdString();
        // The text's own pixels read against that ground at 4.5:1 or better.
        std::uint32_t ink = ground;
        // Starts from the ground and keeps the darkest pixel found. Glyph edges are blended with
        // the ground, so the darkest pixel is the closest to the text's real colour.
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                if (luminanceOf(pixels[std::size_t(y) * w + x]) < luminanceOf(ink))
                    ink = pixels[std::size_t(y) * w + x];
        // Text that was not drawn leaves ink equal to ground, a ratio of 1, and fails here. On
        // white, 4.5 needs an ink luminance of at most 1.05 / 4.5 - 0.05, about 0.18.
        EXPECT_GE(contrastOf(ink, ground), 4.5) << label->getText().toStdString();
    }
    // The middle half of the width in rows 4 to 11, to see that the ground is painted near the
    // box's top edge and not only behind the labels.
    EXPECT_EQ(groundOf(pixels, w, RyRect(w / 4, 4, w / 2, 8)), 0xFFFFFFu) << "the dialog's top band";
    // Deleted while its owner still exists; the owner is a local and goes at the end of the test.
    delete box;
}
