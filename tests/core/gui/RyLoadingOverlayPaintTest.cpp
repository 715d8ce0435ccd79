// The loading overlay's painting: spinner geometry and fade factors, the
// painter path call by call, and the anti-aliased path on image surfaces
// judged by relations (brightest segment, empty hub, where ink may fall,
// the painter's clip).
#include "core/gui/widgets/RyLoadingOverlay.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"

#include "support/gui/PinnedFonts.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// This has to be a macro: GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which
// must be the test itself, and pinnedFonts has to live until the test ends. The last line has no
// semicolon, so the use supplies it.
#define RY_OVERLAY_PIN_FONTS()                                                 \
    const std::string missingFonts = ry::test::missingFontPackage();           \
    if (!missingFonts.empty()) {                                               \
        GTEST_SKIP() << "font not installed: " << missingFonts;                \
    }                                                                          \
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);                     \
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error()

// An overlay of its own (no parent), shown, `w` x `h`.
std::unique_ptr<RyLoadingOverlay> paintOverlay(int w, int h)
{
    auto overlay = std::make_unique<RyLoadingOverlay>();
    overlay->setGeometry(0, 0, w, h);
    overlay->show();
    return overlay;
}

// The canvas stays null when the surface could not be made, so tests check it before they read
// pixels.
struct OverlaySurface {
    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas;
    int brightness(int x, int y) const
    {
        // The sum of red, green and blue runs from 0 for black to 765 for white. The top byte of
        // the pixel is left out.
        const std::uint32_t p = canvas->pixel(x, y);
        return static_cast<int>((p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff));
    }
};

// Paints through paintEvent on an image surface cleared to `clear`; `clip`
// (when given) is pushed on the painter first.
OverlaySurface paintOverlayOnSurface(RyLoadingOverlay& overlay, RyPaintColor clear, const RyRect* clip = nullptr)
{
    OverlaySurface out;
    out.canvas = ry::plat::gui::CairoCanvas::createImage(overlay.width(), overlay.height());
    if (!out.canvas) {
        return out;
    }
    RyNativeGraphics graphics;
    // The graphics object only borrows the canvas. Both outlive the painter's end call, and the
    // canvas then goes to the caller inside the result.
    graphics.canvas = out.canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(overlay.width(), overlay.height());
    RyCairoPainter painter;
    painter.begin(target);
    // Clearing comes before the clip is pushed, so the whole surface has the known colour, and
    // pixels outside the clip can later be compared with it.
    painter.clear(clear);
    if (clip != nullptr) {
        painter.pushClip(*clip);
    }
    PaintEvent event(&painter, RyRect(0, 0, overlay.width(), overlay.height()));
    overlay.event(&event);
    // The clip is popped only if it was pushed, and before end, so the painter's clip stack is
    // balanced when painting finishes.
    if (clip != nullptr) {
        painter.popClip();
    }
    painter.end();
    return out;
}

// The mean brightness of the 3 x 3 box around the middle of segment s.
double segmentBrightness(const OverlaySurface& surface, int cx, int cy, int s, int n)
{
    // A quarter turn is taken off so that segment 0 points straight up, and since y grows
    // downwards the numbers run clockwise. With n = 12, segment 3 has angle 0 and is sampled at
    // (cx + 23, cy). Radius 23 is the middle between the inner end at 14 and the outer end at 32.
    const double a = s * 2 * 3.14159265358979323846 / n - 3.14159265358979323846 / 2;
    const int x = cx + static_cast<int>(std::lround(std::cos(a) * 23));
    const int y = cy + static_cast<int>(std::lround(std::sin(a) * 23));
    int sum = 0;
    // Averaging nine pixels keeps the value steady when rounding puts the sample point slightly
    // beside the middle of the stroke.
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            sum += surface.brightness(x + dx, y + dy);
        }
    }
    return sum / 9.0;
}

int brightestSegment(const OverlaySurface& surface, int cx, int cy, int n)
{
    int best = 0;
    for (int s = 1; s < n; ++s) {
        // The strict comparison keeps the lower index on a tie, so a surface with no spinner at
        // all would answer 0. Tests therefore also compare single segments or look for an index
        // other than 0.
        if (segmentBrightness(surface, cx, cy, s, n) > segmentBrightness(surface, cx, cy, best, n)) {
            best = s;
        }
    }
    return best;
}

}  // namespace

