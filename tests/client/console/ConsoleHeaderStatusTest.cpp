// The window choice's show operations: the centring rule as a table, and
// under Xvfb with openbox the console's three windows as the page changes
// (the right one mapped, the others unmapped, the connecting window centred
// in the work area).
#include "client/console/ConsoleAgentFlows.h"
#include "client/console/ConsoleHeaderStatus.h"
#include "client/console/ConsoleMain.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/TrayWindow.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "support/console/ConsoleScratch.h"
#include "support/x11/XProbe.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(ConsoleHeaderStatusTest, CentredTopLeftTable)
{
    struct Case {
        const char* name;
        RyRect area;
        int width, height;
        RyPoint expected;
    };
    const Case cases[] = {
        {"half the free space", RyRect(0, 0, 1280, 800), 480, 360, RyPoint(400, 220)},
        {"from the area's origin", RyRect(1280, 30, 1920, 1050), 500, 450, RyPoint(1990, 330)},
        {"an odd remainder rounds down", RyRect(0, 0, 101, 101), 50, 50, RyPoint(25, 25)},
        {"wider than the area: its left edge", RyRect(10, 20, 300, 800), 400, 200, RyPoint(10, 320)},
        {"larger both ways: its corner", RyRect(-1280, 0, 1280, 800), 2000, 2000, RyPoint(-1280, 0)},
        {"no room at all", RyRect(0, 0, 0, 0), 1, 1, RyPoint(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(centredTopLeft(c.area, c.width, c.height), c.expected);
    }
}

// ---- under Xvfb with openbox -------------------------------------------------------

class ConsoleHeaderStatusX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = std::make_unique<ry::test::ConsoleScratchHome>();
        RY_CONSOLE_REQUIRE_X11(server);
        display_ = std::make_unique<ry::test::ScopedDisplay>(server->display());
        RY_REQUIRE_OPENBOX(openbox_, server->display());
        probe_ = std::make_unique<ry::test::XProbe>(server->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override
    {
        probe_.reset();
        openbox_.reset();
        display_.reset();
        home_.reset();
    }

    // The console as the program builds it, with the flows' handlers (the
    // notice goes to a bus nobody serves) and no agent probe during the case.
    void assembleWithFlows(ConsoleScope& scope)
    {
        scope.timings.probeMs = 3600000;
        scope.timings.settleMs = 3600000;
        scope.installHandlers = [](ConsoleScope& s) {
            auto flows = std::make_shared<ConsoleAgentFlows>(s, "unix:path=/nonexistent/ry-console-show-bus");
            flows->installHandlers(flows);
        };
        const char* arguments[] = {"HalvoVpnConsole"};
        assembleConsole(scope, 1, arguments);
    }
    // Runs the loop in short rounds until `done` holds.
    static bool loopUntil(ConsoleScope& scope, const std::function<bool()>& done, int limitMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            scope.application->exec(20000);
        }
        return true;
    }

    static std::uint32_t idOf(TrayWindow* window)
    {
        auto* x11 = dynamic_cast<RyX11PlatformWindow*>(window->platformWindow());
        return x11 == nullptr ? 0 : x11->windowId();
    }
    bool mapped(TrayWindow* window)
    {
        xcb_connection_t* c = probe_->connection();
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, idOf(window)), nullptr);
        const bool result = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return result;
    }
    // Exactly `shown` of the three is on the screen.
    bool onlyShown(ConsoleScope& scope, TrayWindow* shown)
    {
        for (TrayWindow* window : {scope.mainWindow.get(), scope.signInWindow.get(), scope.connectingWindow.get()}) {
            if (mapped(window) != (window == shown))
                return false;
        }
        return true;
    }
    // The window's frame, as the server has it, sits in the middle of the
    // work area the manager publishes.
    bool centred(TrayWindow* window)
    {
        xcb_connection_t* c = probe_->connection();
        const std::uint32_t id = idOf(window);
        xcb_translate_coordinates_reply_t* origin =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, probe_->root(), 0, 0), nullptr);
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        const std::vector<std::uint32_t> extents = probe_->property32(id, "_NET_FRAME_EXTENTS");
        const std::vector<std::uint32_t> area = probe_->property32(probe_->root(), "_NET_WORKAREA");
        bool result = false;
        if (origin != nullptr && geometry != nullptr && extents.size() == 4 && area.size() >= 4) {
            const int frameX = origin->dst_x - static_cast<int>(extents[0]);
            const int frameY = origin->dst_y - static_cast<int>(extents[2]);
            const int frameWidth = geometry->width + static_cast<int>(extents[0] + extents[1]);
            const int frameHeight = geometry->height + static_cast<int>(extents[2] + extents[3]);
            const RyPoint expected =
                centredTopLeft(RyRect(static_cast<int>(area[0]), static_cast<int>(area[1]),
                                      static_cast<int>(area[2]), static_cast<int>(area[3])),
                               frameWidth, frameHeight);
            lastFrame_ = RyPoint(frameX, frameY);
            lastExpected_ = expected;
            result = lastFrame_ == expected;
        }
        std::free(origin);
        std::free(geometry);
        return result;
    }

    std::unique_ptr<ry::test::ConsoleScratchHome> home_;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<ry::test::XProbe> probe_;
    RyPoint lastFrame_;
    RyPoint lastExpected_;
};

