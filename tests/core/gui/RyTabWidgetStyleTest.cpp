// The tab widget's style keys: clamps, words, booleans, the per-side frame
// border from the widget's and the pane's rules, and no change reported
// for an unchanged sheet.
#include "core/gui/widgets/RyTabWidget.h"

#include "../../support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Applies a sheet in the constructor by calling applyTabStyle() directly, so the look can be read
// without a paint. The platform comes first so that it outlives the widget.
struct StyledTabs {
    FakeGuiPlatform platform;
    RyTabWidget tabs;
    explicit StyledTabs(const std::string& sheet)
    {
        tabs.setStyleSheet(RyString(sheet));
        (void)tabs.applyTabStyle();
    }
};

}  // namespace

// Checks how sheet values end up in the look. Lengths are held in a range, so a bar height of 10
// becomes 24 and a bar width of 1000 becomes 320. Words are matched without regard to case or
// outer spaces, and an unknown word or a malformed colour leaves the default.
TEST(RyTabWidgetStyleTest, KeyTable)
{
    using Look = RyTabWidget::Look;
    struct Case {
        const char* sheet;
        std::function<bool(const Look&)> holds;
    };
    const Case cases[] = {
        {"RyTabWidget { tab-bar-height: 10px; }", [](const Look& l) { return l.tabBarHeight == 24; }},
        {"RyTabWidget { tab-bar-width: 1000px; }", [](const Look& l) { return l.tabBarWidth == 320; }},
        {"RyTabWidget { tab-item-height: 12px; }", [](const Look& l) { return l.tabItemHeight == 24; }},
        {"RyTabWidget { indicator-thickness: 40px; }", [](const Look& l) { return l.indicatorThickness == 32; }},
        {"RyTabWidget { tab-bar-height: 1.5px; page-padding: 7px; }",
         [](const Look& l) { return l.tabBarHeight == 24 && l.pagePadding == 7; }},
        {"RyTabWidget { tab-style:  PILLS ; }", [](const Look& l) { return l.tabStyle == RyTabWidget::TabStyle::Pills; }},
        {"RyTabWidget { tab-style: bubbles; }",
         [](const Look& l) { return l.tabStyle == RyTabWidget::TabStyle::Underline; }},
        {"RyTabWidget { tabs-fill-space: off; }", [](const Look& l) { return !l.tabsFillSpace; }},
        {"RyTabWidget { tabs-fill-space: 0; }", [](const Look& l) { return !l.tabsFillSpace; }},
        {"RyTabWidget { tabs-fill-space: maybe; }", [](const Look& l) { return l.tabsFillSpace; }},
        {"RyTabWidget { tab-bar-full-bleed: NO; }", [](const Look& l) { return !l.fullBleed; }},
        {"RyTabWidget { tab-bar-color: rgba(1, 2, 3, 0.5); accent-color: #102030; }",
         [](const Look& l) {
             // The opacity is kept apart from the colour: rgba(1, 2, 3, 0.5) gives the plain
             // colour and an alpha of 0.5, which a float holds exactly. #102030 is 16, 32, 48.
             return l.tabBar == RyPaintColor(1, 2, 3) && l.tabBarAlpha == 0.5f && l.accent == RyPaintColor(16, 32, 48);
         }},
        {"RyTabWidget { text-color: rgb(1, x); }", [](const Look& l) { return l.text == RyPaintColor(17, 24, 39); }},
        {"RyTabWidget { border-width: 2px; } RyTabWidget::pane { border-style: none; }",
         [](const Look& l) {
             return l.borderWidths[0] == 0 && l.borderWidths[1] == 0 && l.borderWidths[2] == 0 && l.borderWidths[3] == 0;
         }},
        {"RyTabWidget { border-width: 2px; } RyTabWidget::pane { border-style: none; border-left-width: 3px; }",
         [](const Look& l) {
             // Index 3 is the left side. The pane's border-style: none clears the widget's 2 px on
             // the four sides, yet a width the pane names for one side still counts.
             return l.borderWidths[0] == 0 && l.borderWidths[1] == 0 && l.borderWidths[2] == 0 && l.borderWidths[3] == 3;
         }},
        {"RyTabWidget { border-width: 1px; border-color: rgb(1, 2, 3); border-top-color: rgb(nope); "
         "border-left-color: rgb(9, 9, 9); }",
         [](const Look& l) {
             // The malformed colour for the top falls back to the common border colour, while the
             // left side takes its own.
             return l.borderWidths[0] == 1 && l.borderColors[0] == RyPaintColor(1, 2, 3) &&
                    l.borderColors[3] == RyPaintColor(9, 9, 9);
         }},
        {"RyTabWidget::pane { border-width: 40px; }", [](const Look& l) { return l.borderWidths[2] == 32; }},
        {"RyTabWidget { tab-content-gap: 12px; }", [](const Look& l) { return l.tabContentGap == 12; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        StyledTabs s(c.sheet);
        // The sheet is parsed and applied anew for each row, so no row sees values left by the one
        // before.
        EXPECT_TRUE(c.holds(s.tabs.look()));
    }
}

// The number is read up to the first character that does not belong to it, so "1.5px" gives 1 and
// "50%" gives 50. Leading spaces and a sign are accepted.
TEST(RyTabWidgetStyleTest, ParseIntTable)
{
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {{"12px", 12}, {"1.5px", 1}, {" -4", -4}, {"+7em", 7}, {"px", 99},
                          {"", 99},     {"99999999999", 99}, {"50%", 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The fallback 99 is no row's parsed value, so an expected 99 shows that the text had no
        // digits or did not fit an int.
        EXPECT_EQ(RyTabWidget::parseStyleInt(c.text, 99), c.expected);
    }
}

TEST(RyTabWidgetStyleTest, UnchangedSheetReportsNoChange)
{
    StyledTabs s("RyTabWidget { tab-bar-height: 40px; tab-style: segmented; }");
    // The constructor has already applied this sheet, so a second pass finds the same look.
    EXPECT_FALSE(s.tabs.applyTabStyle());
    // One pixel of difference in one key has to be reported, and reported once: the next call
    // compares with the look just stored.
    s.tabs.setStyleSheet("RyTabWidget { tab-bar-height: 41px; tab-style: segmented; }");
    EXPECT_TRUE(s.tabs.applyTabStyle());
    EXPECT_FALSE(s.tabs.applyTabStyle());
}
