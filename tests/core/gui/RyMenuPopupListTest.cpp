// A menu's pop-up list: measuring, keyboard hover, presses on the padding
// and on separators, the check mark, hover kept on the way to a sub-menu,
// and the default look on an image surface.
#include "core/gui/widgets/RyMenu.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/routing/RyInputRouting.h"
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

// Checks a menu's pop-up list on its own: size, keyboard hover, presses, check marks, sub-menu
// hover and drawing. ListWindow builds one menu under a root widget, and each test shows the menu
// before it uses the list. Keys, presses and paint events go straight to the list in its own
// coordinates, whereas moves enter at the root in window coordinates, since a sub-menu's opening
// depends on the way through the window. The expected numbers rest on 8 px characters, 28 px rows
// and 4 px of padding around the rows.
struct ListWindow {
    FakeGuiPlatform platform;
    RyWidget root;
    RyMenu* menu = nullptr;
    int runs = 0;

    // `rows`: one letter per row; '-' a separator, a lower-case letter a
    // disabled row.
    explicit ListWindow(const std::string& rows = "")
    {
        static int window = 0;
        root.setNativeWindow({&window, nullptr});
        root.setWindowGeometry({0, 0, 800, 600});
        menu = new RyMenu(&root);
        menu->setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 16));
        for (const char c : rows) {
            // Separators and disabled rows get the counting callback too, so a row that runs when
            // it must not shows up in the count.
            RyAction* a = menu->addAction(std::string(1, c).c_str(), [this] { ++runs; });
            a->setSeparator(c == '-');
            a->setEnabled(!(c >= 'a' && c <= 'z'));
        }
    }
    RyMenu::PopupList* list() { return menu->popupList(); }
    // Returns whether the list accepted the key, which tells a key the list handles from one it
    // leaves alone.
    bool key(int code)
    {
        KeyEvent event(code, false, false, false, 0, false, Event::KeyPress);
        list()->event(&event);
        return event.accepted();
    }
    // Sends a press with no release after it; an action that runs here was therefore started by
    // the press itself.
    bool pressOnList(int x, int y)
    {
        MouseEvent event(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false);
        list()->event(&event);
        return event.accepted();
    }
    void moveTo(int x, int y)
    {
        (void)ry::gui::dispatchMouseEvent(
            &root, MouseEvent(Event::MouseMove, x, y, RyMouseButton::None, false, false, false));
    }
    std::vector<std::string> paint()
    {
        RecordingPainter painter;
        PaintEvent event(&painter, RyRect(0, 0, list()->width(), list()->height()));
        list()->event(&event);
        return painter.lines();
    }
};

