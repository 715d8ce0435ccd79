// The X11 integration: images without a display, screens from RandR, the
// layer queue's quit record and the shutdown of the window table.
#include "core/gui/platform/RyX11PlatformIntegration.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyPlatformImage.h"
#include "core/gui/platform/RyPlatformWindowTable.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace {

using ry::plat::gui::MonitorInfo;
using ry::plat::gui::WindowMessage;

TEST(RyX11PlatformIntegration, CreateImageRules)
{
    struct Case {
        const char* name;
        RyPlatformSize size;
        int format;
        int expectedFormat;
        int bytesPerLine;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"format 0 becomes 3", {10, 2}, 0, 3, 40, 80},
        {"format 1 takes 3 bytes", {10, 2}, 1, 1, 30, 60},
        {"format 2 takes 3 bytes", {4, 3}, 2, 2, 12, 36},
        {"other formats take 4", {4, 3}, 7, 7, 16, 48},
        {"empty", {0, 5}, 3, 3, 0, 0},
        {"negative side gives no pixels", {-4, 3}, 3, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = RyX11PlatformIntegration::makeImage(c.size, c.format);
        EXPECT_EQ(image->format(), c.expectedFormat);
        EXPECT_EQ(image->size(), c.size);
        EXPECT_EQ(image->bytesPerLine(), c.bytesPerLine);
        ASSERT_EQ(image->pixels().size(), c.bytes);
        for (std::uint8_t b : image->pixels()) {
            ASSERT_EQ(b, 0);
        }
    }
    EXPECT_THROW(RyX11PlatformIntegration::makeImage({70000, 70000}, 3), std::length_error);
}

TEST(RyX11PlatformIntegration, NoDisplayNoIntegration)
{
    const char* old = std::getenv("DISPLAY");
    const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("DISPLAY");
    try {
        RyX11PlatformIntegration integration;
        ADD_FAILURE() << "an integration came up without DISPLAY";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No platform integration available");
    }
    if (saved) {
        ::setenv("DISPLAY", saved->c_str(), 1);
    }
}

TEST(RyX11PlatformIntegration, PrimaryMonitorChoice)
{
    struct Case {
        const char* name;
        std::vector<MonitorInfo> monitors;
        int primary;
    };
    const Case cases[] = {
        {"flagged by the server", {{"A", 0, 0, 10, 10, false}, {"B", 10, 0, 10, 10, true}}, 1},
        {"none flagged: the one at the origin", {{"A", 100, 0, 10, 10, false}, {"B", -5, -5, 10, 10, false}}, 1},
        {"none at the origin: the first", {{"A", 100, 0, 10, 10, false}, {"B", 200, 0, 10, 10, false}}, 0},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        ry::plat::gui::choosePrimaryMonitor(c.monitors);
        for (std::size_t i = 0; i < c.monitors.size(); ++i) {
            EXPECT_EQ(c.monitors[i].primary, static_cast<int>(i) == c.primary) << i;
        }
    }
}

class FakedMonitors : public RyX11PlatformIntegration {
public:
    std::vector<MonitorInfo> faked;

protected:
    std::vector<MonitorInfo> monitorInfo() override { return faked; }
};

TEST(RyX11PlatformIntegration, Screens)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RyX11PlatformIntegration integration;
    EXPECT_STREQ(integration.name(), "x11");
    const RyList<RyString> screens = integration.screens();
    ASSERT_EQ(screens.size(), 1u);
    const std::string text = screens[0].toStdString();
    EXPECT_NE(text.find("(1280x800)"), std::string::npos) << text;
    EXPECT_TRUE(text.size() > 10 && text.substr(text.size() - 10) == " [Primary]") << text;

    FakedMonitors empty;
    const RyList<RyString> none = empty.screens();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], "Primary Display");

    FakedMonitors two;
    two.faked = {{"DP-1", 0, 0, 800, 600, false}, {"DP-2", 800, 0, 1024, 768, true}};
    const RyList<RyString> both = two.screens();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], "DP-1 (800x600)");
    EXPECT_EQ(both[1], "DP-2 (1024x768) [Primary]");
}

// A destroyed callback that deletes its own window (forgets its entry)
// while shutdown walks the table. Run on a thread so a deadlock fails the
// case instead of hanging the program.
TEST(RyX11PlatformIntegration, ShutdownSurvivesADestroyedCallbackDeletingItsWindow)
{
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    std::vector<std::uint32_t> order;
    for (std::uint32_t handle : {0x300u, 0x100u, 0x200u}) {
        const std::uint64_t serial = table.nextOwnerSerial();
        auto callbacks = std::make_shared<RyWin32WindowCallbacks>();
        callbacks->destroyed = [&table, &order, handle, serial] {
            order.push_back(handle);
            (void)table.forget(handle, serial);
            (void)table.find(handle);
        };
        table.insert(handle, serial, callbacks);
    }
    table.setClassRegistered(true);
    std::packaged_task<void()> task([] { RyX11PlatformIntegration::releaseAllPlatformWindows(); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        worker.detach();
        FAIL() << "releasing the windows deadlocked in a destroyed callback";
    }
    worker.join();
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x100, 0x200, 0x300})) << "not in handle order";
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.classRegistered());
}

TEST(RyX11PlatformIntegration, TableEntriesBelongToTheirOwner)
{
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    const std::uint64_t oldOwner = table.nextOwnerSerial();
    const std::uint64_t newOwner = table.nextOwnerSerial();
    table.insert(0x500, oldOwner, std::make_shared<RyWin32WindowCallbacks>());
    // The id was freed and handed to a new window.
    auto fresh = std::make_shared<RyWin32WindowCallbacks>();
    table.insert(0x500, newOwner, fresh);
    EXPECT_FALSE(table.forget(0x500, oldOwner));
    EXPECT_FALSE(table.replace(0x500, oldOwner, std::make_shared<RyWin32WindowCallbacks>()));
    EXPECT_EQ(table.find(0x500), fresh);
    EXPECT_TRUE(table.forget(0x500, newOwner));
    EXPECT_EQ(table.find(0x500), nullptr);
}

// The window layer's dispatch, recorded.
class RecordingIntegration : public RyX11PlatformIntegration {
public:
    std::vector<std::uint32_t> dispatched;

protected:
    void dispatchRecord(const WindowMessage& record) override { dispatched.push_back(record.message); }
};

TEST(NativeWindowBinding, QuitRecordMidQueueStopsThePump)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RecordingIntegration* integration = nullptr;
    RyGuiApplication app([&integration] {
        auto made = std::make_unique<RecordingIntegration>();
        integration = made.get();
        return std::unique_ptr<RyPlatformIntegration>(std::move(made));
    });
    integration->postRecord({1, ry::plat::gui::msg::Paint, 0, 0});
    integration->postQuit(7);
    integration->postRecord({1, ry::plat::gui::msg::Size, 0, 0});
    (void)integration->processEvents();
    EXPECT_EQ(integration->dispatched, (std::vector<std::uint32_t>{ry::plat::gui::msg::Paint}));
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(app.exitCode(), 7);
    EXPECT_EQ(integration->queuedRecordCount(), 1u) << "the record behind the quit was not kept";
    (void)integration->processEvents();
    EXPECT_EQ(integration->dispatched,
              (std::vector<std::uint32_t>{ry::plat::gui::msg::Paint, ry::plat::gui::msg::Size}));
}

}  // namespace
