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

#include <cstdint>
#include <functional>
#include <utility>

namespace {

constexpr std::uint32_t kHoverFill = 0xe0eeff;
constexpr std::uint32_t kOpenFill = 0xc6defc;

TEST(RyMenuBarXvfbTest, AClosedMenuLeavesItsTitleUnhighlighted)
{
    RY_REQUIRE_XVFB(server);
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    auto& integration = *static_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    const auto pumpUntil = [&](const std::function<bool()>& done) { return ry::test::runApplicationUntil(app, done); };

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
    const RyRect title = bar->itemRects()[0];
    // Inside the highlight's rectangle, left of the centred title text.
    const int probeX = bar->windowX() + title.x + 6;
    const int probeY = bar->windowY() + title.y + 6;
    const auto titleFill = [&] { return probe.pixel(id, probeX, probeY); };
    const int titleX = bar->windowX() + title.x + title.width / 2;
    const int titleY = bar->windowY() + title.height / 2;

    struct Case {
        const char* name;
        bool runAction;  // else a click in the window's empty part
    };
    for (const Case& c : {Case{"an action run", true}, Case{"a click outside", false}}) {
        SCOPED_TRACE(c.name);
        const std::pair<int, int> origin = probe.windowOrigin(id);
        probe.moveTo(origin.first + titleX, origin.second + titleY);
        ASSERT_TRUE(pumpUntil([&] { return titleFill() == kHoverFill; }))
            << "the hovered title never showed: hover " << bar->getHoverIndex() << ", pixel " << std::hex << titleFill();
        probe.clickAt(id, titleX, titleY);
        ASSERT_TRUE(pumpUntil([&] { return session->isOpen() && titleFill() == kOpenFill; }))
            << "the menu never opened";
        const int before = signOuts;
        if (c.runAction) {
            const RyWidget* list = session->popupList();
            ASSERT_NE(list, nullptr);
            probe.clickAt(id, list->windowX() + list->width() / 2, list->windowY() + 4 + 14);
        } else {
            probe.clickAt(id, 400, 260);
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
