// Window frames through the back buffers under the private Xvfb: what the
// painter drew is on the window after the frame, and buffers go with
// their windows.
#include "core/platform/gui/BackBufferTable.h"

#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

namespace {

using ry::plat::gui::BackBufferTable;

// Holds one X server connection for the code under test and a separate one, the probe, for looking
// at the result. Reading back through the second client shows what the server has, not what the
// painter's side believes it sent.
class RyBackBufferTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The display has to be ready before the integration and the probe are made, as both need
        // a server to talk to.
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        app_ = std::make_unique<RyCoreApplication>();
        integration_ = std::make_unique<RyX11PlatformIntegration>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override
    {
        // The integration goes first, while the application and the display still exist. Resetting
        // an empty pointer does nothing, so this also holds when SetUp stopped half way.
        integration_.reset();
        probe_.reset();
        app_.reset();
        display_.reset();
    }
    // The window's pixels as the server has them, 0x00RRGGBB.
    std::vector<std::uint32_t> windowPixels(std::uint32_t window, int width, int height)
    {
        // Returns one value for each pixel, row by row, or an empty vector when the server sends
        // no image or too little data. Callers therefore check the size before they index.
        xcb_connection_t* pc = probe_->connection();
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            pc,
            xcb_get_image(pc, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0xffffffff),
            nullptr);
        std::vector<std::uint32_t> pixels;
        // The data lies inside the reply, so the pixels are copied out before the reply is freed.
        // The size check allows four bytes for each pixel.
        if (reply != nullptr && xcb_get_image_data_length(reply) >= width * height * 4) {
            const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
            for (int i = 0; i < width * height; ++i) {
                // The top byte carries no colour, so it is masked off to let the tests compare
                // plain RGB values.
                pixels.push_back(data[i] & 0xffffff);
            }
        }
        std::free(reply);
        return pixels;
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyCoreApplication> app_;
    std::unique_ptr<RyX11PlatformIntegration> integration_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

TEST_F(RyBackBufferTableTest, TheFrameReachesTheWindow)
{
    // The table is one instance for the whole process, so the test counts from its present size
    // and does not assume zero.
    const std::size_t before = BackBufferTable::instance().size();
    int frames = 0;
    RyPlatformWindowCallbacks callbacks;
    callbacks.paint = [&frames](const RyPlatformPaintEvent& e) {
        RyCairoPainter painter;
        painter.begin(e);
        // Within a callback the ASSERT leaves only the lambda. The frame is then not counted, and
        // the wait below fails.
        ASSERT_TRUE(painter.isBound());
        painter.clear(RyPaintColor(255, 255, 255));
        painter.fillRect(RyRect(10, 5, 20, 10), RyPaintColor(255, 0, 0), RyPaintColor(), 0);
        // A second frame on top of the first: the window shows it whole.
        if (frames > 0) {
            painter.fillRect(RyRect(0, 0, 5, 5), RyPaintColor(0, 0, 255), RyPaintColor(), 0);
        }
        painter.flush();
        painter.end();
        painter.present();
        ++frames;
    };
    RyX11PlatformWindow window(integration_.get(), RyString("w"), 60, 40, callbacks, RyPlatformWindowFlags());
    window.show();
    // Waits for a viewable window because X keeps nothing that is drawn to an unmapped one. Two
    // frames are needed since the blue square is drawn from the second on.
    ASSERT_TRUE(ry::test::pumpIntegrationUntil(*integration_, *app_, [&] {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window.windowId()), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable && frames >= 2;
    })) << "the mapped window was not painted again";
    window.update();
    // Paints once more now that the window is known to be viewable, so the pixels read below do
    // not depend on when the earlier frames arrived.
    window.updateNow();
    ry::test::settleIntegration(*integration_);
    const std::vector<std::uint32_t> pixels = windowPixels(window.windowId(), 60, 40);
    ASSERT_EQ(pixels.size(), 60u * 40u);
    // Pixels are stored row by row, 60 to a row: the last one, (59, 39), is at 39 * 60 + 59 =
    // 2399.
    const auto at = [&pixels](int x, int y) { return pixels[static_cast<std::size_t>(y) * 60 + x]; };
    EXPECT_EQ(at(10, 5), 0xff0000u);
    // The red rectangle starts at (10, 5) and is 20 by 10, so it covers x 10 to 29 and y 5 to 14.
    // This is its last pixel, and the next check takes the first one to the right of it.
    EXPECT_EQ(at(29, 14), 0xff0000u);
    EXPECT_EQ(at(30, 14), 0xffffffu);
    EXPECT_EQ(at(2, 2), 0x0000ffu);
    EXPECT_EQ(at(59, 39), 0xffffffu);
    EXPECT_EQ(BackBufferTable::instance().size(), before + 1);
    // The pixels cannot tell how the frame reached the server, so shared memory is checked
    // separately.
    EXPECT_TRUE(BackBufferTable::instance().TEST_shared(window.windowId())) << "Xvfb's MIT-SHM was not used";
}

