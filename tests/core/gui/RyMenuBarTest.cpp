// The menu bar: item layout with leading and trailing groups, opening,
// closing and switching menus by presses, the open highlight going with a
// menu closed by its action, hover kept, and the painted look.
#include "core/gui/widgets/RyMenuBar.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/platform/gui/CairoCanvas.h"

#include "support/gui/PinnedFonts.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks a menu bar's item rectangles, index lookup, menu opening and painted look without a real
// window. Two set-ups serve the tests: laidOutBar builds a parentless bar for layout, lookup and
// image painting, while BarWindow puts a bar with two menus under a root widget, so that presses
// and moves pass through the window's dispatcher and an open menu's overlay before they reach the
// bar. Both measure text at a fixed 8 px per character, which makes the expected coordinates
// exact. Looks are compared as recorded painter lines or as pixels of a Cairo image.
std::shared_ptr<FixedAdvanceTextMeasurer> barMeasurer()
{
    return std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 16);
}

// A bar of `width` with the titles given, leading ones first.
std::unique_ptr<RyMenuBar> laidOutBar(int width, const std::vector<std::string>& leading,
                                      const std::vector<std::string>& trailing)
{
    auto bar = std::make_unique<RyMenuBar>();
    bar->setTextMeasurer(barMeasurer());
    bar->resize(width, 28);
    for (const std::string& t : leading) {
        bar->addLeadingMenu(t.c_str());
    }
    for (const std::string& t : trailing) {
        bar->addMenu(t.c_str());
    }
    return bar;
}

// The platform is declared before the root, so it is built first and outlives the root and the
// widgets below it. The raw pointers are plain views: the bar hangs under the root, and the menus
// come from the bar.
struct BarWindow {
    FakeGuiPlatform platform;
    RyWidget root;
    RyMenuBar* bar = nullptr;
    RyMenu* session = nullptr;
    RyMenu* help = nullptr;
    int about = 0;

    // The address of a static serves as a non-null window handle. "?" is added before "Session",
    // yet "Session" gets index 0 and "?" index 1, because leading items are numbered first.
    BarWindow()
    {
        static int window = 0;
        root.setNativeWindow({&window, nullptr});
        root.setWindowGeometry({0, 0, 800, 600});
        bar = new RyMenuBar(&root);
        bar->setTextMeasurer(barMeasurer());
        bar->setGeometry(0, 0, 560, 28);
        help = bar->addMenu("?");
        help->addAction("About...", [this] { ++about; });
        session = bar->addLeadingMenu("Session");
        session->addAction("Sign out");
    }
    // Both events enter at the root in window coordinates, so an open menu's overlay gets its turn
    // before the bar does.
    void click(int x, int y)
    {
        (void)ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false));
        (void)ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false));
    }
    void moveTo(int x, int y)
    {
        (void)ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseMove, x, y, RyMouseButton::None, false, false, false));
    }
    // Hands the paint event straight to the bar, so the lines hold the bar's own drawing and
    // nothing of an open list.
    std::vector<std::string> paint()
    {
        RecordingPainter painter;
        PaintEvent event(&painter, RyRect(0, 0, bar->width(), bar->height()));
        bar->event(&event);
        return painter.lines();
    }
};

