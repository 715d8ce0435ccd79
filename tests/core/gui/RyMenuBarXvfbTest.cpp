// The menu bar in a real window under the private Xvfb (no window manager),
// driven by XTEST: once its menu closes, by an action run or a click
// outside, no title of the bar is left highlighted on screen.
#include "core/gui/RyMainWindow.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/gui/widgets/RyMenuBar.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <utility>

namespace {

constexpr std::uint32_t kHoverFill = 0xe0eeff;
constexpr std::uint32_t kOpenFill = 0xc6defc;

// The screen position of a window's client origin.
std::pair<int, int> barWindowOrigin(ry::test::XProbe& probe, std::uint32_t window)
{
    xcb_connection_t* c = probe.connection();
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, probe.root(), 0, 0), nullptr);
    std::pair<int, int> origin(0, 0);
    if (at != nullptr)
        origin = {at->dst_x, at->dst_y};
    std::free(at);
    return origin;
}

// One pixel of the window as the server has it, 0xRRGGBB; 0xffffffff when
// it could not be read.
std::uint32_t barPixel(ry::test::XProbe& probe, std::uint32_t window, int x, int y)
{
    xcb_connection_t* c = probe.connection();
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      1, 1, 0xffffffff),
        nullptr);
    std::uint32_t pixel = 0xffffffffu;
    if (reply != nullptr && xcb_get_image_data_length(reply) >= 4)
        pixel = *reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply)) & 0xffffffu;
    std::free(reply);
    return pixel;
}

TEST(RyMenuBarXvfbTest, AClosedMenuLeavesItsTitleUnhighlighted)
{
    RY_REQUIRE_XVFB(server);
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    auto& integration = *static_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    // The application's own loop in short rounds: repaints wait for their
    // frame timer, which the X connection alone would not wake.
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            (void)app.exec(20000);
        }
        return true;
    };

    RyMainWindow window("Halvo menus", 480, 320);
    RyMenuBar* bar = window.menuBar();
    ASSERT_NE(bar, nullptr);
    RyMenu* session = bar->addLeadingMenu("Session");
    int signOuts = 0;
    session->addAction("Sign out", [&signOuts] { ++signOuts; });
    window.show();
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window.nativeWindow().handle));
    ASSERT_NE(id, 0u);
    ry::test::settleIntegration(integration);
    const std::pair<int, int> origin = barWindowOrigin(probe, id);
    const RyRect title = bar->itemRects()[0];
    // Inside the highlight's rectangle, left of the centred title text.
    const int probeX = bar->windowX() + title.x + 6;
    const int probeY = bar->windowY() + title.y + 6;
    const auto titleFill = [&] { return barPixel(probe, id, probeX, probeY); };
    const auto clickAt = [&](int x, int y) {
        probe.moveTo(origin.first + x, origin.second + y);
        probe.buttonPress(1);
        probe.buttonRelease(1);
    };
    const int titleX = bar->windowX() + title.x + title.width / 2;
    const int titleY = bar->windowY() + title.height / 2;

    struct Case {
        const char* name;
        bool runAction;  // else a click in the window's empty part
    };
    for (const Case& c : {Case{"an action run", true}, Case{"a click outside", false}}) {
        SCOPED_TRACE(c.name);
        probe.moveTo(origin.first + titleX, origin.second + titleY);
        ASSERT_TRUE(pumpUntil([&] { return titleFill() == kHoverFill; }))
            << "the hovered title never showed: hover " << bar->getHoverIndex() << ", pixel " << std::hex << titleFill();
        clickAt(titleX, titleY);
        ASSERT_TRUE(pumpUntil([&] { return session->isOpen() && titleFill() == kOpenFill; }))
            << "the menu never opened";
        const int before = signOuts;
        if (c.runAction) {
            const RyWidget* list = session->popupList();
            ASSERT_NE(list, nullptr);
            clickAt(list->windowX() + list->width() / 2, list->windowY() + 4 + 14);
        } else {
            clickAt(400, 260);
        }
        ASSERT_TRUE(pumpUntil([&] { return !session->isOpen(); })) << "the menu never closed";
        EXPECT_EQ(signOuts - before, c.runAction ? 1 : 0);
        EXPECT_EQ(bar->openIndex(), -1);
        EXPECT_EQ(bar->getHoverIndex(), -1);
        // What the screen shows once the repaint is out: the bar's own fill.
        EXPECT_TRUE(pumpUntil([&] { return titleFill() != kOpenFill && titleFill() != kHoverFill; }))
            << "the title stayed highlighted: " << std::hex << titleFill();
    }
}

}  // namespace
