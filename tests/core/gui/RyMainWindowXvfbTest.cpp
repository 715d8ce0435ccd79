// The main window's frame flags, titles, picture icons and About box on a
// private Xvfb: the properties before the window is mapped, and under
// openbox the states the manager takes over once it is; activation with and
// without a manager, and the work area windows are centred in.
#include "core/gui/RyMainWindow.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/widgets/RyDialog.h"
#include "core/gui/base/RyWidgetPlatform.h"
#include "core/platform/gui/XWindow.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/OpenboxRunner.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bits of the functions word in _MOTIF_WM_HINTS. Decorations are numbered separately: 32 means
// close here and the minimise button in the line below, so the two sets must not be mixed.
constexpr std::uint32_t kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8, kFuncMaximize = 16, kFuncClose = 32;
constexpr std::uint32_t kDecorMinimize = 32, kDecorMaximize = 64;

// The native handle carries the X window id in a pointer-sized value. X ids fit in 32 bits, so the
// narrowing loses nothing.
std::uint32_t frameWindowId(const RyWidget& widget)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(widget.nativeWindow().handle));
}

// A square picture in one opaque colour, so a reader of the property can recognise it by its first
// pixel. The side is widened before multiplying, which keeps the product out of int.
ry::plat::gui::NativeIcon framePicture(int side)
{
    ry::plat::gui::NativeIcon picture;
    picture.width = side;
    picture.height = side;
    picture.argb.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0xFFDC9A54u);
    return picture;
}

// Runs the real X11 integration against an Xvfb server and looks at the result as a second client
// through the probe. Changes made through a window must be flushed or pumped before the probe is
// asked, because the two see each other only by way of the server.
class RyMainWindowXvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        // Built after the display is in place, since the application and its windows are to run on
        // the private server.
        app_ = std::make_unique<RyGuiApplication>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override
    {
        // The clients go first and the display setting last, so the application shuts down while
        // the manager and its display are still there. Windows local to a test body are already
        // gone by now.
        probe_.reset();
        app_.reset();
        openbox_.reset();
        display_.reset();
    }
    // The manager for the cases that need one; false (and a skip) without.
    bool startOpenbox()
    {
        if (!ry::test::OpenboxRunner::available()) {
            return false;
        }
        openbox_ = std::make_unique<ry::test::OpenboxRunner>(server_->display());
        // A manager that was started but did not become ready also gives false, so the caller
        // skips instead of waiting for states nobody will set.
        return openbox_->ready();
    }
    RyX11PlatformIntegration& integration()
    {
        // The cast is unchecked and relies on the application having picked the X11 integration.
        return *static_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
    }
    void flush() { ry::test::settleIntegration(integration()); }
    // Keeps the application's events moving while it waits, which a plain sleep would not do. The
    // result is false if the condition has not come true within the limit, so callers assert on
    // it.
    bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000)
    {
        return ry::test::pumpIntegrationUntil(integration(), *app_, done, limitMs);
    }
    // Tests for membership, not equality: other atoms in the list do not matter, and an empty list
    // gives false.
    bool hasAtom(std::uint32_t window, const char* property, const char* atom)
    {
        const auto atoms = probe_->property32(window, property);
        return std::find(atoms.begin(), atoms.end(), probe_->atom(atom)) != atoms.end();
    }
    std::uint32_t propertyType(std::uint32_t window, const char* name)
    {
        xcb_connection_t* pc = probe_->connection();
        // A length of 0 asks for the type without any data. A property that does not exist has
        // type 0, the same value a failed request gives here.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            pc, xcb_get_property(pc, 0, window, probe_->atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
        const std::uint32_t type = reply != nullptr ? reply->type : 0;
        std::free(reply);
        return type;
    }
    bool viewable(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window), nullptr);
        // Viewable is stricter than mapped: the ancestors must be mapped too, including a frame
        // the manager put around the window. A window that no longer exists has no attributes and
        // counts as not viewable.
        const bool result = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return result;
    }

    // Not owned by the fixture, and TearDown leaves it alone.
    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<RyGuiApplication> app_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

