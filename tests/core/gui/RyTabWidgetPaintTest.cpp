// The tab widget's painting: the default look on an image surface, the
// style cases call by call, the arrow glyphs, and the console's
// configuration judged by relations.
#include "core/gui/widgets/RyTabWidget.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"

#include "support/gui/PinnedFonts.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A macro rather than a function, because the skip and the assertion return from the function they
// stand in, and because pinnedFonts has to stay alive until the test's end. It declares two
// locals, so it can be used once per scope, ahead of any painting.
#define RY_TAB_PIN_FONTS()                                                     \
    const std::string missingFonts = ry::test::missingFontPackage();           \
    if (!missingFonts.empty()) {                                               \
        GTEST_SKIP() << "font not installed: " << missingFonts;                \
    }                                                                          \
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);                     \
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error()

// A tab widget with stub pages that can be painted without a window or an event loop. The platform
// is declared before the tabs, so it is constructed first and destroyed last.
struct PaintedTabs {
    FakeGuiPlatform platform;
    RyTabWidget tabs;
    explicit PaintedTabs(int count = 3, int width = 300, int height = 120)
    {
        // The measurer goes in before the first tab, so no tab is measured with another one.
        tabs.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 16));
        tabs.resize(width, height);
        static const char* const titles[] = {"VPNs", "Filtering", "Monitor"};
        for (int i = 0; i < count; ++i) {
            // The three fixed titles cover indexes 0 to 2. From index 3 on the title is built,
            // "Tab 3" and so on, so the array is not read past its end.
            tabs.addTab(new RyWidget, i < 3 ? titles[i] : RyString("Tab " + std::to_string(i)));
        }
    }
    // Sends a paint event for the whole widget straight to event() and returns the painter's calls
    // as text, one line per call in painting order. Calling it again paints again, which the style
    // cases rely on.
    std::vector<std::string> record()
    {
        RecordingPainter painter;
        PaintEvent event(&painter, RyRect(0, 0, tabs.width(), tabs.height()));
        tabs.event(&event);
        return painter.lines();
    }
    // Paints the widget with the real painter into an image of the widget's size. Returns null
    // when the image could not be created, so callers assert on the result before they read
    // pixels.
    std::unique_ptr<ry::plat::gui::CairoCanvas> surface()
    {
        auto canvas = ry::plat::gui::CairoCanvas::createImage(tabs.width(), tabs.height());
        if (!canvas) {
            return canvas;
        }
        RyNativeGraphics graphics;
        // A borrowed pointer: the canvas has to outlive the painting, which is why end() comes
        // before the canvas is handed to the caller.
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(tabs.width(), tabs.height());
        RyCairoPainter painter;
        painter.begin(target);
        // Black shows through wherever the widget paints nothing, so a test that expects white
        // also proves that the pixel was painted.
        painter.clear(RyPaintColor(0, 0, 0));
        PaintEvent event(&painter, RyRect(0, 0, tabs.width(), tabs.height()));
        tabs.event(&event);
        painter.end();
        return canvas;
    }
};

// The sum of the three colour channels, from 0 for black to 765 for white; the top byte is
// ignored. For example 0x3b82f6 gives 59 + 130 + 246 = 435.
int tabBrightness(std::uint32_t p)
{
    return static_cast<int>((p >> 16 & 0xff) + (p >> 8 & 0xff) + (p & 0xff));
}

// The darkest pixel of a rectangle.
int darkestIn(const ry::plat::gui::CairoCanvas& c, const RyRect& r)
{
    // Starts at white, the highest possible sum, so a rectangle without ink, or an empty one,
    // reports 765. The right and bottom edges are exclusive.
    int darkest = 3 * 255;
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
            darkest = std::min(darkest, tabBrightness(c.pixel(x, y)));
        }
    }
    return darkest;
}