TEST(RyLoadingOverlayPaintTest, DefaultSpinnerGeometry)
{
    const RyLoadingOverlay::SpinnerGeometry g = RyLoadingOverlay::spinnerGeometry(RyRect(366, 239, 68, 68), 6, 18, 12);
    // The centre is the corner plus half of 68: 366 + 34 = 400 and 239 + 34 = 273. The segments
    // reach from 14 to 32, which is the length of 18 passed in.
    EXPECT_EQ(g.centerX, 400);
    EXPECT_EQ(g.centerY, 273);
    EXPECT_DOUBLE_EQ(g.outer, 32);
    EXPECT_DOUBLE_EQ(g.inner, 14);
    EXPECT_NEAR(g.glowOuter, 34.7, 1e-9);
    EXPECT_EQ(g.glowDiameters[0], 80);
    EXPECT_EQ(g.glowDiameters[1], 70);
    EXPECT_EQ(g.glowDiameters[2], 60);
    EXPECT_EQ(g.tipRadius, 4);
    EXPECT_EQ(g.hubRadius, 6);
    EXPECT_EQ(g.chordCount, 36);
    EXPECT_DOUBLE_EQ(g.ringRadius, 28);
    // A thick pen on the smallest spinner: the radius stays positive.
    EXPECT_DOUBLE_EQ(RyLoadingOverlay::spinnerGeometry(RyRect(0, 0, 18, 18), 24, 6, 12).ringRadius, 1);
}

TEST(RyLoadingOverlayPaintTest, FadeFactorsBehindTheHead)
{
    // Entry k is the factor of the segment k places behind the head. The fade sinks until it meets
    // the floor of 0.08 at k = 7, and the rest stay there so that the whole wheel remains visible.
    const double expected[] = {1, 0.770, 0.579, 0.421, 0.296, 0.198, 0.125, 0.08, 0.08, 0.08, 0.08, 0.08};
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // Adding 12 keeps the left side of % from going negative, where C++ would give a negative
        // remainder. With the head at 3, k = 5 means segment 10.
        EXPECT_NEAR(RyLoadingOverlay::segmentIntensity(3, (3 - k + 12) % 12, 12), expected[k], 0.001);
    }
    EXPECT_DOUBLE_EQ(RyLoadingOverlay::segmentIntensity(3, 3, 12), 1.0);
    // Segment 4 lies just ahead of the head, which makes it 11 places behind it going round, so it
    // is on the floor and not nearly bright. A wheel of a single segment has no trail and stays at
    // full strength.
    EXPECT_DOUBLE_EQ(RyLoadingOverlay::segmentIntensity(3, 4, 12), 0.08);
    EXPECT_DOUBLE_EQ(RyLoadingOverlay::segmentIntensity(0, 5, 1), 1.0);
}

TEST(RyLoadingOverlayPaintTest, PainterPathCallList)
{
    FakeGuiPlatform platform;
    auto overlay = paintOverlay(800, 600);
    RecordingPainter painter;
    PaintEvent event(&painter, RyRect(0, 0, 800, 600));
    overlay->event(&event);
    const std::vector<std::string>& lines = painter.lines();
    // The 21 calls are 5 for backdrop, shadow, panel and two glows, 12 for the segments and 4 for
    // hub and caption. The count is asserted first because the ranges below index into the list.
    ASSERT_EQ(lines.size(), 21u);
    const std::vector<std::string> head(lines.begin(), lines.begin() + 5);
    const std::vector<std::string> expectedHead = {
        "fillRect 0 0 800 600 030508 030508 0",
        "fillRoundedRect 315 221 178 174 26 010209 010209 0",  // the shadow, 4 right and 8 down
        "fillRoundedRect 311 213 178 174 26 0e1527 292e34 1",
        "fillEllipse 360 233 80 80 050f14 000000 0",
        "fillEllipse 374 247 53 53 071820 000000 0",
    };
    EXPECT_EQ(head, expectedHead);
    // The centre is (400, 273), so the line goes from 273 - 14 = 259 up to 273 - 32 = 241, the
    // inner and outer radius of the default geometry.
    EXPECT_EQ(lines[5], "drawLine 400 259 400 241 7dd3fc 6");  // segment 0, straight up, full colour
    for (int i = 5; i < 17; ++i) {
        EXPECT_EQ(lines[i].rfind("drawLine ", 0), 0u) << lines[i];
    }
    const std::vector<std::string> tail(lines.begin() + 17, lines.end());
    const std::vector<std::string> expectedTail = {
        "fillEllipse 394 267 12 12 7dd3fc 94a3b8 1",  // the hub
        "pushClip 337 323 126 38",
        "drawText 337 323 126 38 17 f1f5f9 Loading...",
        "popClip",
    };
    EXPECT_EQ(tail, expectedTail);
}