TEST_F(RyMainWindowXvfbTest, FlagsOfAnUnmappedWindowAreItsProperties)
{
    struct Case {
        const char* name;
        unsigned bits;
        bool decorationsSet;
        std::uint32_t functions;
        std::uint32_t decorationsAbsent;  // bits the decorations must not have
        bool utility;
        bool skipTaskbar;
        bool above;
    };
    // The five bits add up to 62, the value expected whenever no flag takes a function away.
    const std::uint32_t all = kFuncResize | kFuncMove | kFuncMinimize | kFuncMaximize | kFuncClose;
    // Flags are given as raw bits, which pins their numeric values. Bits 6 are 2 and 4 together,
    // leaving resize, move and close: 62 - 8 - 16 = 38. The frameless row uses ~0u as its mask, so
    // every decoration bit must be clear. Without close, 62 - 32 = 30 remains.
    const Case cases[] = {
        {"no minimise, no maximise", 6, true, kFuncResize | kFuncMove | kFuncClose, kDecorMinimize | kDecorMaximize,
         false, false, false},
        {"frameless", 1, true, all, ~0u, false, false, false},
        {"no close", 8, true, all & ~kFuncClose, 0, false, false, false},
        {"tool window", 16, true, all, 0, true, true, false},
        {"top-most", 32, true, all, 0, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not shown in this test, so there is no manager to ask and the flags have to appear
        // directly as properties on the window.
        RyMainWindow window("Halvo flags", 320, 200);
        const std::uint32_t id = frameWindowId(window);
        window.setWindowFlags(WindowFlags::fromBits(c.bits));
        flush();
        const auto motif = probe_->property32(id, "_MOTIF_WM_HINTS");
        ASSERT_EQ(motif.size(), 5u);
        // Bit 2 of the first word says that the decorations word is in force; without it a manager
        // ignores the third word.
        EXPECT_EQ((motif[0] & 2u) != 0, c.decorationsSet);
        EXPECT_EQ(motif[1], c.functions);
        EXPECT_EQ(motif[2] & c.decorationsAbsent, 0u);
        EXPECT_TRUE(hasAtom(id, "WM_PROTOCOLS", "WM_DELETE_WINDOW")) << "a close request still arrives";
        EXPECT_EQ(hasAtom(id, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY"), c.utility);
        // The two types exclude each other: a tool window must lose the normal type, not merely
        // gain the utility one.
        EXPECT_EQ(hasAtom(id, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL"), !c.utility);
        EXPECT_EQ(hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"), c.skipTaskbar);
        EXPECT_EQ(hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"), c.above);

        // Back to no flag: a normal window again.
        window.setWindowFlags(WindowFlags());
        flush();
        const auto normal = probe_->property32(id, "_MOTIF_WM_HINTS");
        ASSERT_EQ(normal.size(), 5u);
        EXPECT_EQ(normal[1], all);
        EXPECT_TRUE(hasAtom(id, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL"));
        // With no flag left there must be no leftover state, neither the skipped task bar nor the
        // top-most one.
        EXPECT_TRUE(probe_->property32(id, "_NET_WM_STATE").empty());
    }
}

TEST_F(RyMainWindowXvfbTest, AMappedWindowAsksTheManagerAndIsPaintedAgain)
{
    if (!startOpenbox()) {
        GTEST_SKIP() << "openbox not found or not ready (install the package openbox)";
    }
    RyMainWindow window("Halvo mapped flags", 320, 200);
    window.show();
    const std::uint32_t id = frameWindowId(window);
    ASSERT_TRUE(pumpUntil([&] { return viewable(id); }));
    auto* native = static_cast<RyX11PlatformWindow*>(window.platformWindow());
    // Waits out the first paint. Otherwise the region could still be invalid from showing the
    // window, and the check after the flag change would prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return !native->hasInvalidRegion(); }));

    window.setWindowFlags(WindowFlags(WindowFlag::StaysOnTop) | WindowFlag::ToolWindow);
    // Checked before any pumping, because a pump would run the paint and clear both the region and
    // the pending mark.
    EXPECT_TRUE(native->hasInvalidRegion()) << "the whole window waits for a paint";
    EXPECT_TRUE(window.TEST_fullRepaintPending());
    // On a mapped window the states are the manager's to write, so they turn up some time after
    // the request and have to be waited for.
    ASSERT_TRUE(pumpUntil([&] {
        return hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE") &&
               hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR");
    })) << "the manager never took the states";

    window.setWindowFlags(WindowFlags());
    ASSERT_TRUE(pumpUntil([&] {
        return !hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE") &&
               !hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR");
    })) << "the manager never dropped the states";
    // Dropping the flags must not leave the window unmapped.
    EXPECT_TRUE(viewable(id));
}

TEST_F(RyMainWindowXvfbTest, TitlesGoOutAsUtf8InBothNameProperties)
{
    struct Case {
        const char* name;
        bool wide;
        RyString utf8;
        std::u16string utf16;
        std::string expected;
    };
    // Both encodings must end in the same bytes: U+00FC is one UTF-16 unit and becomes the two
    // bytes C3 BC. The wide field decides which of the two texts is used; the other stays empty.
    const Case cases[] = {
        {"one byte", false, RyString("A"), u"", "A"},
        {"one UTF-16 unit", true, RyString(), u"A", "A"},
        {"accented, wide", true, RyString(), u"Z\u00FCrich", "Z\xC3\xBCrich"},
        {"accented", false, RyString("Z\xC3\xBCrich"), u"", "Z\xC3\xBCrich"},
    };
    // One window serves all the rows, so a title also has to replace the one before it completely.
    RyMainWindow window("start", 320, 200);
    const std::uint32_t id = frameWindowId(window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wide) {
            window.setWindowTitle(c.utf16);
        } else {
            window.setWindowTitle(c.utf8);
        }
        flush();
        EXPECT_EQ(probe_->propertyText(id, "_NET_WM_NAME"), c.expected);
        EXPECT_EQ(probe_->propertyText(id, "WM_NAME"), c.expected);
        // The bytes alone would not tell a reader their encoding; the property's type does.
        EXPECT_EQ(propertyType(id, "_NET_WM_NAME"), probe_->atom("UTF8_STRING"));
    }
}

TEST_F(RyMainWindowXvfbTest, PictureIconsAndTheProgramClassOnEveryTopLevel)
{
    if (!startOpenbox()) {
        GTEST_SKIP() << "openbox not found or not ready (install the package openbox)";
    }
    RyMainWindow window("Halvo icons", 640, 480);
    window.setWindowIcon({framePicture(16), framePicture(32), framePicture(48)});
    window.show();
    const std::uint32_t id = frameWindowId(window);
    ASSERT_TRUE(pumpUntil([&] { return viewable(id); }));
    const std::vector<std::uint32_t> icon = probe_->property32(id, "_NET_WM_ICON");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    // The property is a run of pictures, each a width, a height and then width times height
    // pixels. The 16 x 16 picture starts at 0, the 32 x 32 one at 2 + 256 = 258 and the 48 x 48
    // one at 258 + 2 + 1024 = 1284, with the end at 3590.
    for (std::size_t at = 0; at + 2 <= icon.size();) {
        sizes.emplace_back(icon[at], icon[at + 1]);
        // Guards the pixel read below: the loop condition only promises that the two size words
        // are there.
        ASSERT_GT(icon.size(), at + 2);
        EXPECT_EQ(icon[at + 2], 0xFFDC9A54u) << "straight ARGB";
        at += 2 + static_cast<std::size_t>(icon[at]) * icon[at + 1];
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 16}, {32, 32}, {48, 48}}));
    // Worked out from the running program's own name, so the check holds whatever the test binary
    // is called.
    const std::string programClass = ry::plat::gui::programWmClass(program_invocation_short_name);
    EXPECT_EQ(probe_->propertyText(id, "WM_CLASS"), programClass);

    // The About box: its own window, a dialog transient for the main window.
    window.showAbout();
    RyDialog* about = window.aboutDialog();
    ASSERT_NE(about, nullptr);
    // The checks that follow need the box to have a native window of its own, so a different mode
    // ends the test here.
    ASSERT_EQ(about->presentationMode(), 2);
    const std::uint32_t aboutId = frameWindowId(*about);
    ASSERT_NE(aboutId, 0u);
    ASSERT_TRUE(pumpUntil([&] { return viewable(aboutId); }));
    EXPECT_EQ(probe_->property32(aboutId, "WM_TRANSIENT_FOR"), std::vector<std::uint32_t>{id});
    EXPECT_TRUE(hasAtom(aboutId, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG"));
    EXPECT_EQ(probe_->propertyText(aboutId, "_NET_WM_NAME"), "About Ryvane");
    EXPECT_EQ(probe_->propertyText(aboutId, "WM_CLASS"), programClass);
    // The test gave an icon to the main window only, so the box must have got its own without
    // being asked.
    EXPECT_FALSE(probe_->property32(aboutId, "_NET_WM_ICON").empty());

    // Closing destroys the native window but not the dialog object, so the pointer taken earlier
    // stays valid for the comparison at the end.
    about->done(1);
    flush();
    EXPECT_FALSE(probe_->windowExists(aboutId)) << "closed, the box's window goes";
    EXPECT_EQ(window.aboutDialog(), about) << "the box itself stays";
}

TEST_F(RyMainWindowXvfbTest, ActivationWithoutAManagerFocusesAShownWindowOnly)
{
    RyMainWindow window("Halvo focus", 320, 200);
    const std::uint32_t id = frameWindowId(window);
    xcb_connection_t* pc = probe_->connection();
    // Asks the server which window has the input focus. A failed reply gives 0, which matches no
    // window.
    const auto focus = [&] {
        xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(pc, xcb_get_input_focus(pc), nullptr);
        const std::uint32_t focused = reply != nullptr ? reply->focus : 0;
        std::free(reply);
        return focused;
    };
    // Called before show on purpose: activation must neither map a hidden window nor give it the
    // focus.
    window.activateWindow();
    flush();
    EXPECT_NE(focus(), id) << "a hidden window is not focused";
    EXPECT_FALSE(viewable(id)) << "nor shown";

    window.show();
    window.activateWindow();
    // X refuses the focus to a window that is not viewable, so both conditions are waited for
    // together.
    ASSERT_TRUE(pumpUntil([&] { return viewable(id) && focus() == id; }));

    // A click carries the time activation requests are sent with.
    EXPECT_EQ(integration().lastUserInputTime(), 0u);
    // The server delivers a press to the window under the pointer, so the pointer has to be moved
    // there first.
    probe_->moveTo(20, 20);
    probe_->buttonPress(1);
    probe_->buttonRelease(1);
    ASSERT_TRUE(pumpUntil([&] { return integration().lastUserInputTime() != 0; }));
}

TEST_F(RyMainWindowXvfbTest, ActivationRestoresAMinimisedWindow)
{
    if (!startOpenbox()) {
        GTEST_SKIP() << "openbox not found or not ready (install the package openbox)";
    }
    RyMainWindow window("Halvo restore", 320, 200);
    window.show();
    const std::uint32_t id = frameWindowId(window);
    ASSERT_TRUE(pumpUntil([&] { return viewable(id); }));

    // Minimised as a task bar does it: WM_CHANGE_STATE to IconicState.
    xcb_client_message_event_t iconify{};
    iconify.response_type = XCB_CLIENT_MESSAGE;
    iconify.format = 32;
    iconify.window = id;
    iconify.type = probe_->atom("WM_CHANGE_STATE");
    // 3 is the value of IconicState in the window manager conventions.
    iconify.data.data32[0] = 3;
    // Sent to the root window with the substructure masks, because that is where a manager listens
    // for such requests.
    xcb_send_event(probe_->connection(), 0, probe_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&iconify));
    // The message leaves on the probe's connection, which pumping the application does not flush.
    probe_->sync();
    // Waits for the unmapping and the hidden state together, so that activation starts from a
    // window the manager has finished minimising.
    ASSERT_TRUE(pumpUntil([&] { return !viewable(id) && hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"); }))
        << "the manager never minimised the window";

    window.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return viewable(id) && !hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"); }))
        << "the window stayed minimised";
}

TEST_F(RyMainWindowXvfbTest, TheWorkAreaIsTheNearestMonitorCutToTheDesktopsWorkArea)
{
    RyMainWindow window("Halvo work area", 320, 200);  // the integration stays up
    xcb_connection_t* pc = probe_->connection();
    const std::uint32_t workArea = probe_->atom("_NET_WORKAREA");
    // An empty list removes the property, which is how a desktop without a manager looks.
    // Otherwise the length counts 32-bit items, not bytes. The sync makes sure the server has the
    // new value before the work area is queried.
    const auto setWorkArea = [&](std::vector<std::uint32_t> value) {
        if (value.empty()) {
            xcb_delete_property(pc, probe_->root(), workArea);
        } else {
            xcb_change_property(pc, XCB_PROP_MODE_REPLACE, probe_->root(), workArea, XCB_ATOM_CARDINAL, 32,
                                static_cast<std::uint32_t>(value.size()), value.data());
        }
        probe_->sync();
    };
    struct Case {
        const char* name;
        std::vector<std::uint32_t> property;
        int x, y;
        RyRect expected;
    };
    // The monitor is 1280 x 800. A panel of 30 rows leaves 770, and the cut runs from y 30 to 800.
    // The point 5000,-400 lies on no monitor and resolves to the nearest one. A work area starting
    // at x 2000 does not touch the monitor, and an empty cut would be useless for centring, so the
    // whole monitor is expected.
    const Case cases[] = {
        {"no manager's work area: the whole monitor", {}, 100, 100, RyRect(0, 0, 1280, 800)},
        {"a panel at the top", {0, 30, 1280, 770}, 100, 100, RyRect(0, 30, 1280, 770)},
        {"a point off the screen: the nearest monitor", {0, 30, 1280, 770}, 5000, -400, RyRect(0, 30, 1280, 770)},
        {"a work area elsewhere leaves the monitor whole", {2000, 0, 100, 100}, 10, 10, RyRect(0, 0, 1280, 800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setWorkArea(c.property);
        const std::optional<RyRect> area = widgetPlatform().workAreaAt(c.x, c.y);
        ASSERT_TRUE(area.has_value());
        EXPECT_EQ(*area, c.expected);
    }
    // Leaves the root window without a work area, so the last row's value is not there for whoever
    // uses the server next.
    setWorkArea({});
}

}  // namespace
