// RyStatusLight: construction, the diameter clamp and the size bounds it
// sets, and the painted figures, recorded and on an image surface.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/widgets/RyStatusLight.h"
#include "core/platform/gui/CairoCanvas.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using ry::plat::gui::CairoCanvas;

TEST(RyStatusLightTest, Construction)
{
    FakeGuiPlatform platform;
    RyStatusLight light;
    EXPECT_EQ(light.classHierarchy(), (RyList<RyString>{"RyStatusLight", "RyWidget", "RyObject"}));
    EXPECT_EQ(light.state(), 0);
    EXPECT_EQ(light.diameter(), 12);
    // The hint and the minimum are the diameter plus 4: 12 + 4 = 16.
    EXPECT_EQ(light.sizeHint(), (RySize{16, 16}));
    EXPECT_EQ(light.minimumSize(), (RySize{16, 16}));
    EXPECT_EQ(light.size(), (RySize{100, 100})) << "a larger light is not shrunk";
    EXPECT_EQ(light.getFocusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(light.getStyleSheet().toStdString(), std::string(RyStatusLight::kDefaultStyleSheet));
}

TEST(RyStatusLightTest, DiameterTable)
{
    struct Case {
        int value;
        int stored;
    };
    // Values are clamped to 10..48: 60 is stored as 48, and 5 and -3 as 10. 12 is the initial
    // diameter, so that case changes nothing.
    const Case cases[] = {{60, 48}, {5, 10}, {12, 12}, {14, 14}, {-3, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        FakeGuiPlatform platform;
        RyStatusLight light;
        // Asks for less than the minimum of 16, so every case starts at 16 by 16.
        light.resize(1, 1);
        // Zeroed after the set-up, so that only wake-ups caused by setDiameter() are counted.
        platform.wakeUps = 0;
        light.setDiameter(c.value);
        EXPECT_EQ(light.diameter(), c.stored);
        EXPECT_EQ(light.sizeHint(), (RySize{c.stored + 4, c.stored + 4}));
        EXPECT_EQ(light.minimumSize(), (RySize{c.stored + 4, c.stored + 4}));
        // A stored 48 gives 52. A stored 10 lowers the minimum to 14, but the light keeps the 16
        // it had.
        EXPECT_EQ(light.size(), (RySize{std::max(16, c.stored + 4), std::max(16, c.stored + 4)}))
            << "grown to the minimum, never shrunk";
        if (c.stored == 12) {
            EXPECT_EQ(platform.wakeUps, 0) << "an unchanged diameter repainted";
        }
    }
}

TEST(RyStatusLightTest, RecordedFigures)
{
    FakeGuiPlatform platform;
    RyStatusLight light;
    light.resize(16, 16);
    // State 7 has to paint exactly what state 0 paints.
    for (const int state : {0, 7}) {
        SCOPED_TRACE(state);
        light.setState(state);
        RecordingPainter painter;
        PaintEvent event(&painter, light.rect());
        (void)light.event(&event);
        // Painted from back to front: the outer disc, the ring, the core, then the highlight. In a
        // 16 px light the three discs are centred, 14 wide at 1, 10 at 3 and 6 at 5; the highlight
        // sits towards the upper left.
        EXPECT_EQ(painter.lines(),
                  (std::vector<std::string>{"fillRoundedRect 1 1 14 14 7 0e161c 19242c 1",
                                            "fillRoundedRect 3 3 10 10 5 26343c 26343c 0",
                                            "fillRoundedRect 5 5 6 6 3 53636d 53636d 0",
                                            "fillRoundedRect 4 3 4 3 1 9daab2 9daab2 0"}));
    }
    // Goes below the 16 px minimum that resize() keeps to. The disc stops shrinking at 8 and stays
    // centred, so it starts at (6 - 8) / 2 = -1.
    light.setWindowGeometry({0, 0, 6, 6});
    RecordingPainter painter;
    PaintEvent event(&painter, light.rect());
    (void)light.event(&event);
    ASSERT_FALSE(painter.lines().empty());
    EXPECT_EQ(painter.lines().front(), "fillRoundedRect -1 -1 8 8 4 0e161c 19242c 1") << "the 8 px minimum disc";
}

TEST(RyStatusLightTest, ImageSurfaceFigures)
{
    FakeGuiPlatform platform;
    RyStatusLight light;
    light.resize(16, 16);
    light.setState(1);
    std::unique_ptr<CairoCanvas> canvas = CairoCanvas::createImage(16, 16);
    // Holds a plain pointer to the canvas; both are declared before the painter and so outlive it.
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyCairoPainter painter;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(16, 16);
    painter.begin(target);
    // White is none of the light's colours, so a pixel the light left alone can be told apart.
    painter.clear(RyPaintColor(255, 255, 255));
    PaintEvent event(&painter, light.rect());
    (void)light.event(&event);
    painter.end();

    // The points follow from the recorded figures: on row 8 the outer disc begins at x = 1, the
    // ring at 3 and the core at 5, so x = 0, 2 and 4 each fall in a different zone.
    EXPECT_EQ(canvas->pixel(0, 8), 0xffffffu) << "outside the outer disc";
    // Allows a difference of 3 in each of the three colour bytes, as the pixel lies right beside
    // the outline, where a smoothed edge can shift it slightly.
    const auto near = [](std::uint32_t pixel, std::uint32_t colour) {
        for (int shift : {0, 8, 16}) {
            const int a = static_cast<int>((pixel >> shift) & 0xff);
            const int b = static_cast<int>((colour >> shift) & 0xff);
            if (a - b > 3 || b - a > 3) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(near(canvas->pixel(2, 8), 0x0e161cu)) << "the outer disc between its outline and the ring";
    EXPECT_EQ(canvas->pixel(4, 8), 0x2d5f4eu) << "the ring";
    EXPECT_EQ(canvas->pixel(8, 9), 0x4aa584u) << "the core";
    // The highlight covers x 4 to 7 and y 3 to 5, so (6, 4) is inside it and (6, 7) shows the core
    // again.
    EXPECT_EQ(canvas->pixel(6, 4), 0x95d6bfu) << "the highlight";
    EXPECT_EQ(canvas->pixel(6, 7), 0x4aa584u) << "below the highlight";
}

}  // namespace