bool listLinesHave(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace

TEST(RyMenuPopupListTest, MeasurementTable)
{
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // "-" prefix: a separator with that text
        int width, height;
    };
    // Height is 28 px for each row, separators included, plus 8: three rows give 3 * 28 + 8 = 92.
    // Width is 50 + text + 22 with a floor of 220: 200 px of text gives 272, while "Open" gives
    // 104 and is raised to 220. The separator's 480 px of text does not widen the list.
    const Case cases[] = {
        {"three rows, a separator between", {"Open", "-", "Quit"}, 220, 92},
        {"a 200 px text", {std::string(25, 'w')}, 272, 36},
        {"a long separator counts only for the height", {"-" + std::string(60, 's'), "Open"}, 220, 64},
        {"no rows", {}, 220, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListWindow w;
        for (const std::string& t : c.texts) {
            w.menu->addAction(t.c_str())->setSeparator(t.rfind('-', 0) == 0);
        }
        w.menu->showAt(10, 10);
        EXPECT_EQ(w.list()->listWidth(), c.width);
        EXPECT_EQ(w.list()->listHeight(), c.height);
        EXPECT_EQ(w.list()->sizeHint(), (RySize{c.width, c.height}));
        EXPECT_EQ(w.list()->textLeft(), 50);
        EXPECT_EQ(w.list()->textRight(), 22);
    }
}

TEST(RyMenuPopupListTest, MoveHoverTable)
{
    struct Case {
        const char* name;
        std::string rows;
        std::vector<int> keys;
        int hover;
    };
    const int up = 38, down = 40;
    // Row 1 of "A-B" is the separator. Starting from -1, Down goes to 0, then past the separator
    // to 2, then round to 0, and Up from -1 or from 0 lands on 2.
    const Case cases[] = {
        {"down from none", "A-B", {down}, 0},
        {"up from none", "A-B", {up}, 2},
        {"separator skipped", "A-B", {down, down}, 2},
        {"down wraps", "A-B", {down, down, down}, 0},
        {"up wraps", "A-B", {down, up}, 2},
        {"disabled rows are reached", "aB", {down}, 0},
        {"only separators", "--", {down, up}, -1},
        {"no rows", "", {down}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListWindow w(c.rows);
        w.menu->showAt(10, 10);
        for (const int k : c.keys) {
            // The list takes the arrow keys even when no row can be hovered, as with only
            // separators or no rows.
            EXPECT_TRUE(w.key(k));
        }
        EXPECT_EQ(w.list()->hoverIndex(), c.hover);
        EXPECT_TRUE(w.menu->isOpen());
    }
}

// A disabled row can be reached with the arrows, but Return on it is accepted without running
// anything or closing the menu.
TEST(RyMenuPopupListTest, ReturnRunsOnlyAnEnabledHoveredRow)
{
    ListWindow w("aB");
    w.menu->showAt(10, 10);
    EXPECT_TRUE(w.key(40));
    EXPECT_TRUE(w.key(13));
    EXPECT_EQ(w.runs, 0);
    EXPECT_TRUE(w.menu->isOpen());
    EXPECT_FALSE(listLinesHave(w.paint(), "fillRoundedRect 6 6 "));  // no highlight on the disabled row
    EXPECT_TRUE(w.key(40));
    // Row 1 starts at y 4 + 28 = 32 and is 212 px wide; the highlight is drawn in by 2 px on each
    // side, giving 6, 34, 208, 24.
    EXPECT_TRUE(listLinesHave(w.paint(), "fillRoundedRect 6 34 208 24 10 f1f5f9 f1f5f9 0"));
    EXPECT_TRUE(w.key(13));
    EXPECT_EQ(w.runs, 1);
    EXPECT_FALSE(w.menu->isOpen());
    EXPECT_FALSE(w.key(37));  // Left is not a menu key
}

TEST(RyMenuPopupListTest, PressesOnPaddingAndSeparatorRunNothing)
{
    // The list is 220 x 92. Its row area spans 4 .. 216 by 4 .. 88, with "A" at y 4 .. 32, the
    // separator at 32 .. 60 and "B" at 60 .. 88.
    ListWindow w("A-B");
    w.menu->showAt(10, 10);
    EXPECT_FALSE(w.pressOnList(2, 50));    // left padding
    EXPECT_FALSE(w.pressOnList(100, 2));   // top padding
    EXPECT_FALSE(w.pressOnList(100, 89));  // bottom padding, below the last row
    EXPECT_FALSE(w.pressOnList(100, 46));  // the separator
    EXPECT_EQ(w.runs, 0);
    EXPECT_TRUE(w.menu->isOpen());
    EXPECT_TRUE(w.pressOnList(216, 70));  // the right edge of the row area counts
    EXPECT_EQ(w.runs, 1);
}

TEST(RyMenuPopupListTest, CheckMarkOnlyWhenCheckable)
{
    for (const bool checkable : {true, false}) {
        SCOPED_TRACE(checkable ? "checkable" : "not checkable");
        ListWindow w;
        RyAction* a = w.menu->addAction("Wrap");
        a->setCheckable(checkable);
        // The action is checked in both rounds, so whether it is checkable is the one thing that
        // decides about the mark.
        a->setChecked(true);
        w.menu->showAt(10, 10);
        // Row 0: left 4, centre line 4 + 14 = 18.
        EXPECT_EQ(listLinesHave(w.paint(), "drawLine 17 18 20 21 181c24 2"), checkable);
        EXPECT_EQ(listLinesHave(w.paint(), "drawLine 20 21 26 15 181c24 2"), checkable);
    }
}

// Over the padding the hovered row is kept only while its sub-menu is open, so the pointer can
// cross the list's edge to the sub-menu without closing it.
TEST(RyMenuPopupListTest, SubMenuHoverKeptOverThePadding)
{
    ListWindow w;
    auto* sub = new RyMenu(w.menu);
    w.menu->addAction("File")->setMenu(sub);
    w.menu->addAction("Edit");
    sub->addAction("Quit");
    // With the list at (100, 100), row 0 spans y 104 .. 132 and row 1 y 132 .. 160; x 101 lies in
    // the 4 px of padding.
    w.menu->showAt(100, 100);
    w.moveTo(150, 118);  // row 0
    ASSERT_TRUE(sub->isOpen());
    w.moveTo(101, 118);  // the list's left padding
    EXPECT_EQ(w.list()->hoverIndex(), 0);
    EXPECT_TRUE(sub->isOpen());
    w.moveTo(150, 146);  // row 1, no sub-menu
    EXPECT_FALSE(sub->isOpen());
    EXPECT_EQ(w.list()->hoverIndex(), 1);
    // Row 1 has no sub-menu to protect, so here the same padding clears the hover.
    w.moveTo(101, 146);
    EXPECT_EQ(w.list()->hoverIndex(), -1);
}

TEST(RyMenuPopupListTest, ChevronAndRowTextGeometry)
{
    ListWindow w;
    auto* sub = new RyMenu(w.menu);
    w.menu->addAction("File")->setMenu(sub);
    w.menu->showAt(10, 10);
    const std::vector<std::string> lines = w.paint();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "fillRoundedRect 0 0 220 36 12 ffffff dce0e8 0");
    // The text starts at 4 + 50 = 54 and gets what the 212 px row leaves between its insets: 212 -
    // 50 - 22 = 140.
    EXPECT_TRUE(listLinesHave(lines, "drawText 54 4 140 28 36 181c24 File"));
    // The two strokes meet at (206, 18), on the row's centre line and 10 px short of its right
    // edge at 216.
    EXPECT_TRUE(listLinesHave(lines, "drawLine 200 13 206 18 181c24 2"));
    EXPECT_TRUE(listLinesHave(lines, "drawLine 200 23 206 18 181c24 2"));
}

TEST(RyMenuPopupListTest, DefaultLookOnAnImageSurface)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    ListWindow w("AB");
    w.menu->showAt(10, 10);
    RyMenu::PopupList* list = w.list();
    auto canvas = ry::plat::gui::CairoCanvas::createImage(list->width(), list->height());
    ASSERT_NE(canvas, nullptr);
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(list->width(), list->height());
    RyCairoPainter painter;
    painter.begin(target);
    // A colour the list does not use marks the pixels it leaves unpainted, such as those outside
    // the rounded corners.
    painter.clear(RyPaintColor(0x10, 0x20, 0x30));
    PaintEvent event(&painter, RyRect(0, 0, list->width(), list->height()));
    list->event(&event);
    painter.end();
    const int wd = list->width(), ht = list->height();
    EXPECT_EQ(canvas->pixel(0, 0), 0x102030u);            // the rounded corner leaves the background
    EXPECT_EQ(canvas->pixel(wd / 2, 0), 0xffffffu);       // no border line on the top edge
    EXPECT_EQ(canvas->pixel(0, ht / 2), 0xffffffu);       // nor on the left
    EXPECT_EQ(canvas->pixel(wd - 1, ht / 2), 0xffffffu);  // nor on the right
    EXPECT_EQ(canvas->pixel(wd - 20, ht / 2), 0xffffffu);
    // A 12 px radius: the corner is cut up to about 3.5 px along the diagonal.
    EXPECT_EQ(canvas->pixel(2, 2), 0x102030u);
    // The corner's circle is centred on (12, 12). Pixel (2, 2) lies wholly outside it, as even its
    // inner corner (3, 3) is 12.7 px away; pixel (5, 5) lies wholly inside, at 9.9 px or less.
    EXPECT_EQ(canvas->pixel(5, 5), 0xffffffu);
    int ink = 0;
    // Covers row 0 from its text's left edge. No row is hovered, so only glyphs can leave pixels
    // that are not white here.
    for (int y = 4; y < 32; ++y) {
        for (int x = 54; x < 100; ++x) {
            ink += canvas->pixel(x, y) != 0xffffffu ? 1 : 0;
        }
    }
    EXPECT_GT(ink, 0);  // the row text is drawn
}
