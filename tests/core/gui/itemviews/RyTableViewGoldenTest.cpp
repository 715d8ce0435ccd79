// The header and the table painted with the cairo painter on image
// surfaces, the fonts pinned by the test fontconfig file; pixels are
// checked by relations (within 8 per channel), never against a stored
// picture. A failing case keeps its PNG in the test's temporary folder.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyTableView.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/GridTestModel.h"
#include "support/gui/PinnedFonts.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using ry::plat::gui::CairoCanvas;

// A canvas with the painter begun on it, and the PNG kept on failure.
class TableGoldenCanvas {
public:
    // Sets up the painting in order: create the image, wrap it as a native context, then begin the
    // painter. The wrapper is a member while the event is a local, so the address given to the
    // painter stays valid after the constructor returns.
    TableGoldenCanvas(int width, int height) : canvas_(CairoCanvas::createImage(width, height))
    {
        graphics_.canvas = canvas_.get();
        graphics_.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics_;
        target.clientSize = RyPlatformSize(width, height);
        painter_.begin(target);
    }
    // Runs at the end of the test and writes a PNG only if a check has already failed. The failure
    // added here carries the path and can never turn a passing test into a failing one.
    ~TableGoldenCanvas()
    {
        if (!::testing::Test::HasFailure())
            return;
        // mkdtemp() writes the real name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ry-table-golden-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        const std::string png = std::string(pattern) + "/picture.png";
        auto* surface = cairo_get_target(static_cast<cairo_t*>(canvas_->context()));
        // Pending drawing has to reach the surface before it is saved. The surface is borrowed
        // from the context, so it is not destroyed here.
        cairo_surface_flush(surface);
        cairo_surface_write_to_png(surface, png.c_str());
        ADD_FAILURE() << "the picture is kept at " << png;
    }
    // Paints the whole widget and ends the painter, so each canvas takes one paint() call, made
    // before any pixel is checked.
    void paint(RyWidget& widget)
    {
        PaintEvent event(&painter_, widget.rect());
        (void)RyObject::sendEvent(&widget, &event);
        painter_.end();
    }
    RyCairoPainter& painter() { return painter_; }
    // Within 8 of `colour` on every channel.
    ::testing::AssertionResult near(int x, int y, const RyPaintColor& colour) const
    {
        // The pixel is packed with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
        // 0xF8FAFC reads as 248, 250, 252. The top byte is ignored, so alpha plays no part in the
        // comparison.
        const std::uint32_t p = canvas_->pixel(x, y);
        const int r = static_cast<int>((p >> 16) & 0xff);
        const int g = static_cast<int>((p >> 8) & 0xff);
        const int b = static_cast<int>(p & 0xff);
        // The worst channel decides. Against a wanted 248, a value of 240 passes and 239 fails,
        // even if the other two channels match exactly.
        const int d = std::max({std::abs(r - colour.red), std::abs(g - colour.green), std::abs(b - colour.blue)});
        if (d <= 8)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << r << "," << g << "," << b
                                             << ", wanted " << colour.red << "," << colour.green << ","
                                             << colour.blue;
    }

private:
    // The order is needed: members are destroyed in reverse, so the painter goes first, then the
    // wrapper that points at the canvas, then the canvas itself.
    std::unique_ptr<CairoCanvas> canvas_;
    RyNativeGraphics graphics_;
    RyCairoPainter painter_;
};

const RyPaintColor kGoldenHeaderFill{248, 250, 252};
const RyPaintColor kGoldenHeaderBorder{226, 232, 240};
// Stands for pixels nobody painted: the image starts black, so black at a corner shows that the
// header left it alone.
const RyPaintColor kGoldenBlack{0, 0, 0};
const RyPaintColor kGoldenWhite{255, 255, 255};

}  // namespace

