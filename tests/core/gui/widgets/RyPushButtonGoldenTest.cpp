// Push buttons and a label painted with the cairo painter on an image
// surface, no display, the fonts pinned by the test fontconfig file; the
// pixels are checked by relations (fill, border, corner, where the text ink
// lies and how dark it gets), never against a stored picture. The picture is
// written as PNG into the test's temporary folder and kept there when a
// check fails.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/painting/RyOffsetPainter.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/platform/gui/CairoCanvas.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/PinnedFonts.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using ry::plat::gui::CairoCanvas;

// HOME and the XDG folders point into a fresh temporary folder for the
// test, so nothing of the user's configuration or caches takes part.
class GoldenHome {
public:
    // Creates the folder and points the variables at it, remembering the old values. If mkdtemp
    // fails, dir_ stays empty, and the test must check for that before it goes on.
    GoldenHome()
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ry-button-golden-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
        }
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const char* old = std::getenv(name);
            // The value is copied before setenv runs, since the pointer from getenv may not
            // survive a change of the environment. An unset variable is stored as nullopt, which
            // keeps it apart from one set to an empty text.
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            ::setenv(name, dir_.c_str(), 1);
        }
    }
    // Puts each variable back, or removes it if it was unset before, and then deletes the folder
    // with everything in it unless keep is set.
    ~GoldenHome()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        if (!keep && !dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }
    // A copy would restore the environment and delete the folder a second time.
    GoldenHome(const GoldenHome&) = delete;
    GoldenHome& operator=(const GoldenHome&) = delete;

    const std::string& dir() const noexcept { return dir_; }
    bool keep = false;

private:
    std::string dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

struct GoldenRgb {
    int r, g, b;
};

// Splits the low 24 bits and ignores the top byte: 0x3b82f6 gives 59, 130, 246.
GoldenRgb goldenRgb(std::uint32_t pixel)
{
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff)};
}

// The distance is the largest difference in a single channel, not a sum. From the fill 243, 243,
// 243 to the text colour 18, 18, 18 it is 225.
int goldenDistance(std::uint32_t pixel, const RyPaintColor& colour)
{
    const GoldenRgb p = goldenRgb(pixel);
    return std::max({std::abs(p.r - colour.red), std::abs(p.g - colour.green), std::abs(p.b - colour.blue)});
}

// Drops the top byte so that the value can be compared directly with a canvas pixel, which carries
// only the three colour channels.
std::uint32_t goldenPixelOf(const RyPaintColor& colour)
{
    return colour.rgb() & 0xffffffu;
}

// The bounding box of the text pixels. It starts inside out, with left and top huge and right and
// bottom at -1, so the first pixel found sets all four sides.
struct GoldenInk {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    int count = 0;
    // The smallest distance from an ink pixel to the expected text colour, which tells how fully
    // that colour was reached.
    int nearestToText = 1 << 30;
};

// One widget with its place on the canvas and the look expected there. The widget is only pointed
// to, so it must outlive the table.
struct GoldenCase {
    const char* name;
    RyWidget* widget;
    int x, y;
    RyPaintColor fill;
    std::optional<RyPaintColor> border;  // a 1 px border
    int radius;
    RyRect textRect;  // widget coordinates
    RyPaintColor textColour;
    bool centred;
};

