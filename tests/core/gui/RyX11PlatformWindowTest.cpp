// Platform windows under the private Xvfb, read back through a separate
// connection: the frame properties, the size rules, the title and closing.
#include "core/gui/platform/RyX11PlatformWindow.h"

#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/gui/platform/RyTraceScope.h"
#include "support/x11/OpenboxRunner.h"
#include "support/x11/PeerProcess.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "support/x11/IntegrationPump.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

using ry::test::WindowManager;

class RyX11PlatformWindowTest : public ::testing::TestWithParam<WindowManager> {
protected:
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        // Posted window callbacks run on this loop.
        app_ = std::make_unique<RyCoreApplication>();
        if (GetParam() == WindowManager::Openbox) {
            RY_REQUIRE_OPENBOX(openbox_, server_->display());
        }
        integration_ = std::make_unique<RyX11PlatformIntegration>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override
    {
        integration_.reset();
        probe_.reset();
        openbox_.reset();
        app_.reset();
        display_.reset();
    }
    // Under a window manager input is not in place after a round trip: the
    // manager's passive button grab replays a press only once it got round
    // to it, so cases wait for what they expect.
    bool pumpUntil(const std::function<bool()>& done, int limitMs = 10000, int alsoWake = -1)
    {
        return ry::test::pumpIntegrationUntil(*integration_, *app_, done, limitMs, alsoWake);
    }
    bool waitViewable(std::uint32_t window)
    {
        settle();
        xcb_connection_t* pc = probe_->connection();
        return probe_->waitForProperty(window, 10000, [&] {
            xcb_get_window_attributes_reply_t* attrs =
                xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window), nullptr);
            const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attrs);
            return viewable;
        });
    }
    std::pair<int, int> rootOrigin(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_translate_coordinates_reply_t* at =
            xcb_translate_coordinates_reply(pc, xcb_translate_coordinates(pc, window, probe_->root(), 0, 0), nullptr);
        std::pair<int, int> result(-1, -1);
        if (at != nullptr) {
            result = {at->dst_x, at->dst_y};
        }
        std::free(at);
        return result;
    }
    void runPosted()
    {
        while (app_->processEvents(false) == 0) {
        }
    }

    std::unique_ptr<RyX11PlatformWindow> make(int width, int height, RyPlatformWindowCallbacks callbacks = {},
                                              RyPlatformWindowFlags flags = {}, const char* title = "t")
    {
        auto window = std::make_unique<RyX11PlatformWindow>(integration_.get(), RyString(title), width, height,
                                                             callbacks, flags);
        settle();
        return window;
    }
    // A round trip of the integration's own connection: once it returns the
    // server has carried out every request sent before it (a flush alone
    // leaves them racing the probe's reads).
    void settle()
    {
        xcb_connection_t* c = integration_->connection().raw();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::pair<int, int> geometry(std::uint32_t window)
    {
        xcb_get_geometry_reply_t* reply =
            xcb_get_geometry_reply(probe_->connection(), xcb_get_geometry(probe_->connection(), window), nullptr);
        std::pair<int, int> size(-1, -1);
        if (reply != nullptr) {
            size = {reply->width, reply->height};
        }
        std::free(reply);
        return size;
    }
    bool hasAtom(std::uint32_t window, const char* property, const char* atom)
    {
        const auto atoms = probe_->property32(window, property);
        return std::find(atoms.begin(), atoms.end(), probe_->atom(atom)) != atoms.end();
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyCoreApplication> app_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<RyX11PlatformIntegration> integration_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

TEST_P(RyX11PlatformWindowTest, FlagsReadBack)
{
    struct Case {
        const char* name;
        RyPlatformWindowFlags flags;
        const char* type;
        bool skipTaskbar;
        bool decorations;
        bool fixedSize;
    };
    RyPlatformWindowFlags frameless;
    frameless.frameless = true;
    RyPlatformWindowFlags tool;
    tool.type = 2;
    RyPlatformWindowFlags dialog;
    dialog.type = 1;
    dialog.resizable = true;
    RyPlatformWindowFlags fixedNormal;
    fixedNormal.resizable = false;
    const Case cases[] = {
        {"frameless in the task bar", frameless, "_NET_WM_WINDOW_TYPE_NORMAL", false, false, false},
        {"a tool window skips the task bar even when asked in", tool, "_NET_WM_WINDOW_TYPE_UTILITY", true, true,
         true},
        {"a resizable dialog still has a fixed size", dialog, "_NET_WM_WINDOW_TYPE_DIALOG", false, true, true},
        {"a normal window that cannot be resized", fixedNormal, "_NET_WM_WINDOW_TYPE_NORMAL", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = make(120, 90, {}, c.flags);
        const std::uint32_t id = window->windowId();
        EXPECT_TRUE(hasAtom(id, "_NET_WM_WINDOW_TYPE", c.type));
        EXPECT_EQ(hasAtom(id, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"), c.skipTaskbar);
        EXPECT_TRUE(hasAtom(id, "WM_PROTOCOLS", "WM_DELETE_WINDOW")) << "a manager would kill the connection";
        EXPECT_TRUE(hasAtom(id, "WM_PROTOCOLS", "_NET_WM_PING"));
        const auto motif = probe_->property32(id, "_MOTIF_WM_HINTS");
        ASSERT_EQ(motif.size(), 5u);
        EXPECT_EQ((motif[0] & 2u) == 0, c.decorations) << "decorations flag";
        // WM_NORMAL_HINTS: flags, pad x4, min w/h (5, 6), max w/h (7, 8).
        const auto hints = probe_->property32(id, "WM_NORMAL_HINTS");
        ASSERT_GE(hints.size(), 9u);
        const bool fixed = (hints[0] & 0x30u) == 0x30u && hints[5] == hints[7] && hints[6] == hints[8];
        EXPECT_EQ(fixed, c.fixedSize);
        EXPECT_EQ(probe_->propertyText(id, "WM_CLASS"), std::string("RyPlatformWindowClass\0RyPlatformWindowClass\0", 44));
    }
}

TEST_P(RyX11PlatformWindowTest, SizeRules)
{
    struct Case {
        const char* name;
        int width;
        int height;
        RyPlatformSize minimum;
        RyPlatformSize expected;
    };
    const Case cases[] = {
        {"minimum width only", 100, 100, {300, 0}, {300, 100}},
        {"no minimum: at least 1 x 1", 0, 0, {0, 0}, {1, 1}},
        {"zero raised to the minimum", 0, 0, {320, 200}, {320, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyPlatformWindowCallbacks callbacks;
        std::vector<RyPlatformSize> reported;
        callbacks.minimumSize = [m = c.minimum] { return m; };
        callbacks.resize = [&reported](const RyPlatformSize& s) { reported.push_back(s); };
        auto window = make(c.width, c.height, callbacks);
        EXPECT_EQ(geometry(window->windowId()), (std::pair<int, int>(c.expected.width, c.expected.height)));
        window->resize(c.width, c.height);
        ASSERT_EQ(reported.size(), 1u) << "resize did not report the size at once";
        EXPECT_EQ(reported[0], c.expected);
        settle();
        EXPECT_EQ(geometry(window->windowId()), (std::pair<int, int>(c.expected.width, c.expected.height)));
    }
}

TEST_P(RyX11PlatformWindowTest, TitleWithoutNul)
{
    auto window = make(50, 50);
    window->setTitle(RyString(std::string("a\0b", 3)));
    settle();
    EXPECT_EQ(probe_->propertyText(window->windowId(), "_NET_WM_NAME"), "ab");
    EXPECT_EQ(probe_->propertyText(window->windowId(), "WM_NAME"), "ab");
}

// The close protocol as a manager sends it: a refusal keeps the window, a
// consent destroys it and tells the owner.
TEST_P(RyX11PlatformWindowTest, DeleteWindowAsksTheOwner)
{
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "allowed" : "refused");
        RyPlatformWindowCallbacks callbacks;
        int asked = 0;
        int destroyed = 0;
        callbacks.closeRequested = [&] {
            ++asked;
            return allow;
        };
        callbacks.destroyed = [&] { ++destroyed; };
        auto window = make(60, 60, callbacks);
        const std::uint32_t id = window->windowId();
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = probe_->atom("WM_PROTOCOLS");
        message.data.data32[0] = probe_->atom("WM_DELETE_WINDOW");
        xcb_send_event(probe_->connection(), 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        probe_->sync();
        // The server has delivered it; a round trip of the integration's
        // own connection reads it in.
        settle();
        (void)integration_->prepareToSleep();
        (void)integration_->processEvents();
        runPosted();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(destroyed, allow ? 1 : 0);
        // The destroy left with the pump's flush; only a round trip of that
        // connection makes sure the server has carried it out (the probe's
        // own round trip does not order another client's requests).
        settle();
        EXPECT_EQ(probe_->windowExists(id), !allow);
        window.reset();
        runPosted();
        EXPECT_EQ(destroyed, allow ? 1 : 0) << "destroying through the object told the owner";
    }
}

TEST_P(RyX11PlatformWindowTest, LateDestroyOfAReusedIdLeavesTheNewEntry)
{
    auto window = make(40, 40);
    const std::uint32_t id = window->windowId();
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    // The layer seam: another owner took the same id (X reuses freed ids).
    const std::uint64_t newcomer = table.nextOwnerSerial();
    auto fresh = std::make_shared<RyWin32WindowCallbacks>();
    table.insert(id, newcomer, fresh);
    window.reset();
    EXPECT_EQ(table.find(id), fresh) << "the old object's destroy removed another window's entry";
    EXPECT_TRUE(table.forget(id, newcomer));
}

TEST_P(RyX11PlatformWindowTest, ClassFlagFollowsTheTable)
{
    RyPlatformWindowTable::instance().takeAll();
    EXPECT_FALSE(RyX11PlatformWindow::TEST_classRegistered());
    {
        auto window = make(10, 10);
        EXPECT_TRUE(RyX11PlatformWindow::TEST_classRegistered());
    }
    EXPECT_FALSE(RyX11PlatformWindow::TEST_classRegistered()) << "the last window left the class registered";
}

// Real pointer input through XTEST: capture across two buttons, and two
// quick clicks becoming press, release, double click, release.
TEST_P(RyX11PlatformWindowTest, PointerInputThroughTheServer)
{
    RyPlatformWindowCallbacks callbacks;
    std::vector<std::string> log;
    auto note = [&log](const char* what) {
        return [&log, what](const RyMouseEvent& e) {
            log.push_back(std::string(what) + " " + std::to_string(static_cast<int>(e.button)));
        };
    };
    callbacks.mousePress = note("press");
    callbacks.mouseRelease = note("release");
    callbacks.mouseDoubleClick = note("double");
    callbacks.mouseLeave = [&log] { log.push_back("leave"); };
    auto window = make(200, 150, callbacks);
    window->show();
    settle();
    // Wait until the window is viewable where the pointer will go.
    xcb_connection_t* pc = probe_->connection();
    int rootX = 0;
    int rootY = 0;
    int mapState = -1;
    ASSERT_TRUE(probe_->waitForProperty(window->windowId(), 10000, [&] {
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window->windowId()), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        mapState = attrs != nullptr ? attrs->map_state : -1;
        std::free(attrs);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            pc, xcb_translate_coordinates(pc, window->windowId(), probe_->root(), 0, 0), nullptr);
        if (at != nullptr) {
            rootX = at->dst_x;
            rootY = at->dst_y;
        }
        std::free(at);
        return viewable;
    })) << "the window never became viewable; map state " << mapState;
    probe_->moveTo(rootX + 50, rootY + 40);
    const auto logHas = [&log](std::size_t n) { return [&log, n] { return log.size() >= n; }; };
    probe_->buttonPress(1);
    probe_->buttonPress(3);
    probe_->buttonRelease(1);
    ASSERT_TRUE(pumpUntil(logHas(3))) << "the presses never arrived";
    EXPECT_TRUE(integration_->windowProcTable().hasCapture(window->windowId()));
    probe_->buttonRelease(3);
    ASSERT_TRUE(pumpUntil(logHas(4)));
    EXPECT_FALSE(integration_->windowProcTable().hasCapture(window->windowId()));
    EXPECT_EQ(log, (std::vector<std::string>{"press 1", "press 2", "release 1", "release 2"}));

    // The pairing of two quick clicks is checked on the bare server: under
    // the manager its passive grab now and then keeps the second click of a
    // quick pair for itself (nothing frozen, no button held, the pair never
    // reaches the client), which says nothing about the pairing.
    if (GetParam() == WindowManager::None) {
        log.clear();
        probe_->buttonPress(1);
        probe_->buttonRelease(1);
        probe_->buttonPress(1);
        probe_->buttonRelease(1);
        // Four server events well inside 500 ms of each other.
        ASSERT_TRUE(pumpUntil(logHas(4)));
        EXPECT_EQ(log, (std::vector<std::string>{"press 1", "release 1", "double 1", "release 1"}));
    }

    // Unmapped under the pointer: one leave, though the server sends none.
    log.clear();
    probe_->moveTo(rootX + 52, rootY + 41);
    ASSERT_TRUE(pumpUntil([&] { return integration_->windowProcTable().tracksLeave(window->windowId()); }));
    window->hide();
    ASSERT_TRUE(pumpUntil(logHas(1)));
    // The unmap's own notification and any late LeaveNotify come in after a
    // second round trip; none may add a leave.
    (void)pumpUntil([] { return true; });
    EXPECT_EQ(log, (std::vector<std::string>{"leave"}));
}

// A window unmapped while a button is held loses the implicit grab without
// a ButtonRelease from the server; the layer delivers the release itself, so
// a drag in the window ends.
TEST_P(RyX11PlatformWindowTest, UnmapDuringADragDeliversTheRelease)
{
    RyPlatformWindowCallbacks callbacks;
    std::vector<std::string> log;
    callbacks.mousePress = [&log](const RyMouseEvent& e) {
        log.push_back("press " + std::to_string(static_cast<int>(e.button)));
    };
    callbacks.mouseRelease = [&log](const RyMouseEvent& e) {
        log.push_back("release " + std::to_string(static_cast<int>(e.button)));
    };
    callbacks.mouseLeave = [&log] { log.push_back("leave"); };
    auto window = make(200, 150, callbacks);
    window->show();
    ASSERT_TRUE(waitViewable(window->windowId()));
    const auto [rootX, rootY] = rootOrigin(window->windowId());
    probe_->moveTo(rootX + 60, rootY + 50);
    ASSERT_TRUE(pumpUntil([&] { return integration_->windowProcTable().tracksLeave(window->windowId()); }));
    probe_->buttonPress(1);
    ASSERT_TRUE(pumpUntil([&log] { return !log.empty(); })) << "the press never arrived";
    ASSERT_TRUE(integration_->windowProcTable().hasCapture(window->windowId()));
    window->hide();
    const bool released = pumpUntil([&log] {
        return std::find(log.begin(), log.end(), "release 1") != log.end();
    });
    probe_->buttonRelease(1);
    probe_->sync();
    ASSERT_TRUE(released) << "no release after the unmap";
    EXPECT_FALSE(integration_->windowProcTable().hasCapture(window->windowId()));
    EXPECT_EQ(std::count(log.begin(), log.end(), "release 1"), 1);
    EXPECT_EQ(log.front(), "press 1");
}

// Keys through XTEST into the focused window: the key record, one
// character record, the release; a held Shift reported on the letter.
TEST_P(RyX11PlatformWindowTest, KeysThroughTheServer)
{
    RyPlatformWindowCallbacks callbacks;
    std::vector<std::string> log;
    callbacks.keyPress = [&log](const RyKeyEvent& e) {
        log.push_back("press " + std::to_string(e.key) + " " + std::to_string(int(e.text)) + " shift=" +
                      std::to_string(e.shift));
    };
    callbacks.keyRelease = [&log](const RyKeyEvent& e) { log.push_back("release " + std::to_string(e.key)); };
    auto window = make(100, 100, callbacks);
    window->show();
    settle();
    xcb_connection_t* pc = probe_->connection();
    ASSERT_TRUE(probe_->waitForProperty(window->windowId(), 10000, [&] {
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window->windowId()), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable;
    }));
    xcb_set_input_focus(pc, XCB_INPUT_FOCUS_POINTER_ROOT, window->windowId(), XCB_CURRENT_TIME);
    probe_->sync();
    const std::uint8_t shift = probe_->keycodeFor(0xffe1);
    const std::uint8_t a = probe_->keycodeFor('a');
    ASSERT_NE(a, 0);
    probe_->keyPress(a);
    probe_->keyRelease(a);
    probe_->keyPress(shift);
    probe_->keyPress(a);
    probe_->keyRelease(a);
    probe_->keyRelease(shift);
    ASSERT_TRUE(pumpUntil([&log] { return log.size() >= 8; })) << "the keys never arrived";
    EXPECT_EQ(log, (std::vector<std::string>{"press 65 0 shift=0", "press 0 97 shift=0", "release 65",
                                             "press 16 0 shift=1", "press 65 0 shift=1", "press 0 65 shift=1",
                                             "release 65", "release 16"}));
}

// The origin after a move, from the cached notifications only, against
// xwininfo's reading; the outer rectangle adds the manager's frame.
TEST_P(RyX11PlatformWindowTest, ScreenOriginAfterAMove)
{
    auto window = make(80, 60);
    window->show();
    ASSERT_TRUE(waitViewable(window->windowId()));
    window->move(100, 80);
    const auto rect = [&] { return integration_->windowScreenRect(window->nativeHandle()); };
    const auto extents = [&] { return window->frameExtents(); };
    const bool managed = GetParam() == WindowManager::Openbox;
    ASSERT_TRUE(pumpUntil([&] {
        const std::pair<int, int> at = rootOrigin(window->windowId());
        return rect().x == 100 && rect().y == 80 && window->clientScreenOrigin().x == at.first &&
               window->clientScreenOrigin().y == at.second && (!managed || extents().top > 0);
    })) << "outer rectangle at (" << rect().x << ", " << rect().y << "), client origin ("
        << window->clientScreenOrigin().x << ", " << window->clientScreenOrigin().y << ")";
    const RyPlatformWindow::Origin origin = window->clientScreenOrigin();
    EXPECT_EQ(origin.x, 100 + extents().left);
    EXPECT_EQ(origin.y, 80 + extents().top);
    EXPECT_EQ(rect(), RyRect(100, 80, 80 + extents().left + extents().right, 60 + extents().top + extents().bottom));
    EXPECT_EQ(integration_->nativeClientRect(window->nativeHandle()), RyRect(0, 0, 80, 60));

    ry::test::PeerProcess xwininfo({"/usr/bin/xwininfo", "-id", std::to_string(window->windowId())});
    ASSERT_TRUE(xwininfo.started());
    ASSERT_TRUE(pumpUntil([&xwininfo] { return xwininfo.finished(); }, 10000, xwininfo.exitDescriptor()));
    const std::string text = xwininfo.output();
    const auto value = [&text](const std::string& label) {
        const std::size_t at = text.find(label);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
    };
    EXPECT_EQ(value("Absolute upper-left X:"), origin.x) << text;
    EXPECT_EQ(value("Absolute upper-left Y:"), origin.y) << text;

    const auto hints = probe_->property32(window->windowId(), "WM_NORMAL_HINTS");
    ASSERT_GE(hints.size(), 18u);
    EXPECT_NE(hints[0] & 1u, 0u) << "no user-given position";
    EXPECT_EQ(hints[17], 1u) << "gravity is not NorthWest";

    EXPECT_EQ(integration_->windowScreenRect(nullptr), RyRect());
    EXPECT_EQ(integration_->nativeClientRect(nullptr), RyRect());
    void* gone = window->nativeHandle();
    window.reset();
    EXPECT_EQ(integration_->windowScreenRect(gone), RyRect());
    EXPECT_EQ(integration_->nativeClientRect(gone), RyRect());
}

// The owner's minimum is asked again at show and at each ConfigureNotify,
// and reaches the size hints; resize runs inside its trace scope.
TEST_P(RyX11PlatformWindowTest, MinimumSizeFollowsTheOwner)
{
    RyPlatformSize minimum(0, 0);
    std::vector<std::string> scopes;
    RyPlatformWindowCallbacks callbacks;
    callbacks.minimumSize = [&minimum] { return minimum; };
    callbacks.resize = [&scopes](const RyPlatformSize&) { scopes.push_back("resize"); };
    auto window = make(200, 150, callbacks);
    const auto hintedMinimum = [&] {
        const auto hints = probe_->property32(window->windowId(), "WM_NORMAL_HINTS");
        return hints.size() >= 7 && (hints[0] & 16u) != 0 ? std::pair<int, int>(hints[5], hints[6])
                                                          : std::pair<int, int>(0, 0);
    };
    EXPECT_EQ(hintedMinimum(), (std::pair<int, int>(0, 0)));
    minimum = RyPlatformSize(150, 120);
    window->show();
    settle();
    EXPECT_EQ(hintedMinimum(), (std::pair<int, int>(150, 120)));
    ASSERT_TRUE(waitViewable(window->windowId()));

    // A manager's synthetic ConfigureNotify, as after a user's drag.
    minimum = RyPlatformSize(160, 130);
    xcb_configure_notify_event_t configure{};
    configure.response_type = XCB_CONFIGURE_NOTIFY;
    configure.event = window->windowId();
    configure.window = window->windowId();
    configure.x = 10;
    configure.y = 20;
    configure.width = 200;
    configure.height = 150;
    xcb_send_event(probe_->connection(), 0, window->windowId(), XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&configure));
    probe_->sync();
    ASSERT_TRUE(pumpUntil([&] {
        settle();
        return hintedMinimum() == std::pair<int, int>(160, 130);
    })) << "the new minimum never reached the hints";

    RyTraceScope::observer = [&scopes](const char* name, bool entering) {
        scopes.push_back(std::string(entering ? "enter " : "leave ") + name);
    };
    window->resize(300, 200);
    RyTraceScope::observer = nullptr;
    EXPECT_EQ(scopes, (std::vector<std::string>{"enter win32.platformResize", "resize", "leave win32.platformResize"}));
}

// Invalidations and Exposes join into one region; the paint empties it.
TEST_P(RyX11PlatformWindowTest, PaintsJoinTheInvalidRegion)
{
    std::vector<RyRect> painted;
    RyPlatformWindowCallbacks callbacks;
    callbacks.paint = [&painted](const RyPlatformPaintEvent& e) { painted.push_back(e.dirty); };
    auto window = make(100, 80, callbacks);
    window->show();
    ASSERT_EQ(painted.size(), 1u) << "show did not paint inside the call";
    EXPECT_EQ(painted[0], RyRect(0, 0, 100, 80));
    ASSERT_TRUE(waitViewable(window->windowId()));
    // The map's Expose repaints what show painted before the window could
    // be seen.
    ASSERT_TRUE(pumpUntil([&painted] { return painted.size() >= 2; })) << "no paint after the map";
    EXPECT_EQ(painted[1], RyRect(0, 0, 100, 80));
    const bool managed = GetParam() == WindowManager::Openbox;

    painted.clear();
    window->updateNow();
    EXPECT_TRUE(painted.empty()) << "a paint with nothing invalid";
    window->invalidate(RyRect(10, 10, 5, 5));
    window->invalidate(RyRect(30, 20, 5, 5));
    window->invalidate(RyRect(90, 70, 50, 50));  // clipped to the client area
    xcb_expose_event_t expose{};
    expose.response_type = XCB_EXPOSE;
    expose.window = window->windowId();
    expose.x = 2;
    expose.y = 3;
    expose.width = 4;
    expose.height = 4;
    xcb_send_event(probe_->connection(), 0, window->windowId(), XCB_EVENT_MASK_EXPOSURE,
                   reinterpret_cast<const char*>(&expose));
    probe_->sync();
    ASSERT_TRUE(pumpUntil([&painted] { return !painted.empty(); }));
    if (!managed) {
        EXPECT_EQ(painted, (std::vector<RyRect>{RyRect(2, 3, 98, 77)}));
    } else {
        // A manager may expose more of the window meanwhile; the joined
        // region holds at least every part asked for.
        ASSERT_FALSE(painted.empty());
        EXPECT_LE(painted[0].x, 2);
        EXPECT_LE(painted[0].y, 3);
    }
    const std::size_t paints = painted.size();
    window->updateNow();
    EXPECT_EQ(painted.size(), paints) << "the paint left the region invalid";
}

// A held key: presses repeat, one release ends them, whether the server
// marks repeats itself or the layer drops the release of each
// release+press pair it sends instead.
TEST_P(RyX11PlatformWindowTest, HeldKeyGivesPressesAndOneRelease)
{
    RyPlatformWindowCallbacks callbacks;
    int presses = 0;
    int releases = 0;
    callbacks.keyPress = [&presses](const RyKeyEvent& e) { presses += e.key == 0x41 ? 1 : 0; };
    callbacks.keyRelease = [&releases](const RyKeyEvent& e) { releases += e.key == 0x41 ? 1 : 0; };
    auto window = make(100, 100, callbacks);
    window->show();
    ASSERT_TRUE(waitViewable(window->windowId()));
    ASSERT_NE(integration_->keyTranslator(), nullptr);
    xcb_connection_t* pc = probe_->connection();
    xcb_set_input_focus(pc, XCB_INPUT_FOCUS_POINTER_ROOT, window->windowId(), XCB_CURRENT_TIME);
    probe_->sync();
    const std::uint8_t a = probe_->keycodeFor('a');
    ASSERT_NE(a, 0);

    // The server's own repeat of a key held through XTEST.
    probe_->keyPress(a);
    ASSERT_TRUE(pumpUntil([&presses] { return presses >= 3; })) << "the held key never repeated";
    EXPECT_EQ(releases, 0) << "a repeat came with a release";
    probe_->keyRelease(a);
    ASSERT_TRUE(pumpUntil([&releases] { return releases >= 1; }));
    EXPECT_EQ(releases, 1);

    // Without detectable repeat: the pairs a server sends, time stamps equal.
    integration_->keyTranslator()->TEST_setAutoRepeatDetectable(false);
    presses = 0;
    releases = 0;
    const auto send = [&](std::uint8_t type, std::uint32_t time) {
        xcb_key_press_event_t key{};
        key.response_type = type;
        key.detail = a;
        key.time = time;
        key.root = probe_->root();
        key.event = window->windowId();
        key.same_screen = 1;
        xcb_send_event(pc, 0, window->windowId(), XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE,
                       reinterpret_cast<const char*>(&key));
    };
    send(XCB_KEY_PRESS, 1000);
    send(XCB_KEY_RELEASE, 1500);
    send(XCB_KEY_PRESS, 1500);
    send(XCB_KEY_RELEASE, 1533);
    send(XCB_KEY_PRESS, 1533);
    send(XCB_KEY_RELEASE, 1600);
    probe_->sync();
    ASSERT_TRUE(pumpUntil([&releases] { return releases >= 1; }));
    EXPECT_EQ(presses, 3);
    EXPECT_EQ(releases, 1);
}

// Cursors by type: only a change reaches the server, and the pointer over
// the window shows a different image for each.
TEST_P(RyX11PlatformWindowTest, CursorFollowsTheType)
{
    auto window = make(120, 90);
    window->show();
    ASSERT_TRUE(waitViewable(window->windowId()));
    const std::pair<int, int> at = rootOrigin(window->windowId());
    probe_->moveTo(at.first + 30, at.second + 30);
    xcb_connection_t* pc = probe_->connection();
    std::free(xcb_xfixes_query_version_reply(pc, xcb_xfixes_query_version(pc, 4, 0), nullptr));
    const auto image = [&] {
        settle();
        xcb_xfixes_get_cursor_image_reply_t* reply =
            xcb_xfixes_get_cursor_image_reply(pc, xcb_xfixes_get_cursor_image(pc), nullptr);
        std::vector<std::uint32_t> pixels;
        if (reply != nullptr) {
            const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(reply);
            pixels.assign(data, data + xcb_xfixes_get_cursor_image_cursor_image_length(reply));
            pixels.push_back(reply->width);
            pixels.push_back(reply->height);
        }
        std::free(reply);
        return pixels;
    };
    EXPECT_EQ(window->cursor(), CursorType::Arrow);
    const std::vector<std::uint32_t> arrow = image();
    window->setCursor(CursorType::Default);
    EXPECT_EQ(window->TEST_cursorChanges(), 0) << "the default is the arrow the window has";
    window->setCursor(CursorType::Hand);
    window->setCursor(CursorType::Hand);
    EXPECT_EQ(window->TEST_cursorChanges(), 1);
    const std::vector<std::uint32_t> hand = image();
    window->setCursor(CursorType::IBeam);
    const std::vector<std::uint32_t> beam = image();
    EXPECT_EQ(window->cursor(), CursorType::IBeam);
    ASSERT_FALSE(arrow.empty());
    EXPECT_NE(hand, arrow);
    EXPECT_NE(beam, hand);
    window->setCursor(CursorType::Arrow);
    EXPECT_EQ(image(), arrow);
}

INSTANTIATE_TEST_SUITE_P(RyX11PlatformWindow, RyX11PlatformWindowTest,
                         ::testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                             return std::string(ry::test::windowManagerName(info.param));
                         });

}  // namespace
