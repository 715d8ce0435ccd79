// RyCairoPainter on image surfaces, no display: frame states, exact pixels
// of the crisp operations, relations of the smooth ones, and images that
// are refused.
#include "core/gui/painting/RyCairoPainter.h"

#include "core/gui/painting/RyImage.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyTraceCounter.h"
#include "core/gui/platform/RyTraceScope.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/fake/gui/RecordingPresenter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using ry::plat::gui::CairoCanvas;

// CairoCanvas::pixel hands back 0xRRGGBB with nothing above the red byte. The Images test depends
// on this when it expects p >> 16 to be exactly 255.
constexpr std::uint32_t kWhite = 0xffffff;
constexpr std::uint32_t kRed = 0xff0000;

// A painter bound to a fresh white w x h image surface.
struct Surface {
    // The member order matters. The graphics point at the canvas and the painter is given the
    // address of the graphics, so the painter, declared last, is destroyed first while both still
    // exist.
    std::unique_ptr<CairoCanvas> canvas;
    RyNativeGraphics graphics;
    RyCairoPainter painter;

    // Leaves the frame open: begin has run but flush, end and present have not, so a test can draw
    // at once. The kind and the canvas must be set before begin, which gets them through the
    // target's nativeContext.
    Surface(int w, int h, RyRect dirty = RyRect())
    {
        canvas = CairoCanvas::createImage(w, h);
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(w, h);
        target.dirty = dirty;
        painter.begin(target);
        // The white background is what count and at compare against. It has to come after begin,
        // since there is no surface to clear before that.
        painter.clear(RyPaintColor(255, 255, 255));
    }
    std::uint32_t at(int x, int y) const { return canvas->pixel(x, y); }
    // Counts exact matches only, so a pixel blended by antialiasing is counted neither as red nor
    // as white.
    int count(std::uint32_t rgb) const
    {
        int n = 0;
        for (int y = 0; y < canvas->height(); ++y) {
            for (int x = 0; x < canvas->width(); ++x) {
                n += at(x, y) == rgb ? 1 : 0;
            }
        }
        return n;
    }
    // Lists the pixels row by row, with (x, y) at index y * width + x. Comparing two of these
    // lists says something about position only when both surfaces have the same size.
    std::vector<std::uint32_t> all() const
    {
        std::vector<std::uint32_t> pixels;
        for (int y = 0; y < canvas->height(); ++y) {
            for (int x = 0; x < canvas->width(); ++x) {
                pixels.push_back(at(x, y));
            }
        }
        return pixels;
    }
};

// The painter's form of kRed. Most shape calls pass it for both colours, so one pixel value is
// expected whichever colour paints a given part.
const RyPaintColor red(255, 0, 0);