// Probes single pixels around the header's outline. Rounded corners leave the background showing,
// square ones are filled right up to the border.
TEST(RyTableViewGoldenTest, DefaultHeaderIsRoundedAtTheTopOnly)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    // Stays in scope for the whole test, so text is laid out with the pinned fonts until the last
    // check. It must come before any widget that measures text.
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    FakeGuiPlatform platform;
    GridTestModel model(1, 2);
    RyHeaderView header;
    header.resize(200, 32);
    header.setModel(&model);

    // Eight pixels taller than the header, so the header's bottom edge does not coincide with the
    // image's.
    TableGoldenCanvas canvas(200, 40);  // starts black
    canvas.paint(header);
    EXPECT_TRUE(canvas.near(0, 0, kGoldenBlack)) << "outside the top-left radius";
    EXPECT_TRUE(canvas.near(199, 0, kGoldenBlack)) << "outside the top-right radius";
    EXPECT_TRUE(canvas.near(100, 0, kGoldenHeaderBorder)) << "the top edge";
    EXPECT_TRUE(canvas.near(3, 28, kGoldenHeaderFill)) << "the bottom-left corner is square and filled";
    EXPECT_TRUE(canvas.near(196, 28, kGoldenHeaderFill)) << "the bottom-right corner is square and filled";
    EXPECT_TRUE(canvas.near(0, 28, kGoldenHeaderBorder)) << "the left side runs down to the bottom";
    // The header is 32 high, so y 31 is its last pixel row.
    EXPECT_TRUE(canvas.near(100, 31, kGoldenHeaderBorder)) << "the bottom border row";
    EXPECT_TRUE(canvas.near(150, 16, kGoldenHeaderFill)) << "between the title's end and the divider";
}

// Checks the geometry of the row highlight and the grid by sampling pixels on both sides of each
// expected edge, which pins position and thickness together.
TEST(RyTableViewGoldenTest, HighlightSpansTheViewportAndGridLinesAreOnePixel)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    FakeGuiPlatform platform;
    GridTestModel model(3, 3);
    RyTableView view;
    view.resize(400, 300);
    view.setModel(&model);
    // The last column must not stretch. With three columns of 100, the cells end at 6 + 300 = 306
    // and leave an empty strip up to the viewport's edge at 394, where the highlight can be seen
    // beyond the cells.
    view.horizontalHeader()->setStretchLastSection(false);
    for (int c = 0; c < 3; ++c)
        view.setColumnWidth(c, 100);
    // Only one cell is selected, yet the whole row is expected to be highlighted.
    view.selectionModel()->setSelectedIndexes({model.index(2, 0)});

    TableGoldenCanvas canvas(400, 300);
    canvas.paint(view);
    const RyPaintColor selectedFill{219, 234, 254};
    const RyPaintColor selectedBorder{147, 197, 253};
    const RyPaintColor grid{226, 232, 240};
    // Row 2 spans y 90 .. 115; its highlight is {8, 92, 384, 22}.
    EXPECT_TRUE(canvas.near(350, 103, selectedFill)) << "beyond the last cell, inside the highlight";
    // The highlight starts at 8 and is 384 wide, so its last pixel column is 8 + 384 - 1 = 391.
    EXPECT_TRUE(canvas.near(391, 103, selectedBorder)) << "the highlight's right edge, 2 inside the viewport";
    EXPECT_TRUE(canvas.near(393, 103, kGoldenWhite)) << "outside the highlight";
    EXPECT_TRUE(canvas.near(350, 92, selectedBorder)) << "the highlight's top edge";
    // Still inside row 2, which starts at y 90, but above the highlight that starts at 92.
    EXPECT_TRUE(canvas.near(350, 91, kGoldenWhite));
    // Grid: the right edge of column 0 at x 106; the bottom of the last row
    // at y 116 (a row's bottom line lies on the next row's first pixel row,
    // which that row's cell background covers).
    EXPECT_TRUE(canvas.near(106, 50, grid));
    // Together with x 107 below, this shows that the line at 106 is exactly one pixel wide. A y of
    // 50 lies in row 0, which is not selected, so both neighbours are plain white.
    EXPECT_TRUE(canvas.near(105, 50, kGoldenWhite));
    EXPECT_TRUE(canvas.near(107, 50, kGoldenWhite));
    // The three rows end at 6 + 32 + 3 * 26 = 116, and no further row follows to cover the line.
    // An x of 80 keeps the probe within column 0.
    EXPECT_TRUE(canvas.near(80, 116, grid));
    EXPECT_TRUE(canvas.near(80, 117, kGoldenWhite)) << "one pixel high";
}
