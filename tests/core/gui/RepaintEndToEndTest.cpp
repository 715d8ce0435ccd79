// Repaints end to end under the private Xvfb, with and without a window
// manager: an invalidation made inside a GUI pass is painted in that same
// pass, an uncovered part of a window is painted again, injected
// sizing-loop records repaint the whole client on exit, and a window
// manager's synchronised resize (_NET_WM_SYNC_REQUEST) is answered on the
// window's counter only once the frame of the new size is painted.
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

#include <xcb/sync.h>
#include <xcb/xcb.h>

#include <algorithm>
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
        callbacks.paint = [this](const RyPlatformPaintEvent& event) {
            paints_.push_back(event.dirty);
            paintsBeforeAnswer_.push_back(window_ != nullptr && window_->syncRequestPending_());
        };
        // As a widget tree does: a new size repaints the whole client.
        callbacks.resize = [this](const RyPlatformSize& size) {
            if (window_ != nullptr) {
                invalidateWindowRect(handle(), RyRect(0, 0, size.width, size.height));
            }
        };
        platformWindow_ = integration_->createWindow(RyString("repaint"), 300, 200, callbacks, RyPlatformWindowFlags());
        window_ = static_cast<RyX11PlatformWindow*>(platformWindow_.get());
        window_->show();
        ASSERT_TRUE(waitViewable(window_->windowId())) << "the window never became viewable";
        // The map's own exposures painted before each case starts.
        ASSERT_TRUE(pumpUntil([this] { return !window_->hasInvalidRegion() && integration_->queuedRecordCount() == 0; }));
        paints_.clear();
        paintsBeforeAnswer_.clear();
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
    // The application's own loop, which also runs its timers (the live
    // resize's frame and end).
    bool runUntil(const std::function<bool()>& done)
    {
        return ry::test::runApplicationUntil(
            *app_, done, static_cast<int>(ry::test::scaledLimit(std::chrono::milliseconds(10000)).count()));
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

    // What a window manager sends before each size of a synchronised
    // resize; the size itself comes as a configure, as a manager's does.
    void sendSyncRequest(std::uint64_t value)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window_->windowId();
        event.type = probe_->atom("WM_PROTOCOLS");
        event.data.data32[0] = probe_->atom("_NET_WM_SYNC_REQUEST");
        event.data.data32[1] = XCB_CURRENT_TIME;
        event.data.data32[2] = static_cast<std::uint32_t>(value & 0xffffffffu);
        event.data.data32[3] = static_cast<std::uint32_t>(value >> 32);
        xcb_send_event(probe_->connection(), 0, window_->windowId(), XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        probe_->sync();
    }
    void configureSize(int width, int height)
    {
        const std::uint32_t size[2] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        xcb_configure_window(probe_->connection(), window_->windowId(),
                             XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        probe_->sync();
    }
    // The counter the window names, read by the probe; -1 without one.
    std::int64_t counterValue()
    {
        const std::vector<std::uint32_t> named = probe_->property32(window_->windowId(), "_NET_WM_SYNC_REQUEST_COUNTER");
        if (named.size() != 1) {
            return -1;
        }
        xcb_connection_t* pc = probe_->connection();
        xcb_sync_query_counter_reply_t* reply =
            xcb_sync_query_counter_reply(pc, xcb_sync_query_counter(pc, named[0]), nullptr);
        if (reply == nullptr) {
            return -1;
        }
        const std::int64_t value = (static_cast<std::int64_t>(reply->counter_value.hi) << 32) |
                                   static_cast<std::int64_t>(reply->counter_value.lo);
        std::free(reply);
        return value;
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<RyGuiApplication> app_;
    RyX11PlatformIntegration* integration_ = nullptr;
    std::unique_ptr<ry::test::XProbe> probe_;
    std::unique_ptr<RyPlatformWindow> platformWindow_;
    RyX11PlatformWindow* window_ = nullptr;
    std::vector<RyRect> paints_;
    // Per paint: whether a sync request still waited for its answer.
    std::vector<bool> paintsBeforeAnswer_;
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

TEST_P(RepaintEndToEndTest, TheWindowOffersSynchronisedResize)
{
    const std::vector<std::uint32_t> protocols = probe_->property32(window_->windowId(), "WM_PROTOCOLS");
    for (const char* name : {"WM_DELETE_WINDOW", "_NET_WM_PING", "_NET_WM_SYNC_REQUEST"}) {
        EXPECT_NE(std::find(protocols.begin(), protocols.end(), probe_->atom(name)), protocols.end())
            << name << " missing from WM_PROTOCOLS";
    }
    EXPECT_NE(window_->syncCounter(), 0u);
    EXPECT_EQ(probe_->property32(window_->windowId(), "_NET_WM_SYNC_REQUEST_COUNTER"),
              std::vector<std::uint32_t>{window_->syncCounter()});
    EXPECT_EQ(counterValue(), 0) << "a new window's counter starts at 0";
}

// The harness stands in for the window manager (a configure of a managed
// window is only a request to its manager), so these run without one.
class SyncResizeTest : public RepaintEndToEndTest {};

// Each request is answered after the paint of the size that follows it,
// also when live resize paces that paint to the next frame (two sizes
// within 16 ms); the value keeps its high word.
TEST_P(SyncResizeTest, ASyncRequestIsAnsweredAfterTheFrameOfItsSize)
{
    const std::uint64_t first = (std::uint64_t{7} << 32) | 11;
    sendSyncRequest(first);
    configureSize(340, 230);
    ASSERT_TRUE(runUntil([&] { return counterValue() == static_cast<std::int64_t>(first); }))
        << "the first request was never answered (counter " << counterValue() << ")";
    EXPECT_TRUE(isLiveResizeActive(handle())) << "a sync request did not start live resize";
    ASSERT_FALSE(paints_.empty()) << "answered without a paint";
    EXPECT_TRUE(rectCovers(paints_.back(), RyRect(0, 0, 340, 230)));
    EXPECT_TRUE(paintsBeforeAnswer_.back()) << "the counter was set before the frame was painted";

    paints_.clear();
    paintsBeforeAnswer_.clear();
    const std::uint64_t second = first + 1;
    sendSyncRequest(second);
    configureSize(360, 250);
    ASSERT_TRUE(runUntil([&] { return counterValue() == static_cast<std::int64_t>(second); }))
        << "the second request was never answered";
    ASSERT_FALSE(paints_.empty()) << "answered without a paint";
    EXPECT_TRUE(rectCovers(paints_.back(), RyRect(0, 0, 360, 250)));
    EXPECT_TRUE(paintsBeforeAnswer_.back()) << "the counter was set before the frame was painted";

    // No further request: the live resize ends, and invalidations are the
    // size asked for again.
    ASSERT_TRUE(runUntil([&] { return !isLiveResizeActive(handle()); })) << "the live resize never ended";
    invalidateWindowRect(handle(), RyRect(5, 5, 4, 4));
    const RyDirtyRegion* region = integration_->repaintScheduler()->pendingRegion(window_->windowId());
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->bounds(), (RyDirtyRect{5, 5, 9, 9}));
}

// A manager waits for the counter: a request whose size changes nothing,
// or whose size never comes, is still answered.
TEST_P(SyncResizeTest, ASyncRequestWithoutANewSizeIsStillAnswered)
{
    sendSyncRequest(3);
    configureSize(300, 200);  // the size it has
    ASSERT_TRUE(runUntil([&] { return counterValue() == 3; })) << "a request with an unchanged size hung";
    EXPECT_TRUE(paints_.empty()) << "an unchanged size painted";

    sendSyncRequest(4);
    ASSERT_TRUE(runUntil([&] { return counterValue() == 4; })) << "a request without a size was never answered";
    EXPECT_FALSE(isLiveResizeActive(handle()));
}

INSTANTIATE_TEST_SUITE_P(RepaintEndToEnd, RepaintEndToEndTest,
                         ::testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                             return std::string(ry::test::windowManagerName(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(RepaintEndToEnd, SyncResizeTest, ::testing::Values(WindowManager::None),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                             return std::string(ry::test::windowManagerName(info.param));
                         });

}  // namespace
