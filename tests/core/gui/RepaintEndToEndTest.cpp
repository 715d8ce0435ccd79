// Repaints end to end under the private Xvfb, with and without a window
// manager: an invalidation made inside a GUI pass is painted in that same
// pass, an uncovered part of a window is painted again, and injected
// sizing-loop records repaint the whole client on exit.
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/paint/RyRepaint.h"
#include "core/gui/paint/RyRepaintScheduler.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/platform/gui/WindowMessage.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/OpenboxRunner.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using ry::test::WindowManager;

bool rectCovers(const RyRect& outer, const RyRect& inner)
{
    return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
           outer.y + outer.height >= inner.y + inner.height;
}

class RepaintEndToEndTest : public ::testing::TestWithParam<WindowManager> {
protected:
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        if (GetParam() == WindowManager::Openbox) {
            RY_REQUIRE_OPENBOX(openbox_, server_->display());
        }
        app_ = std::make_unique<RyGuiApplication>();
        integration_ = static_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
        RyPlatformWindowCallbacks callbacks;
        callbacks.paint = [this](const RyPlatformPaintEvent& event) { paints_.push_back(event.dirty); };
        platformWindow_ = integration_->createWindow(RyString("repaint"), 300, 200, callbacks, RyPlatformWindowFlags());
        window_ = static_cast<RyX11PlatformWindow*>(platformWindow_.get());
        window_->show();
        ASSERT_TRUE(waitViewable(window_->windowId())) << "the window never became viewable";
        // The map's own exposures painted before each case starts.
        ASSERT_TRUE(pumpUntil([this] { return !window_->hasInvalidRegion() && integration_->queuedRecordCount() == 0; }));
        paints_.clear();
    }
    void TearDown() override
    {
        platformWindow_.reset();
        probe_.reset();
        app_.reset();
        openbox_.reset();
        display_.reset();
    }
    bool pumpUntil(const std::function<bool()>& done)
    {
        return ry::test::pumpIntegrationUntil(*integration_, *app_, done);
    }
    bool waitViewable(std::uint32_t window)
    {
        ry::test::settleIntegration(*integration_);
        xcb_connection_t* pc = probe_->connection();
        return probe_->waitForProperty(window, 10000, [&] {
            xcb_get_window_attributes_reply_t* attrs =
                xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window), nullptr);
            const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attrs);
            return viewable;
        });
    }
    bool painted(const RyRect& area) const
    {
        for (const RyRect& dirty : paints_) {
            if (rectCovers(dirty, area)) {
                return true;
            }
        }
        return false;
    }
    void* handle() const { return window_->nativeHandle(); }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<RyGuiApplication> app_;
    RyX11PlatformIntegration* integration_ = nullptr;
    std::unique_ptr<ry::test::XProbe> probe_;
    std::unique_ptr<RyPlatformWindow> platformWindow_;
    RyX11PlatformWindow* window_ = nullptr;
    std::vector<RyRect> paints_;
};

TEST_P(RepaintEndToEndTest, AnInvalidationFromAPostedCallableIsPaintedInTheSamePass)
{
    const RyRect area(10, 10, 50, 40);
    app_->postCallable([this, area] {
        invalidateWindowRect(handle(), area);
        // The pass still flushes and pumps once more; no further pass runs.
        app_->quit();
    });
    (void)app_->exec();
    EXPECT_TRUE(painted(area)) << "the invalidation waited for another pass (" << paints_.size() << " paints)";
    EXPECT_EQ(integration_->repaintScheduler()->pendingRegion(window_->windowId()), nullptr);
    EXPECT_FALSE(window_->hasInvalidRegion());
}

TEST_P(RepaintEndToEndTest, AnUncoveredPartIsPaintedAgain)
{
    xcb_connection_t* pc = probe_->connection();
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        pc, xcb_translate_coordinates(pc, window_->windowId(), probe_->root(), 0, 0), nullptr);
    ASSERT_NE(origin, nullptr);
    const int rootX = origin->dst_x;
    const int rootY = origin->dst_y;
    std::free(origin);

    // Override-redirect, so a manager neither moves nor frames it.
    const std::uint32_t cover = xcb_generate_id(pc);
    const std::uint32_t values[] = {1};
    xcb_create_window(pc, XCB_COPY_FROM_PARENT, cover, probe_->root(), static_cast<std::int16_t>(rootX + 20),
                      static_cast<std::int16_t>(rootY + 20), 120, 80, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(pc, cover);
    probe_->sync();
    ASSERT_TRUE(waitViewable(cover));
    ASSERT_TRUE(pumpUntil([this] { return !window_->hasInvalidRegion(); }));
    paints_.clear();

    xcb_unmap_window(pc, cover);
    probe_->sync();
    const RyRect exposed(20, 20, 120, 80);
    EXPECT_TRUE(pumpUntil([&] { return painted(exposed); })) << "the uncovered part was never painted";
    xcb_destroy_window(pc, cover);
    probe_->sync();
}

TEST_P(RepaintEndToEndTest, InjectedSizingLoopRepaintsTheWholeClientOnExit)
{
    const std::uint32_t id = window_->windowId();
    integration_->windowProc({id, RyRepaintScheduler::kEnterSizeMove, 0, 0});
    EXPECT_TRUE(isLiveResizeActive(handle()));
    invalidateWindowRect(handle(), RyRect(5, 5, 4, 4));
    const RyDirtyRegion* region = integration_->repaintScheduler()->pendingRegion(id);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->bounds(), (RyDirtyRect{0, 0, 300, 200}));
    integration_->windowProc({id, RyRepaintScheduler::kExitSizeMove, 0, 0});
    EXPECT_FALSE(isLiveResizeActive(handle()));
    EXPECT_TRUE(painted(RyRect(0, 0, 300, 200))) << "the exit did not paint the whole client at once";
}

TEST_P(RepaintEndToEndTest, DestroyingAWindowDropsItsRepaintState)
{
    const std::uint32_t id = window_->windowId();
    RyRepaintScheduler* scheduler = integration_->repaintScheduler();
    ASSERT_TRUE(scheduler->hasPaintTime(id)) << "the layer's paints recorded no paint time";
    invalidateWindowRect(handle(), RyRect(0, 0, 300, 200));
    integration_->windowProc({id, RyRepaintScheduler::kEnterSizeMove, 0, 0});
    ASSERT_NE(scheduler->pendingRegion(id), nullptr);
    platformWindow_.reset();
    window_ = nullptr;
    EXPECT_EQ(scheduler->pendingRegion(id), nullptr);
    EXPECT_FALSE(scheduler->hasPaintTime(id));
    EXPECT_FALSE(scheduler->isLiveResizeActive(id));
    EXPECT_EQ(scheduler->liveResizeCount(id), 0);
    EXPECT_EQ(integration_->timerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RepaintEndToEnd, RepaintEndToEndTest,
                         ::testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                             return std::string(ry::test::windowManagerName(info.param));
                         });

}  // namespace