TEST(RyCairoPainterTest, FrameStates)
{
    RyCairoPainter unbound;
    RyPlatformPaintEvent none;
    // An event without a native context is not an error here: begin returns and the painter simply
    // stays unbound.
    unbound.begin(none);
    EXPECT_FALSE(unbound.isBound());
    EXPECT_EQ(unbound.nativeHandle(), nullptr);
    unbound.fillRect(RyRect(0, 0, 5, 5), red, red, 0);  // nothing to draw on

    Surface s(20, 10);
    EXPECT_TRUE(s.painter.isBound());
    EXPECT_EQ(s.painter.nativeHandle(), &s.graphics);
    EXPECT_EQ(s.painter.dirtyRect(), RyRect(0, 0, 20, 10)) << "an empty dirty rect is the whole surface";
    EXPECT_FALSE(s.painter.frameComplete());
    s.painter.flush();
    // Only flush changes the answer: the frame was already cleared and still counted as incomplete
    // one line earlier.
    EXPECT_TRUE(s.painter.frameComplete());

    // Two clips left pushed: present restores both, so the next frame's
    // clear reaches every pixel.
    s.painter.pushClip(RyRect(0, 0, 5, 5));
    s.painter.pushClip(RyRect(0, 0, 2, 2));
    EXPECT_EQ(s.painter.savedContextDepth(), 2);
    s.painter.present();
    EXPECT_EQ(s.painter.savedContextDepth(), 0);
    EXPECT_FALSE(s.painter.isBound());
    // This event carries neither a client size nor a dirty rectangle, so the frame's extent has to
    // come from the 20 x 10 canvas itself.
    RyPlatformPaintEvent again;
    again.nativeContext = &s.graphics;
    s.painter.begin(again);
    s.painter.clear(red);
    // 20 x 10 gives 200 pixels. Had the inner clip survived, the clear could have reached only its
    // 2 x 2 corner, 4 pixels.
    EXPECT_EQ(s.count(kRed), 200);

    // begin on a bound painter presents the old frame first.
    s.painter.pushClip(RyRect(0, 0, 1, 1));
    s.painter.begin(again);
    // The clip pushed just before begin had raised the depth to 1, so 0 here shows that the old
    // frame was closed and not carried over.
    EXPECT_EQ(s.painter.savedContextDepth(), 0);

    // A window surface without a presenter has no back buffer: the frame
    // is skipped.
    RyNativeGraphics window{nullptr, RyNativeGraphics::Kind::Window, nullptr, 0x1234};
    RyPlatformPaintEvent windowTarget;
    windowTarget.nativeContext = &window;
    s.painter.begin(windowTarget);
    EXPECT_FALSE(s.painter.isBound());
}

// Window frames through a recording presenter: the painter draws into the
// buffer the presenter hands out and puts the frame once, only when it is
// complete.
TEST(RyCairoPainterTest, WindowFramesGoThroughThePresenter)
{
    ry::plat::gui::RecordingPresenter presenter;
    // The canvas stays null for a window. The buffer is asked of the presenter, which keeps it
    // under the window id 0x42.
    RyNativeGraphics window{nullptr, RyNativeGraphics::Kind::Window, &presenter, 0x42};
    RyPlatformPaintEvent target;
    target.nativeContext = &window;
    target.clientSize = RyPlatformSize(30, 20);

    // Declared after the presenter and the window, so it is destroyed before them. This matters
    // because the last frame of the test is still open when the body ends.
    RyCairoPainter painter;
    painter.begin(target);
    ASSERT_TRUE(painter.isBound());
    ASSERT_NE(presenter.buffer(0x42), nullptr);
    EXPECT_EQ(presenter.buffer(0x42)->width(), 30);
    painter.clear(red);
    // (29, 19) is the last pixel of a 30 x 20 buffer, so this also shows that the clear covered
    // the full client size.
    EXPECT_EQ(presenter.buffer(0x42)->pixel(29, 19), kRed) << "drawing goes into the window's buffer";
    // end is called three times around one flush: the first comes too early, the second puts the
    // frame, and the third, like the present after it, finds the frame already put.
    painter.end();
    EXPECT_TRUE(presenter.puts.empty()) << "end before flush puts nothing";
    painter.flush();
    EXPECT_TRUE(presenter.puts.empty()) << "flush copies nothing";
    painter.end();
    ASSERT_EQ(presenter.puts.size(), 1u);
    EXPECT_EQ(presenter.puts[0].window, 0x42u);
    EXPECT_EQ(presenter.puts[0].rect.width, 30) << "an empty dirty rect puts the whole surface";
    EXPECT_EQ(presenter.puts[0].rect.height, 20);
    painter.end();
    painter.present();
    EXPECT_EQ(presenter.puts.size(), 1u) << "a frame is put once";

    // present without flush puts the dirty rectangle once.
    target.dirty = RyRect(5, 6, 7, 8);
    painter.begin(target);
    painter.present();
    ASSERT_EQ(presenter.puts.size(), 2u);
    EXPECT_EQ(presenter.puts[1].rect.x, 5);
    EXPECT_EQ(presenter.puts[1].rect.height, 8);

    // begin on a bound painter presents the old frame first.
    painter.begin(target);
    // The second begin puts the frame opened by the first, taking the total from 2 to 3. The
    // present that follows puts the second frame and makes it 4.
    painter.begin(target);
    EXPECT_EQ(presenter.puts.size(), 3u);
    painter.present();
    EXPECT_EQ(presenter.puts.size(), 4u);

    // No client size: the buffer takes the dirty rectangle's.
    target.clientSize = RyPlatformSize(0, 0);
    painter.begin(target);
    EXPECT_EQ(presenter.buffer(0x42)->width(), 7);
    painter.present();

    // Without a buffer the frame is skipped: nothing drawn, nothing put.
    presenter.refuseBuffers = true;
    // Taken after the last good frame, so the check below does not depend on how many puts came
    // before.
    const std::size_t puts = presenter.puts.size();
    painter.begin(target);
    EXPECT_FALSE(painter.isBound());
    painter.present();
    EXPECT_EQ(presenter.puts.size(), puts);

    // The last frame's put outlasting its wait still draws.
    presenter.refuseBuffers = false;
    presenter.reportLate = true;
    painter.begin(target);
    EXPECT_TRUE(painter.isBound());
}