// True when some line starts with the prefix; rfind from position 0 can match only there. A test
// can thus leave off the trailing fields it does not care about, but a number cut short would also
// match a longer one.
bool tabLinesHave(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace

// Reads single pixels where the layout puts the pane, the bar's line and the indicator, then
// compares the text of the current tab with that of another one. The glyphs are really drawn here,
// hence the pinned fonts.
TEST(RyTabWidgetPaintTest, DefaultLookOnAnImageSurface)
{
    RY_TAB_PIN_FONTS();
    PaintedTabs t;
    auto canvas = t.surface();
    ASSERT_NE(canvas, nullptr);
    // Tabs: x 1 (100 wide), 101 and 200 (99 wide), y 2 .. 25; the bar's
    // bottom line at y 25, the indicator y 23 .. 25 under tab 0.
    EXPECT_EQ(canvas->pixel(150, 80), 0xffffffu);
    // Row 25 under tabs 1 and 2 shows the bar's line. Under tab 0 the same row has the indicator's
    // colour, so the indicator has to be painted after the line.
    EXPECT_EQ(canvas->pixel(150, 25), 0xe2e8f0u);
    EXPECT_EQ(canvas->pixel(250, 25), 0xe2e8f0u);
    EXPECT_EQ(canvas->pixel(50, 24), 0x3b82f6u);
    EXPECT_EQ(canvas->pixel(50, 25), 0x3b82f6u);
    // Row 22 is the last one above the three indicator rows 23 to 25, so an indicator one pixel
    // too thick would show here.
    EXPECT_EQ(canvas->pixel(50, 22), 0xffffffu);
    EXPECT_EQ(canvas->pixel(150, 22), 0xffffffu);
    // Both rectangles cover rows 3 to 21 and stay a pixel inside their tab, so the indicator, the
    // line and the neighbouring tab cannot supply the darkest pixel. What is left is the title's
    // ink.
    const int current = darkestIn(*canvas, RyRect(2, 3, 98, 19));
    const int other = darkestIn(*canvas, RyRect(102, 3, 97, 19));
    EXPECT_LT(current, other);  // text-color against muted-text-color
    // Without this check a tab 1 with no title at all would pass the comparison above, since blank
    // white is lighter than any text.
    EXPECT_LT(other, 3 * 255);
}

// Compares recorded painter calls with expected ones. The three tabs share 298 px: 99 each, and
// the one left over goes to the first, so they are 100, 99 and 99 wide, starting at x 1, 101 and
// 200.
TEST(RyTabWidgetPaintTest, StyleCaseTable)
{
    // An empty sheet means that no style sheet is set. The act runs between two paints, and the
    // check sees only the lines of the second one.
    struct Case {
        const char* name;
        const char* sheet;
        std::function<void(PaintedTabs&)> act;
        std::function<void(const std::vector<std::string>&)> check;
    };
    const Case cases[] = {
        {"default calls", "", [](PaintedTabs&) {},
         [](const std::vector<std::string>& l) {
             // The size is asserted before the first eight lines are indexed. A failed assertion
             // returns from this lambda only, so the remaining cases still run.
             ASSERT_GE(l.size(), 8u);
             EXPECT_EQ(l[0], "fillRoundedRect 2 12 296 106 0 e2e6ee e2e6ee 0");  // shadows the panel covers
             EXPECT_EQ(l[1], "fillRoundedRect 2 6 296 112 0 d6dbe6 d6dbe6 0");
             EXPECT_EQ(l[2], "fillRoundedRect 0 0 300 120 0 ffffff ffffff 0");
             // The height is the frame's 120 less 1 at the top, 25 for the bar and 1 at the
             // bottom, which makes 93.
             EXPECT_EQ(l[3], "pushClip 1 26 298 93");  // the current page, clipped to the pane
             EXPECT_EQ(l[4], "popClip");
             EXPECT_EQ(l[5], "fillRect 1 1 298 25 ffffff ffffff 0");
             EXPECT_EQ(l[6], "fillRect 1 25 298 1 e2e8f0 e2e8f0 0");
             EXPECT_EQ(l[7], "fillRoundedRect 1 23 100 3 1 3b82f6 3b82f6 0");
             EXPECT_TRUE(tabLinesHave(l, "drawText 1 2 100 24 37 111827 VPNs"));
             EXPECT_TRUE(tabLinesHave(l, "drawText 101 2 99 24 37 6b7280 Filtering"));
         }},
        {"a transparent bar colour hides the segmented bar and mixes with the surface",
         "RyTabWidget { tab-style: segmented; tab-bar-color: rgba(0, 0, 0, 0); }",
         [](PaintedTabs& t) {
             // The point lies in tab 1, which spans x 101 to 199, so that tab is hovered while tab
             // 0 stays current.
             MouseEvent move(Event::MouseMove, 150, 10, RyMouseButton::None, false, false, false);
             t.tabs.event(&move);
         },
         [](const std::vector<std::string>& l) {
             EXPECT_FALSE(tabLinesHave(l, "fillRoundedRect 1 1 298 25"));
             EXPECT_TRUE(tabLinesHave(l, "fillRoundedRectCorners 101 2 99 24 6 6 0 0 ffffff ffffff 0"));
         }},
        {"a pane border draws an outline", "RyTabWidget::pane { border-width: 2px; border-color: rgb(10, 20, 30); }",
         [](PaintedTabs&) {},
         [](const std::vector<std::string>& l) {
             // The expected colour 0a141e is rgb(10, 20, 30) in hex, and the last field is the
             // border's width.
             EXPECT_TRUE(tabLinesHave(l, "fillRoundedRect 0 0 300 120 0 ffffff 0a141e 2"));
         }},
        {"a side switched off leaves three lines",
         "RyTabWidget::pane { border-width: 2px; border-color: rgb(10, 20, 30); border-bottom-style: none; }",
         [](PaintedTabs&) {},
         [](const std::vector<std::string>& l) {
             // One outline call cannot leave out a side, so the frame has to be drawn as separate
             // lines, in the border's colour and width.
             EXPECT_FALSE(tabLinesHave(l, "fillRoundedRect 0 0 300 120 0 ffffff 0a141e"));
             EXPECT_TRUE(tabLinesHave(l, "drawLine 0 0 299 0 0a141e 2"));
             EXPECT_TRUE(tabLinesHave(l, "drawLine 0 0 0 119 0a141e 2"));
             EXPECT_TRUE(tabLinesHave(l, "drawLine 299 0 299 119 0a141e 2"));
             // A bottom line would start at the lower left corner. The left side's line, "drawLine
             // 0 0 0 119", does not begin with this prefix.
             EXPECT_FALSE(tabLinesHave(l, "drawLine 0 119"));
         }},
        {"underline clamps the indicator padding to 256", "RyTabWidget { indicator-padding: 300px; }",
         [](PaintedTabs&) {},
         [](const std::vector<std::string>& l) { EXPECT_TRUE(tabLinesHave(l, "fillRoundedRect 257 23 0 3 ")); }},
        {"segmented uses it up to 512", "RyTabWidget { tab-style: segmented; indicator-padding: 300px; }",
         [](PaintedTabs&) {},
         [](const std::vector<std::string>& l) { EXPECT_TRUE(tabLinesHave(l, "fillRoundedRect 301 22 0 4 ")); }},
        {"current and hovered shows the current look only", "", [](PaintedTabs& t) {
             // The point is inside tab 0, which is both current and hovered from here on.
             MouseEvent move(Event::MouseMove, 50, 10, RyMouseButton::None, false, false, false);
             t.tabs.event(&move);
         },
         [](const std::vector<std::string>& l) {
             // This is tab 0 less 2 px on each side: (1, 2, 100, 24) becomes (3, 4, 96, 20). The
             // pills case below expects its fill in the same rectangle.
             EXPECT_FALSE(tabLinesHave(l, "fillRoundedRect 3 4 96 20"));
             EXPECT_TRUE(tabLinesHave(l, "drawText 1 2 100 24 37 111827 VPNs"));
         }},
        {"pills: current in the accent with white text", "RyTabWidget { tab-style: pills; }", [](PaintedTabs&) {},
         [](const std::vector<std::string>& l) {
             EXPECT_TRUE(tabLinesHave(l, "fillRoundedRect 3 4 96 20 10 3b82f6 3b82f6 0"));
             EXPECT_TRUE(tabLinesHave(l, "drawText 1 2 100 24 37 ffffff VPNs"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaintedTabs t;
        if (*c.sheet != '\0') {
            t.tabs.setStyleSheet(c.sheet);
        }
        (void)t.record();  // the first paint reads the sheet
        // Acting after the first paint means that the mouse meets tabs already laid out and styled
        // by the sheet.
        c.act(t);
        c.check(t.record());
    }
}

TEST(RyTabWidgetPaintTest, ArrowGlyphsPaint)
{
    RY_TAB_PIN_FONTS();
    PaintedTabs t(20, 300, 120);
    ASSERT_TRUE(t.tabs.isOverflowing());
    // An offset of 100 lies strictly between 0 and the largest offset, 20 * 68 - 248 = 1112, so
    // there is room to scroll both ways.
    t.tabs.scrollTabsBy(100);  // both arrows enabled
    auto canvas = t.surface();
    ASSERT_NE(canvas, nullptr);
    for (const RyRect& a : {t.tabs.prevArrowRect(), t.tabs.nextArrowRect()}) {
        // Four pixels off each side keep the arrow's edge out of the measurement.
        const RyRect inner(a.x + 4, a.y + 4, a.width - 8, a.height - 8);
        EXPECT_LT(darkestIn(*canvas, inner), 3 * 160);  // glyph ink in the text colour
    }
}

// Uses real glyphs but expects few fixed positions: widths are compared with each other and pixels
// are looked up from the tab rectangles, so the test holds for whatever widths the titles get.
TEST(RyTabWidgetPaintTest, ConsoleConfigurationByRelations)
{
    RY_TAB_PIN_FONTS();
    PaintedTabs t(3, 600, 200);
    t.tabs.setTabStyle(RyTabWidget::TabStyle::Underline);
    t.tabs.setAccentColor(RyPaintColor(0, 150, 136));
    // Without filling, the tabs keep their own widths and leave part of the 600 px bar empty,
    // which the checks past the last tab need.
    t.tabs.setTabsFillSpace(false);
    t.tabs.setUsesScrollButtons(false);
    t.tabs.setCurrentIndex(1);
    auto canvas = t.surface();
    ASSERT_NE(canvas, nullptr);
    const auto& tabs = t.tabs.tabs();
    // Left to right from the frame's edge, each at least the minimum width.
    EXPECT_EQ(tabs[0].rect.x, 1);
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        EXPECT_GE(tabs[i].rect.width, 68);
        if (i > 0) {
            EXPECT_EQ(tabs[i].rect.x, tabs[i - 1].rect.x + tabs[i - 1].rect.width);
        }
    }
    // "Filtering" is wider than "VPNs".
    EXPECT_GT(tabs[1].rect.width, tabs[0].rect.width);
    const RyRect& current = tabs[1].rect;
    // The accent rgb(0, 150, 136) is 0x009688. Row 24 lies in the indicator but above the bar's
    // line, so under tab 0 the same row has to stay white.
    EXPECT_EQ(canvas->pixel(current.x + current.width / 2, 24), 0x009688u);  // the indicator
    EXPECT_EQ(canvas->pixel(tabs[0].rect.x + tabs[0].rect.width / 2, 24), 0xffffffu);
    const int end = tabs[2].rect.x + tabs[2].rect.width;
    EXPECT_EQ(canvas->pixel(end + 20, 25), 0xe2e8f0u);  // the line runs on past the tabs
    // The rectangle runs from 2 px after the last tab to 2 px before the widget's right edge, in
    // rows 2 to 23, so it stops short of the line in row 25.
    EXPECT_EQ(darkestIn(*canvas, RyRect(end + 2, 2, 600 - end - 4, 22)), 3 * 255);  // nothing else there
    EXPECT_LT(darkestIn(*canvas, RyRect(current.x + 1, 3, current.width - 2, 19)),
              darkestIn(*canvas, RyRect(tabs[0].rect.x + 1, 3, tabs[0].rect.width - 2, 19)));
}