// rfind with position 0 can match only at the start of a line, so a caller may leave out trailing
// fields it does not care about.
bool barLinesHave(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace

TEST(RyMenuBarTest, LayoutTable)
{
    const std::string ten(10, 'a');  // 80 px of text: 102 wide
    struct Case {
        const char* name;
        int width;
        std::vector<std::string> leading, trailing;
        std::vector<RyRect> rects;
    };
    // An item is its text plus 22 px, clamped to 46 .. 220, with an 8 px margin and 6 px gaps: "?"
    // is 8 + 22 = 30, raised to 46, at 560 - 8 - 46 = 506. In the narrowed case the trailing item
    // starts at 400 - 8 - 102 = 290, so leading items must end by 284; the third keeps 284 - 224 =
    // 60 px. The fourth still starts at 224 + 102 + 6 = 332, after the third's full width.
    const Case cases[] = {
        {"one trailing question mark", 560, {}, {"?"}, {{506, 0, 46, 28}}},
        {"the first trailing item is the rightmost", 560, {}, {"A", "B"}, {{506, 0, 46, 28}, {454, 0, 46, 28}}},
        {"leading items narrowed at the trailing group, then width 0", 400, {ten, ten, ten, ten}, {ten},
         {{8, 0, 102, 28}, {116, 0, 102, 28}, {224, 0, 60, 28}, {332, 0, 0, 28}, {290, 0, 102, 28}}},
        {"a trailing item that does not fit starts at the margin", 100, {}, {ten}, {{8, 0, 84, 28}}},
        {"titles clamp to 46 .. 220", 800, {std::string(40, 'w')}, {}, {{8, 0, 220, 28}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bar = laidOutBar(c.width, c.leading, c.trailing);
        const std::vector<RyRect> rects(bar->itemRects().begin(), bar->itemRects().end());
        EXPECT_EQ(rects, c.rects);
    }
}

TEST(RyMenuBarTest, IndexingAndHitTest)
{
    // "Session" spans x 8 .. 86 and "?" x 506 .. 552, so x 300 falls between the two groups and
    // hits no item.
    auto bar = laidOutBar(560, {"Session"}, {"?"});
    EXPECT_EQ(bar->item(0)->title, RyString("Session"));
    EXPECT_EQ(bar->item(1)->title, RyString("?"));
    EXPECT_EQ(bar->item(2), nullptr);
    EXPECT_EQ(bar->item(-1), nullptr);
    EXPECT_EQ(bar->menuAt(5), nullptr);
    EXPECT_EQ(bar->indexAt(552, 28), 1);  // edges included
    EXPECT_EQ(bar->indexAt(300, 10), -1);
}

// The list opens with its left edge on the title's, 506, and its top on the bar's bottom edge, 28.
// When another title is pressed, that single press both closes the open menu and opens the new
// one.
TEST(RyMenuBarTest, PressOpensPressAgainClosesAnotherSwitches)
{
    BarWindow w;
    w.click(520, 14);
    EXPECT_TRUE(w.help->isOpen());
    EXPECT_EQ(w.bar->openIndex(), 1);
    EXPECT_EQ(w.help->popupList()->windowX(), 506);
    EXPECT_EQ(w.help->popupList()->windowY(), 28);
    w.click(520, 14);  // through the overlay's pass-through onto the anchor
    EXPECT_FALSE(w.help->isOpen());
    EXPECT_EQ(w.bar->openIndex(), -1);
    w.click(520, 14);
    ASSERT_TRUE(w.help->isOpen());
    w.click(30, 14);  // "Session"
    EXPECT_FALSE(w.help->isOpen());
    EXPECT_TRUE(w.session->isOpen());
    EXPECT_EQ(w.bar->openIndex(), 0);
}

TEST(RyMenuBarTest, RunningAnActionClearsTheOpenHighlight)
{
    BarWindow w;
    w.click(520, 14);
    ASSERT_TRUE(w.help->isOpen());
    // The highlight is the item's rectangle drawn in by 2 px on each side: 506 + 2, 0 + 2, 46 - 4,
    // 28 - 4.
    EXPECT_TRUE(barLinesHave(w.paint(), "fillRoundedRect 508 2 42 24 4 c6defc"));
    // The list at (506, 28): its first row spans y 32 .. 60.
    w.click(540, 46);
    EXPECT_EQ(w.about, 1);
    // The action closes the menu without a press on the bar, so the bar has to learn of the
    // closing from the menu to reset its index.
    EXPECT_EQ(w.bar->openIndex(), -1);
    EXPECT_FALSE(barLinesHave(w.paint(), "fillRoundedRect 508 2 42 24 4 c6defc"));
}

TEST(RyMenuBarTest, HoverStaysAfterThePointerLeaves)
{
    BarWindow w;
    w.moveTo(520, 14);
    EXPECT_EQ(w.bar->getHoverIndex(), 1);
    // This point is below the 28 px bar and no menu is open; leaving alone does not reset the
    // hover index.
    w.moveTo(400, 300);
    EXPECT_EQ(w.bar->getHoverIndex(), 1);
    EXPECT_TRUE(barLinesHave(w.paint(), "fillRoundedRect 508 2 42 24 4 e0eeff"));
}

// A menu that closes leaves no lit title behind: its overlay kept the
// pointer's leave from the bar, so nothing else would clear it.
TEST(RyMenuBarTest, AClosedMenuLeavesNoTitleLit)
{
    BarWindow w;
    // Hovering first makes the later check meaningful: the hover index is already set when the
    // press opens the menu.
    w.moveTo(520, 14);
    w.click(520, 14);
    ASSERT_TRUE(w.help->isOpen());
    w.click(540, 46);  // "About...", which closes the menu
    EXPECT_EQ(w.about, 1);
    EXPECT_EQ(w.bar->getHoverIndex(), -1);
    EXPECT_FALSE(barLinesHave(w.paint(), "fillRoundedRect 508 2 42 24 4 e0eeff"));
    EXPECT_FALSE(barLinesHave(w.paint(), "fillRoundedRect 508 2 42 24 4 c6defc"));
}

TEST(RyMenuBarTest, DarkStyleShowsIdleTitlesInItsColor)
{
    BarWindow w;
    w.bar->setStyleSheet("RyMenuBar { background-color: rgb(12, 24, 31); border-color: rgb(33, 52, 61); "
                         "border-width: 0px; color: rgb(221, 229, 231); font-size: 12px; }");
    w.moveTo(30, 14);  // hover "Session"
    const std::vector<std::string> lines = w.paint();
    // The background comes first, so that titles and highlights land on top of it; rgb(12, 24, 31)
    // is 0c181f in hex.
    EXPECT_EQ(lines[0], "fillRect 0 0 560 28 0c181f 0c181f 0");
    EXPECT_TRUE(barLinesHave(lines, "drawText 506 0 46 28 37 dde5e7 ?"));
    EXPECT_TRUE(barLinesHave(lines, "drawText 8 0 78 28 37 1e1e1e Session"));  // hovered keeps its look
    EXPECT_FALSE(barLinesHave(lines, "fillRect 0 28"));                       // border width 0: no line
}

TEST(RyMenuBarTest, OwnRuleFillsWhiteWithABottomLine)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    // Layout still uses the fixed measurer, but the glyphs are drawn with real fonts, which is why
    // the test is skipped when they are not installed.
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    auto bar = laidOutBar(560, {"Session"}, {"?"});
    auto canvas = ry::plat::gui::CairoCanvas::createImage(560, 28);
    ASSERT_NE(canvas, nullptr);
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(560, 28);
    RyCairoPainter painter;
    painter.begin(target);
    // Starting from black proves that the white pixels come from the bar's own fill and not from
    // an image that was white already.
    painter.clear(RyPaintColor(0, 0, 0));
    PaintEvent event(&painter, RyRect(0, 0, 560, 28));
    bar->event(&event);
    painter.end();
    // These columns lie outside both titles, so text cannot disturb them. Row 27 is the last of
    // the 28 rows and carries the line.
    for (const int x : {0, 200, 559}) {
        EXPECT_EQ(canvas->pixel(x, 2), 0xffffffu);
        EXPECT_EQ(canvas->pixel(x, 26), 0xffffffu);
        EXPECT_EQ(canvas->pixel(x, 27), 0xdadadau);
    }
    int ink = 0;
    // The area is the "Session" item without its top and bottom 4 rows, which keeps the bottom
    // line out. Nothing is hovered or open, so pixels that are not white come from the title's
    // glyphs.
    for (int y = 4; y < 24; ++y) {
        for (int x = 8; x < 86; ++x) {
            ink += canvas->pixel(x, y) != 0xffffffu ? 1 : 0;
        }
    }
    EXPECT_GT(ink, 0);
}