TEST(RyCairoPainterTest, TraceCounters)
{
    std::vector<std::string> counted;
    // The observer is shared by all painters and holds a reference to a local vector. It must be
    // cleared before the test returns, so an ASSERT between here and the reset would leave it
    // dangling.
    RyTraceCounter::observer = [&counted](const char* name, std::int64_t) { counted.emplace_back(name); };
    Surface s(10, 10);
    s.painter.fillRoundedRect(RyRect(0, 0, 10, 10), 3, red, red, 0);
    // Unequal radii take the per-corner path, which counts under its own name and does not add to
    // the plain counter.
    s.painter.fillRoundedRectCorners(RyRect(0, 0, 10, 10), 0, 3, 0, 3, red, red, 0);
    RyCairoPainter unbound;
    // Gives the third expected entry: the call is counted although this painter has no surface.
    unbound.fillRoundedRect(RyRect(0, 0, 10, 10), 3, red, red, 0);
    RyTraceCounter::observer = nullptr;
    EXPECT_EQ(counted, (std::vector<std::string>{"win32.fillRoundedRect.calls", "win32.fillRoundedRect.perCorner.calls",
                                                 "win32.fillRoundedRect.calls"}))
        << "every call counts, drawn or not";
}

TEST(RyCairoPainterTest, CrispPixels)
{
    {
        SCOPED_TRACE("fillRect sets exactly its pixels");
        Surface s(30, 30);
        s.painter.fillRect(RyRect(10, 10, 5, 5), red, red, 0);
        // The rectangle covers 10 to 14 on both axes, 5 x 5 = 25 pixels. A blended edge pixel
        // would not equal kRed and would lower the count.
        EXPECT_EQ(s.count(kRed), 25);
        EXPECT_EQ(s.at(10, 10), kRed);
        EXPECT_EQ(s.at(14, 14), kRed);
        EXPECT_EQ(s.at(15, 15), kWhite);
    }
    {
        SCOPED_TRACE("a 1-px outline covers columns 10 and 14");
        Surface s(30, 30);
        s.painter.drawRect(RyRect(10, 10, 5, 5), red, 1);
        EXPECT_EQ(s.at(10, 12), kRed);
        EXPECT_EQ(s.at(14, 12), kRed);
        EXPECT_EQ(s.at(12, 10), kRed);
        EXPECT_EQ(s.at(12, 14), kRed);
        EXPECT_EQ(s.at(12, 12), kWhite);
        EXPECT_EQ(s.at(15, 12), kWhite);
        // The outline is the 5 x 5 square without its 3 x 3 inside: 25 - 9 = 16 pixels.
        EXPECT_EQ(s.count(kRed), 16);
    }
    {
        SCOPED_TRACE("(0,0)-(10,0) sets x 0 to 9");
        Surface s(20, 5);
        s.painter.drawLine(0, 0, 10, 0, red, 1);
        EXPECT_EQ(s.count(kRed), 10);
        EXPECT_EQ(s.at(9, 0), kRed);
        EXPECT_EQ(s.at(10, 0), kWhite);
    }
    {
        SCOPED_TRACE("a diagonal is antialiased");
        Surface s(20, 20);
        s.painter.drawLine(0, 0, 10, 10, red, 1);
        int between = 0;
        for (std::uint32_t p : s.all()) {
            // A pixel that is neither pure red nor pure white can only be a blend of the two,
            // which is the sign of antialiasing.
            between += p != kRed && p != kWhite ? 1 : 0;
        }
        EXPECT_GT(between, 0);
    }
    {
        SCOPED_TRACE("dashes leave gaps");
        Surface s(40, 10);
        s.painter.drawDashedRect(RyRect(0, 0, 40, 10), red, 1, 0, 0);
        // Along the top edge, columns 0 and 4 fall on dashes and column 3 in the gap between them.
        EXPECT_EQ(s.at(0, 0), kRed);
        EXPECT_EQ(s.at(3, 0), kWhite);
        EXPECT_EQ(s.at(4, 0), kRed);
    }
}