TEST(RyLoadingOverlayPaintTest, PainterRingChordsAndClampedRadius)
{
    FakeGuiPlatform platform;
    auto overlay = paintOverlay(800, 600);
    overlay->setStyleSheet("RyLoadingOverlay { spinner-style: ring; }");
    // With an empty text the calls come from the remaining parts alone, and only the ring's chords
    // are counted here.
    overlay->setText("");
    RecordingPainter painter;
    overlay->paintWithPainter(&painter);
    const auto lines = painter.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("drawLine", 0) == 0; }),
              36);

    // Size 18 with thickness 24: every chord end lies within 1 px of the
    // centre instead of mirrored outside.
    overlay->setSpinnerSize(18);
    overlay->setSpinnerThickness(24);
    // The recorder keeps adding to its list, so the 36 chords of the first painting are removed
    // before the second is counted.
    painter.clearLines();
    overlay->paintWithPainter(&painter);
    const RyLoadingOverlay::OverlayLayout layout = overlay->computeLayout();
    // Half of the spinner size of 18 is 9, so this is the centre that the chord ends are measured
    // from.
    const int cx = layout.spinnerRect.x + 9, cy = layout.spinnerRect.y + 9;
    int chords = 0;
    for (const std::string& l : painter.lines()) {
        int x1, y1, x2, y2;
        // sscanf returns 4 only for a drawLine entry with all four coordinates, so fills and other
        // calls are passed over.
        if (std::sscanf(l.c_str(), "drawLine %d %d %d %d", &x1, &y1, &x2, &y2) == 4) {
            ++chords;
            EXPECT_LE(std::max({std::abs(x1 - cx), std::abs(y1 - cy), std::abs(x2 - cx), std::abs(y2 - cy)}), 1) << l;
        }
    }
    // The count guards the loop above: if no chord had been drawn, its distance check would have
    // passed without testing anything.
    EXPECT_EQ(chords, 36);
}

TEST(RyLoadingOverlayPaintTest, BrightestSegmentFollowsTheTick)
{
    RY_OVERLAY_PIN_FONTS();
    auto overlay = paintOverlay(200, 200);
    // Backdrop, panel and caption are switched off so that the brightness over black comes from
    // the spinner alone.
    overlay->setShowBackdrop(false);
    overlay->setShowPanel(false);
    overlay->setText("");
    // Spinner (66, 66, 68, 68): centre (100, 100).
    OverlaySurface before = paintOverlayOnSurface(*overlay, RyPaintColor(0, 0, 0));
    ASSERT_NE(before.canvas, nullptr);
    EXPECT_EQ(brightestSegment(before, 100, 100, 12), 0);
    // With the head at 0, segment 11 is one place behind it and segment 6 is six places behind,
    // for factors of 1, 0.770 and 0.125. The order of the three also shows which way the trail
    // runs.
    EXPECT_GT(segmentBrightness(before, 100, 100, 0, 12), segmentBrightness(before, 100, 100, 11, 12));
    EXPECT_GT(segmentBrightness(before, 100, 100, 11, 12), segmentBrightness(before, 100, 100, 6, 12));
    // One tick moves the head by one segment, from 0 to 1. The same overlay is painted again, so
    // nothing else differs between the two surfaces.
    overlay->advanceAnimation();
    OverlaySurface after = paintOverlayOnSurface(*overlay, RyPaintColor(0, 0, 0));
    EXPECT_EQ(brightestSegment(after, 100, 100, 12), 1);
}

