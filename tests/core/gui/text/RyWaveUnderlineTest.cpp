/*
 * Checks the zig-zag underline at two levels. A recording painter turns drawing calls into
 * strings, which pins the exact segments, cut-offs, styles and colours; a Cairo image surface then
 * shows which pixels the wave darkens. y grows downwards, so a segment from y 16 to 14 rises. The
 * wave starts with a rise and turns every 2 px.
 */
#include "core/gui/text/RyWaveUnderline.h"

#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyRecordingPainter.h"
#include "core/gui/text/RyCharFormat.h"
#include "core/platform/gui/CairoCanvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

RyCharFormat waved(int style)
{
    RyCharFormat format;
    format.setUnderlineStyle(style);
    return format;
}

std::vector<std::string> lines(const RyRect& rect, int width, const RyCharFormat& format,
                               const RyPaintColor& fallback = RyPaintColor(0, 0, 0))
{
    RyRecordingPainter painter;
    drawWaveUnderline(&painter, rect, width, format, fallback);
    return painter.operations();
}

TEST(RyWaveUnderlineTest, LineList)
{
    struct Case {
        const char* name;
        RyRect rect;
        int width;
        std::vector<std::string> expected;
    };
    // The valleys sit 4 px above the rect's bottom and the peaks 2 px higher, so height 20 gives
    // 16 and 14. For the low rect that would be 10 + 3 - 4 = 9, above its top, so the wave moves
    // down to 12 and 10. The width argument sets the length, not the rect's own width, which is 0
    // in some cases. A cut segment still covers its full 2 px of height.
    const Case cases[] = {
        {"a 10 px run at y 0, height 20",
         RyRect(0, 0, 50, 20),
         10,
         {"drawLine 0 16 2 14 000000 1", "drawLine 2 14 4 16 000000 1", "drawLine 4 16 6 14 000000 1",
          "drawLine 6 14 8 16 000000 1", "drawLine 8 16 10 14 000000 1"}},
        {"cut inside a rise", RyRect(5, 1, 0, 20), 1, {"drawLine 5 17 6 15 000000 1"}},
        {"cut inside a fall", RyRect(0, 0, 0, 20), 3,
         {"drawLine 0 16 2 14 000000 1", "drawLine 2 14 3 16 000000 1"}},
        {"a low rect keeps 2 px below its top and the top in it", RyRect(0, 10, 0, 3), 2,
         {"drawLine 0 12 2 10 000000 1"}},
        {"width 0 draws nothing", RyRect(0, 0, 10, 20), 0, {}},
        {"a negative width draws nothing", RyRect(0, 0, 10, 20), -4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(c.rect, c.width, waved(2)), c.expected);
    }
}

TEST(RyWaveUnderlineTest, StylesAndColours)
{
    const RyRect rect(0, 0, 10, 20);
    EXPECT_TRUE(lines(rect, 4, waved(1)).empty()) << "style 1 is the font's own underline";
    EXPECT_TRUE(lines(rect, 4, waved(0)).empty());
    RyCharFormat unset;
    unset.underlineStyle = 2;  // value without its flag
    EXPECT_TRUE(lines(rect, 4, unset).empty());
    EXPECT_EQ(lines(rect, 2, waved(7)).size(), 1u) << "every other style is a wave";

    // The format gains one colour at a time, which shows the order of preference: underline
    // colour, then foreground, then the fallback.
    RyCharFormat coloured = waved(2);
    EXPECT_EQ(lines(rect, 2, coloured, RyPaintColor(1, 2, 3)).at(0), "drawLine 0 16 2 14 010203 1");
    coloured.setForeground(RyPaintColor(0, 255, 0));
    EXPECT_EQ(lines(rect, 2, coloured, RyPaintColor(1, 2, 3)).at(0), "drawLine 0 16 2 14 00ff00 1");
    coloured.setUnderlineColor(RyPaintColor(255, 0, 0));
    EXPECT_EQ(lines(rect, 2, coloured, RyPaintColor(1, 2, 3)).at(0), "drawLine 0 16 2 14 ff0000 1");

    drawWaveUnderline(nullptr, rect, 10, waved(2), RyPaintColor());  // no painter: nothing to do
}

TEST(RyWaveUnderlineTest, PixelsOnAnImageSurface)
{
    constexpr int kWidth = 24;
    constexpr int kHeight = 20;
    auto canvas = ry::plat::gui::CairoCanvas::createImage(kWidth, kHeight);
    ASSERT_NE(canvas, nullptr);
    // Plain pointers lead from target to graphics to canvas, so these locals must stay alive while
    // the painter works.
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(kWidth, kHeight);
    RyCairoPainter painter;
    painter.begin(target);
    // White is the baseline: a pixel that differs from 0xffffff later counts as touched.
    painter.clear(RyPaintColor(255, 255, 255));
    RyCharFormat format = waved(2);
    format.setUnderlineColor(RyPaintColor(255, 0, 0));
    drawWaveUnderline(&painter, RyRect(2, 0, 50, 20), 16, format, RyPaintColor());
    painter.flush();

    // The painter strokes diagonals antialiased with the pen centred on
    // pixel corners: the zig-zag between y 14 and y 16 darkens rows 14 and
    // 15 and leaves a faint edge on rows 13 and 16, nothing elsewhere.
    const auto dark = [&](int x, int y) { return ((canvas->pixel(x, y) >> 8) & 0xff) < 128; };
    int darkTop[4] = {0, 0, 0, 0};
    int darkBottom[4] = {0, 0, 0, 0};
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const bool touched = canvas->pixel(x, y) != 0xffffff;
            if (!touched) {
                continue;
            }
            EXPECT_TRUE(y >= 13 && y <= 16 && x >= 1 && x <= 18);
            // Red over white keeps the red channel full and lowers green and blue alike, which is
            // why green alone can measure darkness.
            EXPECT_EQ(canvas->pixel(x, y) & 0xff, (canvas->pixel(x, y) >> 8) & 0xff) << "a shade of red";
            if (!dark(x, y)) {
                continue;
            }
            ASSERT_TRUE(y == 14 || y == 15);
            // Peaks at x 4, 8, 12, 16 (top row), valleys at 2, 6, ... 18.
            const int phase = (x - 2) % 4;
            // The phase counts pixels from the last valley. The peak at x 4 lies between pixels 3
            // and 4, phases 1 and 2; the valley at 6 lies between pixels 5 and 6, phases 3 and 0.
            if (y == 14) {
                EXPECT_TRUE(phase == 1 || phase == 2);
                ++darkTop[(x - 2) / 4];
            } else {
                EXPECT_TRUE(phase == 3 || phase == 0);
                // Pixel 18 is just past the last valley, and (18 - 2) / 4 is 4, so the index is
                // held at 3, the last counter.
                ++darkBottom[std::min((x - 2) / 4, 3)];
            }
        }
    }
    for (int period = 0; period < 4; ++period) {
        SCOPED_TRACE(period);
        EXPECT_GT(darkTop[period], 0);
        EXPECT_GT(darkBottom[period], 0);
    }
}

}  // namespace