TEST(RyCairoPainterTest, SmoothShapeRelations)
{
    {
        SCOPED_TRACE("radius 20 on 30 x 10 uses arcs of diameter 10");
        Surface s(30, 10);
        // The height of 10 allows a radius of 5 at most, so 20 has to be cut down. The corner
        // pixel then stays white and the centre is solid.
        s.painter.fillRoundedRect(RyRect(0, 0, 30, 10), 20, red, red, 0);
        EXPECT_EQ(s.at(0, 0), kWhite);
        EXPECT_EQ(s.at(15, 5), kRed);
    }
    {
        SCOPED_TRACE("per corner: square corners stay square");
        Surface s(40, 20);
        // The two zero radii land on the left corners and the 11s on the right ones; 11 is also
        // just past half of the height of 20.
        s.painter.fillRoundedRectCorners(RyRect(0, 0, 40, 20), 0, 11, 11, 0, red, red, 0);
        EXPECT_EQ(s.at(0, 0), kRed);
        EXPECT_EQ(s.at(0, 19), kRed);
        EXPECT_EQ(s.at(39, 0), kWhite);
    }
    {
        SCOPED_TRACE("four equal radii are fillRoundedRect");
        Surface a(30, 20);
        Surface b(30, 20);
        a.painter.fillRoundedRectCorners(RyRect(2, 2, 26, 16), 6, 6, 6, 6, red, red, 0);
        b.painter.fillRoundedRect(RyRect(2, 2, 26, 16), 6, red, red, 0);
        // Compares blended edge pixels too, so both calls must produce the same curve and not just
        // the same solid area.
        EXPECT_EQ(a.all(), b.all());
    }
    {
        SCOPED_TRACE("an ellipse keeps its bounding box corners");
        Surface s(20, 20);
        s.painter.fillEllipse(RyRect(0, 0, 20, 20), red, red, 0);
        EXPECT_EQ(s.at(0, 0), kWhite);
        EXPECT_EQ(s.at(10, 10), kRed);
    }
    {
        SCOPED_TRACE("even-odd polygon");
        Surface s(20, 20);
        // The long side runs along x + y = 20. (2, 2) sums to 4 and lies inside, (18, 18) sums to
        // 36 and lies outside.
        const RyPoint tri[3] = {{0, 0}, {20, 0}, {0, 20}};
        s.painter.fillPolygon(tri, 3, red, red, 0);
        EXPECT_EQ(s.at(2, 2), kRed);
        EXPECT_EQ(s.at(18, 18), kWhite);
        // The fill is blue so that any paint reaching (2, 2) would show against the red already
        // there.
        s.painter.fillPolygon(tri, 2, RyPaintColor(0, 0, 255), red, 0);  // too few vertices
        EXPECT_EQ(s.at(2, 2), kRed);
    }
}

