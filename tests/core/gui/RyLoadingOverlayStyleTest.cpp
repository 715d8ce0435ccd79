// The loading overlay's look values: the sheet before the property before
// the default, the clamps, the "RyWidget" rule winning over the overlay's
// own, spinner style names, colours, and the panel layout.
#include "core/gui/widgets/RyLoadingOverlay.h"

#include "../../support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The members are built in declaration order: the platform before any widget, and root before the
// overlay, whose initialiser takes root's address. Moving overlay above root would hand it a
// parent that isn't constructed yet. The overlay is never activated here, so the tests read the
// values of an idle overlay.
struct StyledOverlay {
    FakeGuiPlatform platform;
    RyWidget root;
    RyLoadingOverlay* overlay = new RyLoadingOverlay(&root);
    explicit StyledOverlay(int width = 800, int height = 600)
    {
        root.setWindowGeometry({0, 0, width, height});
        overlay->setGeometry(0, 0, width, height);
    }
};

}  // namespace

// In the first row the panel is padding 26 + spinner 68 + spacing 16 + text 38 + padding 26 = 174
// high, so its top is (600 - 174) / 2 = 213 and its left (800 - 178) / 2 = 311. The spinner starts
// at 213 + 26 = 239 and the text at 239 + 68 + 16 = 323, with 178 - 52 = 126 for its width.
TEST(RyLoadingOverlayStyleTest, LayoutTable)
{
    struct Case {
        const char* name;
        int width, height;
        std::function<void(RyLoadingOverlay&)> set;
        RyRect panel, spinner, text;
        bool hasText;
    };
    // Blank text drops the text and its spacing: 26 + 68 + 26 = 120 is under the minimum height
    // 154, so 154 holds and the spinner is centred in it, 223 + 43 = 266. In the 100 x 80 widget
    // the panel is cut to the widget but the content is not, so the text starts at 110, below the
    // panel's end.
    const Case cases[] = {
        {"defaults over 800 x 600", 800, 600, [](RyLoadingOverlay&) {}, {311, 213, 178, 174}, {366, 239, 68, 68},
         {337, 323, 126, 38}, true},
        {"blank text", 800, 600, [](RyLoadingOverlay& o) { o.setText(" \t\r\n"); }, {311, 223, 178, 154},
         {366, 266, 68, 68}, {}, false},
        {"a widget smaller than the box", 100, 80, [](RyLoadingOverlay&) {}, {0, 0, 100, 80}, {16, 26, 68, 68},
         {26, 110, 48, 38}, true},
        {"no panel: the whole overlay", 800, 600, [](RyLoadingOverlay& o) { o.setShowPanel(false); },
         {0, 0, 800, 600}, {366, 239, 68, 68}, {26, 323, 748, 38}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StyledOverlay s(c.width, c.height);
        c.set(*s.overlay);
        const RyLoadingOverlay::OverlayLayout layout = s.overlay->computeLayout();
        EXPECT_EQ(layout.panelRect, c.panel);
        EXPECT_EQ(layout.spinnerRect, c.spinner);
        EXPECT_EQ(layout.hasText, c.hasText);
        // Without text the text rectangle is left unchecked; hasText is what a reader of the
        // layout has to ask first.
        if (c.hasText) {
            EXPECT_EQ(layout.textRect, c.text);
        }
    }
}

TEST(RyLoadingOverlayStyleTest, SheetBeforePropertyUntilTheSheetIsReplaced)
{
    StyledOverlay s;
    s.overlay->setSpinnerSize(112);
    // The default sheet names spinner-size 68px, which hides the property's 112.
    EXPECT_EQ(s.overlay->effectiveSpinnerSize(), 68);
    // Setting a sheet replaces the default one whole instead of adding to it, so the spinner-size
    // key is gone and the property shows through.
    s.overlay->setStyleSheet("RyLoadingOverlay { color: rgb(1, 2, 3); }");
    EXPECT_EQ(s.overlay->effectiveSpinnerSize(), 112);
    s.overlay->setStyleSheet("RyLoadingOverlay { spinner-size: big; }");
    EXPECT_EQ(s.overlay->effectiveSpinnerSize(), 112);  // unreadable: the property
}

TEST(RyLoadingOverlayStyleTest, WidgetRuleOfTheMergedSheetWinsOverTheOverlaysOwn)
{
    StyledOverlay s;
    // Both colours are also named by the overlay's own default sheet, so these values can come
    // back only if the parent's general rule beats the more specific one.
    s.root.setStyleSheet("RyWidget { background-color: rgb(1, 2, 3); spinner-color: rgb(4, 5, 6); }");
    const RyLoadingOverlay::RgbaColor backdrop{1, 2, 3, 1.0f};
    EXPECT_EQ(s.overlay->effectiveOverlayColor(), backdrop);
    const RyLoadingOverlay::RgbaColor spinner{4, 5, 6, 1.0f};
    EXPECT_EQ(s.overlay->effectiveSpinnerColor(), spinner);
    const RyLoadingOverlay::RgbaColor glow{56, 189, 248, 0.34f};
    EXPECT_EQ(s.overlay->effectiveSpinnerGlowColor(), glow);  // only the overlay's rule names it
}

TEST(RyLoadingOverlayStyleTest, ClampTableWithoutStyleKeys)
{
    struct Case {
        const char* name;
        std::function<void(RyLoadingOverlay&)> set;
        std::function<int(const RyLoadingOverlay&)> read;
        int expected;
    };
    const auto size = [](const RyLoadingOverlay& o) { return o.effectiveSpinnerSize(); };
    // The width is worked out from the size and padding in force, so both are read from the same
    // overlay first. A width of 0 gives 138 while 50 gives 120: zero is not simply raised to the
    // lower limit.
    const auto width = [](const RyLoadingOverlay& o) {
        return o.effectiveBoxWidth(o.effectiveSpinnerSize(), o.effectiveBoxPadding());
    };
    const Case cases[] = {
        {"size 0 is the default", [](RyLoadingOverlay& o) { o.setSpinnerSize(0); }, size, 68},
        {"size 5", [](RyLoadingOverlay& o) { o.setSpinnerSize(5); }, size, 18},
        {"size 1000", [](RyLoadingOverlay& o) { o.setSpinnerSize(1000); }, size, 320},
        {"radius 0 stays", [](RyLoadingOverlay& o) { o.setBoxRadius(0); },
         [](const RyLoadingOverlay& o) { return o.effectiveBoxRadius(); }, 0},
        {"box width 0", [](RyLoadingOverlay& o) { o.setBoxWidth(0); }, width, 138},
        {"box width 50", [](RyLoadingOverlay& o) { o.setBoxWidth(50); }, width, 120},
        {"box width 9999", [](RyLoadingOverlay& o) { o.setBoxWidth(9999); }, width, 640},
        {"thickness 1", [](RyLoadingOverlay& o) { o.setSpinnerThickness(1); },
         [](const RyLoadingOverlay& o) { return o.effectiveSpinnerThickness(); }, 2},
        {"segments 100", [](RyLoadingOverlay& o) { o.setSegmentCount(100); },
         [](const RyLoadingOverlay& o) { return o.effectiveSegmentCount(); }, 32},
        {"sweep 10", [](RyLoadingOverlay& o) { o.setSpinnerSweepDegrees(10); },
         [](const RyLoadingOverlay& o) { return o.effectiveSweepDegrees(); }, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StyledOverlay s;
        // The default sheet has to go first, or its keys would answer in place of the properties
        // set by the row.
        s.overlay->setStyleSheet("");
        c.set(*s.overlay);
        EXPECT_EQ(c.read(*s.overlay), c.expected);
    }
}

TEST(RyLoadingOverlayStyleTest, SpinnerStyleNames)
{
    struct Case {
        const char* sheetValue;  // null: no key in the sheet
        const char* property;
        const char* expected;
    };
    // An unknown name in the sheet, as in the "sparkles" row, ends at "segments" and does not fall
    // back to the property, which says "ring" there. That differs from an unreadable spinner-size.
    const Case cases[] = {
        {"MINIMAL", "segments", "minimal-ring"}, {"arc", "segments", "ring"},
        {"ring subtle", "segments", "minimal-ring"}, {" Ring ", "segments", "ring"},
        {"sparkles", "ring", "segments"},         {nullptr, "", "segments"},
        {nullptr, "trail", "ring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheetValue != nullptr ? c.sheetValue : c.property);
        StyledOverlay s;
        s.overlay->setSpinnerStyle(c.property);
        // A row without a sheet value still needs a sheet of its own: the default one names
        // spinner-style and would hide the property.
        s.overlay->setStyleSheet(c.sheetValue != nullptr
                                     ? RyString(std::string("RyLoadingOverlay { spinner-style: ") + c.sheetValue + "; }")
                                     : RyString("RyLoadingOverlay { color: rgb(1, 2, 3); }"));
        EXPECT_EQ(s.overlay->effectiveSpinnerStyle(), RyString(c.expected));
    }
}

TEST(RyLoadingOverlayStyleTest, ColoursFromSheetPropertyAndFallback)
{
    StyledOverlay s;
    // One broken and one good colour share the rule, so the broken one must fail alone without
    // taking its neighbour with it.
    s.overlay->setStyleSheet("RyLoadingOverlay { spinner-color: rgb(1, x, 3); panel-border-color: rgb(9, 8, 7); }");
    const RyLoadingOverlay::RgbaColor fallback{125, 211, 252, 1.0f};
    EXPECT_EQ(s.overlay->effectiveSpinnerColor(), fallback);  // rejected by the reader
    const RyLoadingOverlay::RgbaColor border{9, 8, 7, 1.0f};
    EXPECT_EQ(s.overlay->effectivePanelBorderColor(), border);  // no alpha part: 1
    s.overlay->setPanelColor("rgba(10, 20, 30, 0.5)");
    const RyLoadingOverlay::RgbaColor panel{10, 20, 30, 0.5f};
    EXPECT_EQ(s.overlay->effectivePanelColor(), panel);  // no key: the property
    s.overlay->setStyleSheet("");
    const RyLoadingOverlay::RgbaColor text{241, 245, 249, 1.0f};
    EXPECT_EQ(s.overlay->effectiveTextColor(), text);  // no sheet at all: the fallback
}