TEST(RyLoadingOverlayPaintTest, MinimalRingLeavesTheHubEmpty)
{
    RY_OVERLAY_PIN_FONTS();
    auto overlay = paintOverlay(200, 200);
    overlay->setStyleSheet("RyLoadingOverlay { spinner-style: minimal-ring; }");
    overlay->setShowBackdrop(false);
    overlay->setShowPanel(false);
    overlay->setText("");
    OverlaySurface s = paintOverlayOnSurface(*overlay, RyPaintColor(0, 0, 0));
    ASSERT_NE(s.canvas, nullptr);
    // The trail's colour over black: about (27, 29, 33).
    const int trail = 27 + 29 + 33;
    int hubMax = 0, ringMax = 0;
    // The ring's pens reach at most about 3 px inside its radius of 28.
    for (int y = 80; y <= 120; ++y) {
        for (int x = 80; x <= 120; ++x) {
            // The square is cut down to a disc of radius 20, well inside the ring at 28, because
            // its corners at a distance of about 28 would touch the ring itself.
            if ((x - 100) * (x - 100) + (y - 100) * (y - 100) <= 20 * 20) {
                hubMax = std::max(hubMax, s.brightness(x, y));
            }
        }
    }
    for (int x = 60; x < 140; ++x) {
        // Row 72 is the centre's 100 minus the radius of 28, where the head stands before the
        // first tick.
        ringMax = std::max(ringMax, s.brightness(x, 72));  // across the head at the top
    }
    EXPECT_LE(hubMax, trail);
    // The ring must be brighter than the trail somewhere, or the limit on the hub would also hold
    // for a spinner that was never drawn.
    EXPECT_GT(ringMax, trail);
}

TEST(RyLoadingOverlayPaintTest, InkOnlyInTheSpinnerAreaAndTheCaptionBox)
{
    RY_OVERLAY_PIN_FONTS();
    // The short caption fits on one line and the long one has to wrap, so the text box is tested
    // in both shapes.
    for (const char* text : {"Connecting...", "A caption long enough to wrap onto three lines or more in its box"}) {
        SCOPED_TRACE(text);
        auto overlay = paintOverlay(400, 300);
        overlay->setShowBackdrop(false);
        overlay->setShowPanel(false);
        overlay->setText(text);
        // The ground is neither black nor white, so both lighter and darker ink would show as a
        // difference.
        const RyPaintColor clear(0x10, 0x20, 0x30);
        OverlaySurface s = paintOverlayOnSurface(*overlay, clear);
        ASSERT_NE(s.canvas, nullptr);
        const RyLoadingOverlay::OverlayLayout layout = overlay->computeLayout();
        // Strokes may reach beyond the spinner's rectangle, so the allowed area grows on each side
        // by the pen's thickness and 2 px more.
        const int margin = overlay->effectiveSpinnerThickness() + 2;
        const RyRect& sp = layout.spinnerRect;
        const RyRect spinnerArea(sp.x - margin, sp.y - margin, sp.width + 2 * margin, sp.height + 2 * margin);
        int stray = 0, caption = 0;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 400; ++x) {
                // The comparison is exact, so even the faintest anti-aliased edge counts as ink. A
                // pixel in the caption box is counted there first, and only one outside both areas
                // is stray.
                if (s.canvas->pixel(x, y) == clear.rgb()) {
                    continue;
                }
                if (layout.textRect.contains(x, y)) {
                    ++caption;
                } else if (!spinnerArea.contains(x, y)) {
                    ++stray;
                }
            }
        }
        EXPECT_EQ(stray, 0);
        // Some ink has to fall in the caption box, or a caption that was not painted would pass as
        // a caption without strays.
        EXPECT_GT(caption, 0);
    }
}

TEST(RyLoadingOverlayPaintTest, PainterClipHoldsOnTheAntiAliasedPath)
{
    RY_OVERLAY_PIN_FONTS();
    auto overlay = paintOverlay(200, 200);
    overlay->setShowPanel(false);
    // The clip is the upper left quarter of a surface that the backdrop would otherwise darken all
    // over. One point inside it has to fall below the white sum of 765, and one point in each of
    // the other three quarters has to stay pure white.
    const RyRect clip(0, 0, 100, 100);
    OverlaySurface s = paintOverlayOnSurface(*overlay, RyPaintColor(0xff, 0xff, 0xff), &clip);
    ASSERT_NE(s.canvas, nullptr);
    EXPECT_LT(s.brightness(10, 10), 3 * 255);       // the backdrop inside the clip
    EXPECT_EQ(s.canvas->pixel(190, 10), 0xffffffu);  // nothing outside it
    EXPECT_EQ(s.canvas->pixel(10, 190), 0xffffffu);
    EXPECT_EQ(s.canvas->pixel(150, 150), 0xffffffu);
}
