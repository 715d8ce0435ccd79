// The tray menu's rows, hits, key steps and the placement of the menu and
// the tool tip inside the work area.
#include "core/gui/tray/RyTrayMenuLayout.h"

#include <gtest/gtest.h>

namespace {

TEST(RyTrayMenuLayoutTest, RowsStackInsideTheFrameAndTheWidestTextSetsTheWidth)
{
    // Rows touch without gaps: 5 + 24 = 29, 29 + 9 = 38, 38 + 24 = 62, and the 5 px below the last
    // row give the height of 67. The text needs 40 + 24 + 10 = 74, less than the minimum of 120,
    // so each row is 120 - 10 = 110 wide.
    const RyTrayMenuLayout menu({false, true, false}, {40, 0, 30});
    ASSERT_EQ(menu.count(), 3u);
    EXPECT_EQ(menu.row(0), RyRect(5, 5, 110, 24));
    EXPECT_EQ(menu.row(1), RyRect(5, 29, 110, 9));
    EXPECT_EQ(menu.row(2), RyRect(5, 38, 110, 24));
    EXPECT_EQ(menu.width(), 120) << "at least 120";
    EXPECT_EQ(menu.height(), 67);
    EXPECT_EQ(RyTrayMenuLayout({false}, {200}).width(), 234) << "text plus 12 each side, margin and frame";
    EXPECT_EQ(RyTrayMenuLayout({true}, {900}).width(), 120) << "a separator's width does not count";
}

TEST(RyTrayMenuLayoutTest, HitsAndKeyStepsNeverLandOnASeparator)
{
    const RyTrayMenuLayout menu({false, true, false}, {});
    struct Hit {
        int x;
        int y;
        int entry;
    };
    // The rows span y 5 to 29, 29 to 38 and 38 to 62. So y 33 meets the separator, y 66 the margin
    // under the last row, and x 2 the margin on the left; each of these gives -1.
    const Hit hits[] = {{60, 17, 0}, {60, 33, -1}, {60, 50, 2}, {2, 17, -1}, {60, 66, -1}, {-5, 17, -1}};
    for (const Hit& h : hits) {
        EXPECT_EQ(menu.entryAt(h.x, h.y), h.entry) << h.x << ", " << h.y;
    }
    // A start of -1 means no current entry: a forward step then takes the first selectable row and
    // a backward step the last.
    EXPECT_EQ(menu.step(-1, 1), 0);
    EXPECT_EQ(menu.step(0, 1), 2);
    EXPECT_EQ(menu.step(2, 1), 0) << "wraps";
    EXPECT_EQ(menu.step(-1, -1), 2);
    EXPECT_EQ(menu.step(0, -1), 2);
    // With nothing selectable the search has to end with -1 instead of wrapping on.
    EXPECT_EQ(RyTrayMenuLayout({true, true}, {}).step(-1, 1), -1);
    EXPECT_EQ(RyTrayMenuLayout({}, {}).step(-1, 1), -1);
    EXPECT_FALSE(menu.selectable(1));
    // An index past the end is answered with false.
    EXPECT_FALSE(menu.selectable(3));
}

TEST(RyTrayMenuLayoutTest, PopupsStayInsideTheWorkArea)
{
    const RyRect screen(0, 0, 1280, 800);
    const RyRect belowPanel(0, 30, 1280, 770);
    struct Case {
        const char* name;
        bool toolTip;
        int px;
        int py;
        int width;
        int height;
        RyRect area;
        RyRect expected;
    };
    // A menu with no room flips to the other side of the pointer: 1250 - 120 = 1130 and 790 - 67 =
    // 723. A tool tip sits 16 right and 22 below. At the bottom 790 + 22 + 20 exceeds 800, so it
    // goes 4 above the pointer, 790 - 4 - 20 = 766; at the right it is clamped to 1280 - 80 =
    // 1200.
    const Case cases[] = {
        {"menu at the pointer", false, 100, 100, 120, 67, screen, RyRect(100, 100, 120, 67)},
        {"menu in the bottom right corner opens up and left", false, 1250, 790, 120, 67, screen,
         RyRect(1130, 723, 120, 67)},
        {"menu under a top panel", false, 100, 10, 120, 67, belowPanel, RyRect(100, 30, 120, 67)},
        {"menu wider than the area keeps its left edge", false, 500, 100, 2000, 67, screen,
         RyRect(0, 100, 2000, 67)},
        {"tool tip right of and below the pointer", true, 100, 100, 80, 20, screen, RyRect(116, 122, 80, 20)},
        {"tool tip at the bottom goes above", true, 100, 790, 80, 20, screen, RyRect(116, 766, 80, 20)},
        {"tool tip at the right edge", true, 1275, 100, 80, 20, screen, RyRect(1200, 122, 80, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyRect got = c.toolTip ? RyTrayMenuLayout::placeToolTip(c.px, c.py, c.width, c.height, c.area)
                                     : RyTrayMenuLayout::placeMenu(c.px, c.py, c.width, c.height, c.area);
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