TEST_F(ConsoleHeaderStatusX11Test, APageChangeMapsItsWindowAloneAndCentresTheConnectingWindow)
{
    ConsoleScope scope;
    assembleWithFlows(scope);
    ConsoleSessionState& state = *scope.state;
    TrayWindow* connecting = scope.connectingWindow.get();
    ASSERT_TRUE(loopUntil(scope, [&] { return onlyShown(scope, connecting); }));

    // A signed-out agent once the choice settled: the sign-in window.
    state.windowChoiceSettled = true;
    state.backendConnected = true;
    state.authState = RyString("logged_out");
    scope.handlers.refreshHeaderStatus();
    EXPECT_EQ(state.currentPage, kConsolePageSignIn);
    EXPECT_FALSE(scope.ui.connectingOverlay->active());
    ASSERT_TRUE(loopUntil(scope, [&] { return onlyShown(scope, scope.signInWindow.get()); }));
    ASSERT_TRUE(loopUntil(scope, [&] { return centred(scope.signInWindow.get()); }))
        << "sign-in frame at " << lastFrame_.x << "," << lastFrame_.y << ", expected " << lastExpected_.x << ","
        << lastExpected_.y;

    // Moved aside while hidden: the next page change centres it again.
    connecting->platformWindow()->move(3, 5);
    state.authState = RyString("authenticating");
    scope.handlers.refreshHeaderStatus();
    EXPECT_EQ(state.currentPage, kConsolePageConnecting);
    EXPECT_TRUE(scope.ui.connectingOverlay->active());
    ASSERT_TRUE(loopUntil(scope, [&] { return onlyShown(scope, connecting) && centred(connecting); }))
        << "connecting frame at " << lastFrame_.x << "," << lastFrame_.y << ", expected " << lastExpected_.x << ","
        << lastExpected_.y;

    // Signed in, no VPN up to announce: the main window.
    state.authState = RyString("ready");
    scope.handlers.refreshHeaderStatus();
    EXPECT_EQ(state.currentPage, kConsolePageMain);
    EXPECT_FALSE(scope.ui.connectingOverlay->active());
    ASSERT_TRUE(loopUntil(scope, [&] { return onlyShown(scope, scope.mainWindow.get()); }));

    // A refresh that keeps the page leaves a window the user hid alone.
    scope.mainWindow->hide();
    scope.handlers.refreshHeaderStatus();
    ASSERT_TRUE(loopUntil(scope, [&] { return onlyShown(scope, nullptr); }));
    // "Show" brings the page's window back.
    scope.handlers.showWindowForState();
    ASSERT_TRUE(loopUntil(scope, [&] { return onlyShown(scope, scope.mainWindow.get()); }));
}

}  // namespace