TEST(RyPushButtonGoldenTest, ButtonsAndLabelByPixelRelations)
{
    // The checks on the ink depend on the glyph shapes, so without the pinned fonts the test is
    // skipped instead of failing.
    const std::string missingFonts = ry::test::missingFontPackage();
    if (!missingFonts.empty()) {
        GTEST_SKIP() << "font not installed: " << missingFonts;
    }
    // The order matters: the environment has to point at the temporary folder before the fonts are
    // set up. Destruction runs in reverse, so the old environment comes back last.
    GoldenHome home;
    ASSERT_FALSE(home.dir().empty());
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error();
    FakeGuiPlatform platform;

    RyPushButton plain(RyString("OK"));
    RyPushButton hovered(RyString("Cancel"));
    hovered.setHover(true);
    RyPushButton themed(RyString("Connect"));
    themed.setStyleSheet(RyString(
        "background-color: rgb(59, 130, 246); color: #FFFFFF; border-radius: 8px; border: none; font-size: 13px;"));
    RyLabel label(RyString("Peer name"));

    // The text rectangles are the widget minus border and padding. With a 1 px border the text
    // starts at 1 + 14 = 15 and 1 + 8 = 9, leaving 150 - 30 = 120 by 50 - 18 = 32. Without a
    // border it is 14, 8, 122, 34.
    const GoldenCase cases[] = {
        {"default button", &plain, 10, 10, RyPaintColor(243, 243, 243), RyPaintColor(173, 173, 173), 4,
         RyRect(15, 9, 120, 32), RyPaintColor(18, 18, 18), true},
        {"hovered button", &hovered, 180, 10, RyPaintColor(229, 241, 251), RyPaintColor(0, 120, 215), 4,
         RyRect(15, 9, 120, 32), RyPaintColor(18, 18, 18), true},
        {"themed button", &themed, 10, 80, RyPaintColor(59, 130, 246), std::nullopt, 8, RyRect(14, 8, 122, 34),
         RyPaintColor(255, 255, 255), true},
        {"label", &label, 180, 80, RyPaintColor(255, 255, 255), std::nullopt, 0, RyRect(0, 0, 200, 30),
         RyPaintColor(32, 32, 32), false},
    };

    std::unique_ptr<CairoCanvas> canvas = CairoCanvas::createImage(400, 150);
    ASSERT_NE(canvas, nullptr);
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyCairoPainter painter;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(400, 150);
    painter.begin(target);
    // Gives all widgets a known white ground. The corner check relies on it, and it is also the
    // colour expected behind the label's text.
    painter.clear(RyPaintColor(255, 255, 255));
    for (const GoldenCase& c : cases) {
        // Shifts the drawing to the widget's place, so each widget paints from its own 0, 0 and
        // all four share one image.
        RyOffsetPainter offset(&painter, c.x, c.y);
        PaintEvent event(&offset, c.widget->rect());
        (void)RyObject::sendEvent(c.widget, &event);
    }
    painter.end();

    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.widget->width();
        const int h = c.widget->height();
        const int bw = c.border ? 1 : 0;
        // Reads a pixel in widget coordinates, the counterpart of the offset used while painting.
        const auto at = [&](int x, int y) { return canvas->pixel(c.x + x, c.y + y); };

        // A label has no padding: its text starts at the left edge.
        const int fillX = c.centred ? bw + 2 : w - 2;
        EXPECT_EQ(at(fillX, h / 2), goldenPixelOf(c.fill)) << "the fill beside the text, in the padding";
        if (c.border) {
            EXPECT_EQ(at(w / 2, 0), goldenPixelOf(*c.border)) << "the top edge's middle";
            EXPECT_EQ(at(0, h / 2), goldenPixelOf(*c.border)) << "the left edge's middle";
        }
        if (c.radius > 0) {
            EXPECT_NE(at(0, 0), goldenPixelOf(c.fill)) << "the rounded corner's outermost pixel";
            // For a radius of 4 the point 4, 4 is the centre of the corner's arc, so it must be
            // filled however the edge is smoothed.
            EXPECT_EQ(at(c.radius, c.radius), goldenPixelOf(c.fill)) << "inward along the corner's diagonal";
        }

        // Ink: pixels far from the fill, away from the border and corners.
        GoldenInk ink;
        const int margin = bw + 1;
        for (int y = margin; y < h - margin; ++y) {
            for (int x = margin; x < w - margin; ++x) {
                // A pixel is left out only if it is near a corner in both directions. At radius 4
                // and a size of 150 by 50 that means x below 5 or from 145, together with y below
                // 5 or from 45.
                const bool nearCornerX = x < c.radius + 1 || x >= w - c.radius - 1;
                const bool nearCornerY = y < c.radius + 1 || y >= h - c.radius - 1;
                if (c.radius > 0 && nearCornerX && nearCornerY) {
                    continue;
                }
                const std::uint32_t p = at(x, y);
                // Small differences from the fill don't count as ink, so the faint outer pixels of
                // smoothed glyphs can't widen the bounds.
                if (goldenDistance(p, c.fill) <= 32) {
                    continue;
                }
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
                ++ink.count;
                ink.nearestToText = std::min(ink.nearestToText, goldenDistance(p, c.textColour));
            }
        }
        // Must stop the test here, since without ink the bounds still hold their starting values.
        ASSERT_GT(ink.count, 0) << "no text was drawn";
        const RyRect& t = c.textRect;
        EXPECT_GE(ink.left, t.x);
        EXPECT_GE(ink.top, t.y);
        // The right and bottom bounds are inclusive while x + width is the first column outside,
        // hence the strict comparison.
        EXPECT_LT(ink.right, t.x + t.width);
        EXPECT_LT(ink.bottom, t.y + t.height);
        // The 1 turns the inclusive bottom row into its lower edge. Rows 20 to 29 give (20 + 29 +
        // 1) / 2 = 25, which is also the middle of a rectangle at 9 with height 32.
        const double inkCentreY = (ink.top + ink.bottom + 1) / 2.0;
        EXPECT_NEAR(inkCentreY, t.y + t.height / 2.0, 2.0) << "vertically centred";
        if (c.centred) {
            const double inkCentreX = (ink.left + ink.right + 1) / 2.0;
            EXPECT_NEAR(inkCentreX, t.x + t.width / 2.0, 1.0) << "horizontally centred";
        } else {
            EXPECT_LE(ink.left, t.x + 2) << "left-aligned";
        }
        // Smoothed thin strokes may never show the exact text colour, so coming within 40 of it is
        // enough.
        EXPECT_LE(ink.nearestToText, 40) << "the text colour never reached";
    }

    const std::string png = home.dir() + "/buttons.png";
    // The surface still belongs to the cairo context, so it must not be destroyed here. The flush
    // completes pending drawing before the pixels are written out.
    auto* surface = cairo_get_target(static_cast<cairo_t*>(canvas->context()));
    cairo_surface_flush(surface);
    EXPECT_EQ(cairo_surface_write_to_png(surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    // Comes after the picture is written, so a failed write counts as well. The added failure only
    // brings the path into the test's output.
    if (::testing::Test::HasFailure()) {
        home.keep = true;
        ADD_FAILURE() << "the picture is kept at " << png;
    }
}

}  // namespace