// Two frames back to back: the second waits for the server to finish
// reading the first, and the window shows the second whole.
TEST_F(RyBackBufferTableTest, QuickFramesShowTheLastIntact)
{
    // The callback holds this by reference, so the loop below picks the colour of each frame by
    // assigning to it.
    std::uint32_t colour = 0;
    RyPlatformWindowCallbacks callbacks;
    callbacks.paint = [&colour](const RyPlatformPaintEvent& e) {
        RyCairoPainter painter;
        painter.begin(e);
        // Splits 0x00RRGGBB into its bytes: 0x00ff00 gives 0, 255, 0, which is green.
        painter.clear(RyPaintColor((colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff));
        painter.flush();
        painter.end();
    };
    RyX11PlatformWindow window(integration_.get(), RyString("w"), 200, 150, callbacks, RyPlatformWindowFlags());
    window.show();
    // Being viewable is enough here, as the loop below paints its own frames.
    ASSERT_TRUE(ry::test::pumpIntegrationUntil(*integration_, *app_, [&] {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window.windowId()), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable;
    }));
    // No events are handled between the two frames, so the green one starts right behind the blue
    // one.
    for (const std::uint32_t c : {0x0000ffu, 0x00ff00u}) {
        colour = c;
        window.update();
        window.updateNow();
    }
    ry::test::settleIntegration(*integration_);
    const std::vector<std::uint32_t> pixels = windowPixels(window.windowId(), 200, 150);
    ASSERT_EQ(pixels.size(), 200u * 150u);
    // All 30000 pixels must be green. One left blue, or a torn row, would lower the count.
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0x00ff00u), 200 * 150);
}

// The integration's own painter is the cairo painter: a frame it paints
// through the window's paint context lands on the window, and a rectangle
// put alone leaves the rest of the window as the last frame left it.
TEST_F(RyBackBufferTableTest, IntegrationPainterPresentsOnTheWindow)
{
    int frames = 0;
    RyPlatformWindowCallbacks callbacks;
    callbacks.paint = [this, &frames](const RyPlatformPaintEvent& e) {
        // release() hands the painter over to the owning pointer, which destroys it at the end of
        // the frame.
        RyOwnedPlatformPainter painter(integration_->createPainter().release());
        ASSERT_NE(painter, nullptr);
        painter->begin(e);
        ASSERT_NE(painter->nativeHandle(), nullptr) << "the painter did not bind to the window";
        if (frames == 0) {
            painter->clear(RyPaintColor(0, 0, 255));
        } else {
            // Yellow is drawn over all of the 40 by 30 window on purpose: if only a part of it
            // shows up, that limit came from presenting and not from the drawing.
            painter->fillRect(RyRect(0, 0, 40, 30), RyPaintColor(255, 255, 0), RyPaintColor(), 0);
        }
        painter->flush();
        painter->end();
        ++frames;
    };
    RyX11PlatformWindow window(integration_.get(), RyString("w"), 40, 30, callbacks, RyPlatformWindowFlags());
    window.show();
    ASSERT_TRUE(ry::test::pumpIntegrationUntil(*integration_, *app_, [&] {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window.windowId()), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable && frames >= 1;
    })) << "the mapped window was never painted";
    // The whole window once more, blue, then a yellow frame of which only
    // the invalid rectangle reaches the window.
    frames = 0;
    // With the counter back at zero this frame takes the blue branch. Otherwise both frames would
    // be yellow and the checks could not tell them apart.
    window.update();
    window.updateNow();
    // Covers x 10 to 17 and y 5 to 10. So (17, 10) is the last yellow pixel, and (18, 10) must
    // still be blue from the frame before.
    window.invalidate(RyRect(10, 5, 8, 6));
    window.updateNow();
    ry::test::settleIntegration(*integration_);
    // Makes sure that both the blue and the yellow frame were painted before their pixels are
    // judged.
    ASSERT_GE(frames, 2);
    const std::vector<std::uint32_t> pixels = windowPixels(window.windowId(), 40, 30);
    ASSERT_EQ(pixels.size(), 40u * 30u);
    const auto at = [&pixels](int x, int y) { return pixels[static_cast<std::size_t>(y) * 40 + x]; };
    EXPECT_EQ(at(10, 5), 0xffff00u);
    EXPECT_EQ(at(17, 10), 0xffff00u);
    EXPECT_EQ(at(18, 10), 0x0000ffu) << "outside the put rectangle";
    EXPECT_EQ(at(0, 0), 0x0000ffu);
    EXPECT_EQ(at(39, 29), 0x0000ffu);
}

TEST_F(RyBackBufferTableTest, BuffersGoWithTheirWindows)
{
    const std::size_t before = BackBufferTable::instance().size();
    // The window is made and destroyed in each pass. The width runs from 30 to 36, so buffers of
    // different sizes come and go.
    for (int i = 0; i < 200; ++i) {
        RyPlatformWindowCallbacks callbacks;
        callbacks.paint = [](const RyPlatformPaintEvent& e) {
            RyCairoPainter painter;
            painter.begin(e);
            painter.clear(RyPaintColor(0, 128, 0));
        };
        RyX11PlatformWindow window(integration_.get(), RyString("w"), 30 + i % 7, 20, callbacks,
                                   RyPlatformWindowFlags());
        window.update();
        window.updateNow();
        // Checked in every pass: one more than before means that this window has its buffer and
        // that those of earlier passes are gone.
        ASSERT_EQ(BackBufferTable::instance().size(), before + 1) << "cycle " << i;
    }
    EXPECT_EQ(BackBufferTable::instance().size(), before);
    ry::test::settleIntegration(*integration_);
    // Asked after settling, so that errors the server sends for the destroyed windows have had
    // time to arrive.
    EXPECT_FALSE(integration_->connection().hasError());
    // No segment descriptor stays open in this process.
    int memfds = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The overload with an error code does not throw. A link that cannot be read gives an
        // empty path, which does not count.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // Searches within the link target, because the system puts other text around the name of a
        // memory file.
        memfds += target.find("ry-backbuffer") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(memfds, 0);
}

}  // namespace
