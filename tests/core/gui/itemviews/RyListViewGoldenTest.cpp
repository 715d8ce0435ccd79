// A list view painted with the cairo painter on an image surface under the
// pinned test fonts: three rows, the second selected. Pixels are checked by
// relations (±1 px, colour ±8), not against a stored picture.
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/PinnedFonts.h"
#include "ItemViewTestSupport.h"
#include "ListViewTestModels.h"

#include <gtest/gtest.h>

TEST(RyListViewGoldenTest, ThreeRowsTheSecondSelected)
{
    const std::string missingFonts = ry::test::missingFontPackage();
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    ry::test::ItemViewHome home;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    FakeGuiPlatform platform;
    CountedRowsModel model(3);
    RyListView view;
    view.resize(220, 120);
    view.setModel(&model);
    view.selectionModel()->setCurrentIndex(model.index(1, 0), true, true);
    ASSERT_FALSE(view.verticalScrollBar()->getVisible());

    ry::test::ItemViewCanvas canvas(220, 120);
    ASSERT_TRUE(canvas.valid());
    canvas.paint([&](RyPainter& painter) {
        PaintEvent event(&painter, view.rect());
        (void)RyObject::sendEvent(&view, &event);
    });

    const RyPaintColor white(255, 255, 255);
    const RyPaintColor border(220, 224, 232);
    const RyPaintColor selected(219, 234, 254);
    const RyRect content(6, 6, 208, 108);
    const RyRect row1(6, 40, 208, 34);

    // The frame: its border along each edge's middle.
    EXPECT_TRUE(canvas.near(110, 0, border)) << "top edge";
    EXPECT_TRUE(canvas.near(0, 60, border)) << "left edge";
    EXPECT_TRUE(canvas.near(219, 60, border)) << "right edge";
    // The selected row's fill covers its rectangle away from the rounded
    // corners and the text: a column left of the text, the right end.
    for (int y = row1.y + 10; y < row1.y + row1.height - 10; ++y) {
        for (int x = row1.x + 1; x < row1.x + 10; ++x)
            ASSERT_TRUE(canvas.near(x, y, selected)) << x << "," << y;
        for (int x = row1.x + row1.width - 10; x < row1.x + row1.width - 1; ++x)
            ASSERT_TRUE(canvas.near(x, y, selected)) << x << "," << y;
    }
    for (int x = row1.x + 12; x < row1.x + row1.width - 12; ++x) {
        EXPECT_TRUE(canvas.near(x, row1.y + 1, selected)) << "top of the fill at " << x;
        EXPECT_TRUE(canvas.near(x, row1.y + row1.height - 2, selected)) << "bottom of the fill at " << x;
    }
    // Beyond it (±1 px) the rows are unselected: white.
    EXPECT_TRUE(canvas.near(row1.x + 20, row1.y - 2, white));
    EXPECT_TRUE(canvas.near(row1.x + 20, row1.y + row1.height + 1, white));
    // Nothing but the frame between the frame and the content rectangle.
    for (int y = 14; y < 106; ++y) {
        for (int x = 2; x < content.x; ++x)
            ASSERT_TRUE(canvas.near(x, y, white)) << x << "," << y;
        for (int x = content.x + content.width; x < 218; ++x)
            ASSERT_TRUE(canvas.near(x, y, white)) << x << "," << y;
    }
    for (int x = 14; x < 206; ++x) {
        for (int y = 2; y < content.y; ++y)
            ASSERT_TRUE(canvas.near(x, y, white)) << x << "," << y;
        for (int y = content.y + content.height; y < 118; ++y)
            ASSERT_TRUE(canvas.near(x, y, white)) << x << "," << y;
    }
    // Each row's text leaves ink in its own band, darker than the fill.
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const int top = 6 + 34 * row;
        int darkest = 255;
        for (int y = top; y < top + 34; ++y)
            for (int x = 18; x < 100; ++x)
                darkest = std::min(darkest, 255 - canvas.distance(x, y, white));
        EXPECT_LT(darkest, 160) << "text ink";
    }
}
