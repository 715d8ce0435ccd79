// The resolved style of a widget: units, clamps and failure rules of each
// key, the one-entry cache, the text padding, the class default setter,
// and what the widget base sizes and paints with a sheet.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Only the address matters: it serves as a unique, non-null native window handle for the fake
// platform.
int resolvedStyleWindowTag = 0;

// Each sheet is a bare list of declarations without a selector, set on a new widget and resolved
// for state mask 0. A new platform and widget for each case keep fonts and cached styles from
// leaking between cases.
TEST(RyResolvedStyleTest, ResolutionTable)
{
    struct Case {
        const char* name;
        const char* sheet;
        std::function<void(const RyResolvedStyle&)> check;
    };
    const Case cases[] = {
        {"border-width 50px stops at 20", "border-width: 50px",
         [](const RyResolvedStyle& s) {
             EXPECT_TRUE(s.hasBorderWidth);
             EXPECT_EQ(s.borderWidth, 20);
         }},
        {"border-width -4px is 0", "border-width: -4px", [](const RyResolvedStyle& s) { EXPECT_EQ(s.borderWidth, 0); }},
        {"a radius of 40px stops at 32", "border-radius: 40px; border-bottom-left-radius: 99px",
         [](const RyResolvedStyle& s) {
             // The general radius and the radius of a single corner are limited separately, so 40
             // and 99 both end at 32.
             EXPECT_EQ(s.borderRadius, 32);
             EXPECT_EQ(s.bottomLeftRadius, 32);
         }},
        {"font-size 13px: 10 pt, 13 px", "font-size: 13px",
         [](const RyResolvedStyle& s) {
             // Points are pixels * 3 / 4, rounded: 13 * 3 / 4 = 9.75 gives 10, and 1px gives 0.75,
             // which becomes 1. The pixel size is kept beside it unrounded.
             EXPECT_EQ(s.font.pointSize(), 10);
             EXPECT_EQ(s.font.pixelSize(), 13);
             EXPECT_FALSE(s.font.hasNativeHandle());
         }},
        {"font-size 1px: 1 pt", "font-size: 1px", [](const RyResolvedStyle& s) { EXPECT_EQ(s.font.pointSize(), 1); }},
        {"font-size 0px leaves the font", "font-size: 0px",
         [](const RyResolvedStyle& s) {
             // A size of 0 is ignored as a whole: the widget's 9 points stay and no pixel size is
             // recorded.
             EXPECT_EQ(s.font.pointSize(), 9);
             EXPECT_EQ(s.font.pixelSize(), 0);
         }},
        {"the largest font-size does not overflow", "font-size: 2147483647px",
         [](const RyResolvedStyle& s) {
             // 2147483647 * 3 does not fit into 32 bits, so the conversion needs a wider type; the
             // result, 1610612735.25, is rounded down to a value that fits again.
             EXPECT_EQ(s.font.pointSize(), 1610612735);
             EXPECT_EQ(s.font.pixelSize(), 2147483647);
         }},
        {"family and weight", "font-family: 'DejaVu Sans', serif; font-weight: bold",
         [](const RyResolvedStyle& s) {
             // Only the first family of the list is taken, without its quotes.
             EXPECT_EQ(s.font.family(), RyString("DejaVu Sans"));
             EXPECT_EQ(s.font.weight(), 700);
         }},
        {"max-width 0 is 0, not unlimited", "max-width: 0",
         [](const RyResolvedStyle& s) {
             // Zero is a real limit, so "no limit" has to be a different value: the untouched
             // height keeps the largest int.
             EXPECT_EQ(s.maxWidth, 0);
             EXPECT_EQ(s.maxHeight, 2147483647);
         }},
        {"transparent is set, not visible", "background-color: transparent",
         [](const RyResolvedStyle& s) {
             // The two flags are separate on purpose: set but not visible means the sheet asked
             // for no background, which differs from a sheet that does not mention one and leaves
             // the default in place.
             EXPECT_TRUE(s.hasBackground);
             EXPECT_FALSE(s.backgroundVisible);
         }},
        {"an unreadable background is set, not visible, alpha 1", "background-color: rgb(1,2)",
         [](const RyResolvedStyle& s) {
             EXPECT_TRUE(s.hasBackground);
             EXPECT_FALSE(s.backgroundVisible);
             EXPECT_EQ(s.backgroundAlpha, 1.0f);
             EXPECT_EQ(s.background, RyPaintColor(0, 0, 0));
         }},
        {"an unreadable border colour is set and black; an unreadable text colour is not set",
         "border-color: #12345; color: rgb(1,2)",
         [](const RyResolvedStyle& s) {
             // The failure rule depends on the key. A bad border colour counts as set and turns
             // black, while a bad text colour counts as absent, so the caller's fallback colour
             // can still apply.
             EXPECT_TRUE(s.hasBorderColor);
             EXPECT_EQ(s.borderColor, RyPaintColor(0, 0, 0));
             EXPECT_FALSE(s.hasTextColor);
         }},
        {"padding shorthand then a side", "padding: 1px 2px 3px 4px; padding-top: 9px",
         [](const RyResolvedStyle& s) {
             // The shorthand lists top, right, bottom, left. The later padding-top replaces only
             // its own side, 1 by 9, and the other three keep their shorthand values.
             EXPECT_EQ(s.paddingTop, 9);
             EXPECT_EQ(s.paddingRight, 2);
             EXPECT_EQ(s.paddingBottom, 3);
             EXPECT_EQ(s.paddingLeft, 4);
         }},
        {"box-shadow is kept as text", "box-shadow: 0 2px 4px red",
         [](const RyResolvedStyle& s) { EXPECT_EQ(s.boxShadow, RyString("0 2px 4px red")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyWidget widget;
        widget.setStyleSheet(RyString(c.sheet));
        const RyResolvedStyle& style = widget.resolvedStyle(0);
        EXPECT_TRUE(style.valid);
        c.check(style);
    }
}

// The keyword matches in any case, and "none" overrides the 5px width. The call still returns true
// because a border was styled. The radius stays at the caller's -1, so an output without a key in
// the sheet is not written.
TEST(RyResolvedStyleTest, BorderStyleNoneReportsWidthZero)
{
    FakeGuiPlatform platform;
    RyWidget widget;
    widget.setStyleSheet(RyString("border-width: 5px; border-style: NONE; border-color: red"));
    RyPaintColor color;
    int width = -1;
    int radius = -1;
    EXPECT_TRUE(widget.styleBorder(0, color, width, radius));
    EXPECT_EQ(width, 0);
    EXPECT_EQ(color, RyPaintColor(255, 0, 0));
    EXPECT_EQ(radius, -1);
}

// The cache holds the style of one state mask at a time. Each step below changes one thing and
// expects exactly one more rebuild, so a missed invalidation and a needless one both fail.
TEST(RyResolvedStyleTest, OneEntryCache)
{
    FakeGuiPlatform platform;
    RyWidget widget;
    widget.setStyleSheet(RyString("RyWidget:hover { color: red; }"));
    // Counts are compared as differences from here, so rebuilds during construction or
    // setStyleSheet do not matter.
    const int start = widget.TEST_styleRebuilds();
    (void)widget.resolvedStyle(1);
    (void)widget.resolvedStyle(0);
    EXPECT_EQ(widget.TEST_styleRebuilds() - start, 2) << "mask 1 then mask 0";
    (void)widget.resolvedStyle(0);
    EXPECT_EQ(widget.TEST_styleRebuilds() - start, 2) << "the same mask again";

    // The mask stays 0 from here on, so the mask alone cannot tell that the entry is stale:
    // setFont, setObjectName and invalidateStyleTree each have to cause the rebuild.
    RyFont font = widget.font();
    font.setWeight(700);
    widget.setFont(font);
    EXPECT_EQ(widget.resolvedStyle(0).font.weight(), 700);
    EXPECT_EQ(widget.TEST_styleRebuilds() - start, 3) << "a font change";
    widget.setObjectName(RyString("other"));
    // The object name is part of the resolved style, so a kept entry would still carry the old
    // name.
    EXPECT_EQ(widget.resolvedStyle(0).objectName, RyString("other"));
    EXPECT_EQ(widget.TEST_styleRebuilds() - start, 4) << "an object-name change";
    widget.invalidateStyleTree();
    (void)widget.resolvedStyle(0);
    EXPECT_EQ(widget.TEST_styleRebuilds() - start, 5) << "an invalidation";
}

// Without a sheet the padding is 6, 10, 6, 10, in the order top, right, bottom, left, and the
// right corners use width 1 and radius 12. A sheet replaces only what it names: padding-left alone
// changes the last value and leaves the other three.
TEST(RyResolvedStyleTest, TextPaddingAndRightCorners)
{
    FakeGuiPlatform platform;
    RyWidget plain;
    EXPECT_EQ(plain.textPadding(), (RyStyleBox{6, 10, 6, 10}));
    int width = 0;
    int topRight = 0;
    int bottomRight = 0;
    EXPECT_EQ(plain.rightCornerMetrics(width, topRight, bottomRight), 12);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(bottomRight, 12);

    RyWidget left;
    left.setStyleSheet(RyString("padding-left: 3px"));
    EXPECT_EQ(left.textPadding(), (RyStyleBox{6, 10, 6, 3}));

    RyWidget styled;
    styled.setStyleSheet(RyString("border-width: 4px; border-radius: 7px; border-bottom-right-radius: 2px"));
    // The general radius 7 is returned, while the corner with its own key reports 2 through its
    // output.
    EXPECT_EQ(styled.rightCornerMetrics(width, topRight, bottomRight), 7);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(bottomRight, 2);
}

// A default given as bare declarations is stored as one rule for the widget's class name. It is
// kept apart from the widget's own style sheet, and setting the same text again must neither drop
// the cached style nor repaint.
TEST(RyResolvedStyleTest, DefaultStyleSheetWrapsAndIgnoresTheSameText)
{
    FakeGuiPlatform platform;
    RyWidget root;
    // The root needs a native window and a geometry so that a repaint request reaches the
    // platform. The records are cleared afterwards because this setup may mark areas dirty by
    // itself.
    root.setNativeWindow({&resolvedStyleWindowTag, nullptr});
    root.setWindowGeometry({0, 0, 50, 50});
    platform.clearRecords();
    root.setDefaultStyleSheet(RyString("color: rgb(1,2,3)"));
    EXPECT_EQ(root.defaultStyleSheet().rules().size(), 1u);
    EXPECT_EQ(root.defaultStyleSheet().rules()[0].className, RyString("RyWidget"));
    EXPECT_EQ(root.styleTextColor(-1, RyPaintColor()), RyPaintColor(1, 2, 3));
    EXPECT_FALSE(platform.dirtyRects().empty()) << "a new default repaints";
    EXPECT_TRUE(root.getStyleSheet().isEmpty()) << "the class default is not the StyleSheet property";

    platform.clearRecords();
    // The colour lookup above has already resolved the style, so an unchanged count shows that the
    // cached entry survived the second, equal setDefaultStyleSheet.
    const int rebuilt = root.TEST_styleRebuilds();
    root.setDefaultStyleSheet(RyString("color: rgb(1,2,3)"));
    (void)root.resolvedStyle();
    EXPECT_EQ(root.TEST_styleRebuilds(), rebuilt);
    EXPECT_TRUE(platform.dirtyRects().empty());

    // An empty text removes the rule, and the colour lookup returns to the caller's fallback.
    root.setDefaultStyleSheet(RyString());
    EXPECT_TRUE(root.defaultStyleSheet().rules().empty());
    EXPECT_EQ(root.styleTextColor(-1, RyPaintColor(5, 5, 5)), RyPaintColor(5, 5, 5));
}

// The sheet limits the content width, while setGeometry works on the outer width, so padding and
// border are added on both sides: 300 + 2 * 10 + 2 * 2 = 324. Border style none drops the border
// share and leaves 320. The minimum raises the requested 1000 to 2000 + 2 * 1 = 2002.
TEST(RyResolvedStyleTest, StyleBoundsTheOuterWidth)
{
    struct Case {
        const char* sheet;
        int width;
    };
    const Case cases[] = {
        {"max-width: 300px; padding: 10px; border-width: 2px; border-style: solid", 324},
        {"max-width: 300px; padding: 10px; border-width: 2px; border-style: none", 320},
        {"min-width: 2000px; padding: 1px", 2002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        FakeGuiPlatform platform;
        RyWidget root;
        auto* child = new RyWidget(&root);
        child->setStyleSheet(RyString(c.sheet));
        child->setGeometry(0, 0, 1000, 40);
        EXPECT_EQ(child->width(), c.width);
    }
}

// Without a background key the child fills with ffffff and the root with f9f9f9. One differing
// corner switches to the per-corner call, with the radii in the order top left, top right, bottom
// right, bottom left.
TEST(RyResolvedStyleTest, PaintsTheStyledBox)
{
    struct Case {
        const char* sheet;
        bool root;
        std::string line;
    };
    const Case cases[] = {
        {"border-width: 1px", false, "fillRect 0 0 30 20 ffffff 000000 1"},
        {"border-radius: 6px; border-top-left-radius: 2px", true,
         "fillRoundedRectCorners 0 0 30 20 2 6 6 6 f9f9f9 000000 0"},
        {"background-color: rgb(1,2,3); border-color: rgb(4,5,6); border-width: 2px", false,
         "fillRect 0 0 30 20 010203 040506 2"},
        {"background-color: transparent", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        FakeGuiPlatform platform;
        RecordingPainter painter;
        RyWidget root;
        root.setWindowGeometry({0, 0, 30, 20});
        auto* child = new RyWidget(&root);
        child->setGeometry(0, 0, 30, 20);
        // Only the target gets the sheet and the event. The root cases expect at most one line, so
        // painting the root must not paint the child as well.
        RyWidget* target = c.root ? &root : child;
        target->setStyleSheet(RyString(c.sheet));
        PaintEvent event(&painter, RyRect(0, 0, 30, 20));
        (void)RyObject::sendEvent(target, &event);
        // An empty line in the table means that nothing at all is painted, not that one empty
        // operation is recorded.
        const std::vector<std::string> expected =
            c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
        EXPECT_EQ(painter.lines(), expected);
    }
}

}  // namespace