TEST(RyCairoPainterTest, Images)
{
    {
        SCOPED_TRACE("straight half-transparent red over white");
        Surface s(4, 4);
        // Alpha 0x80 is 128 of 255, so white contributes 255 - 128 = 127 to each channel. Red ends
        // at 128 + 127 = 255, green and blue near 127.
        const RyImage image(4, 4, 0x80ff0000);
        s.painter.drawImage(RyRect(0, 0, 4, 4), image, nullptr);
        const std::uint32_t p = s.at(1, 1);
        EXPECT_EQ(p >> 16, 255u);
        EXPECT_NEAR(static_cast<int>((p >> 8) & 0xff), 127, 2);
        EXPECT_NEAR(static_cast<int>(p & 0xff), 127, 2);
    }
    {
        SCOPED_TRACE("a source left of the image is clamped to it");
        RyImage image(10, 10);
        for (int i = 0; i < 100; ++i) {
            // Each pixel gets its own blue value, 0 to 198 in steps of 2, so a shifted or rescaled
            // source would change the result.
            image.pixels[static_cast<std::size_t>(i)] = 0xff000000u | static_cast<std::uint32_t>(i * 2);
        }
        Surface a(10, 10);
        Surface b(10, 10);
        // Runs from x = -5 to 15, past the image on both sides. Clamped to 0 to 10 it equals the
        // exact source, and the drawing must then fill the whole target as well.
        const RyRect outside(-5, 0, 20, 10);
        const RyRect exact(0, 0, 10, 10);
        a.painter.drawImage(RyRect(0, 0, 10, 10), image, &outside);
        b.painter.drawImage(RyRect(0, 0, 10, 10), image, &exact);
        EXPECT_EQ(a.all(), b.all());
    }
    struct Refused {
        const char* name;
        RyImage image;
        RyRect target;
    };
    RyImage shortBuffer(100, 100, 0xffff0000);
    // The image still claims 100 x 100, which needs 10000 pixels, so drawing it would read far
    // past the 10 that are left.
    shortBuffer.pixels.resize(10);
    RyImage otherFormat(4, 4, 0xffff0000);
    // Size and pixel count are in order here; only the format value differs from that of a newly
    // made image.
    otherFormat.format = 3;
    const Refused refused[] = {
        {"100 x 100 with 10 pixels", shortBuffer, RyRect(0, 0, 10, 10)},
        {"another format", otherFormat, RyRect(0, 0, 4, 4)},
        {"a target without area", RyImage(4, 4, 0xffff0000), RyRect(0, 0, 0, 4)},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Surface s(10, 10);
        s.painter.drawImage(r.target, r.image, nullptr);
        // All 100 pixels of the 10 x 10 surface must still be white, so a partly drawn image fails
        // as well.
        EXPECT_EQ(s.count(kWhite), 100);
    }
}

TEST(RyCairoPainterTest, TraceScopes)
{
    std::vector<std::string> seen;
    // Reports come on entering and on leaving a scope. Only entering is kept, which gives one name
    // per scope in the order they opened.
    RyTraceScope::observer = [&seen](const char* name, bool entering) {
        if (entering) {
            seen.emplace_back(name);
        }
    };
    Surface s(10, 10);
    s.painter.fillRoundedRect(RyRect(0, 0, 10, 10), 3, red, red, 0);
    s.painter.fillRoundedRectCorners(RyRect(0, 0, 10, 10), 0, 3, 0, 3, red, red, 0);
    RyTraceScope::observer = nullptr;
    // The per-corner call must not enter the plain scope as well, or a third name would appear.
    EXPECT_EQ(seen, (std::vector<std::string>{"win32.fillRoundedRect", "win32.fillRoundedRect.perCorner"}));
}

}  // namespace
