// The styled item delegate: background and text by state through the
// recording painter, the size hint against the font measures under the
// pinned test fonts, and the text clipped to a zero-width cell on an image
// surface.
#include "core/gui/itemviews/RyStyledItemDelegate.h"

#include "core/gui/itemviews/RyStandardItem.h"
#include "core/gui/itemviews/RyStandardItemModel.h"
#include "core/gui/painting/RyFont.h"

#include "../../../support/gui/PinnedFonts.h"
#include "../../../support/gui/RecordingPainter.h"
#include "ItemViewTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Three rows cover the text cases: a normal word, an empty text, and a run of wide letters meant
// to overflow a narrow cell.
struct DelegateFixture {
    DelegateFixture()
    {
        model.appendRow(new RyStandardItem(RyString("alpha")));
        model.appendRow(new RyStandardItem(RyString("")));
        model.appendRow(new RyStandardItem(RyString("WWWWWWWWWWWW")));
    }
    RyModelIndex row(int r) const { return model.index(r, 0); }
    RyStandardItemModel model;
    RyStyledItemDelegate delegate;
};

}  // namespace

// Only one background is painted. Selected wins over hovered, and hovered wins over alternate; the
// text colour changes for selected alone. Disabled and focused add nothing to the recorded calls.
TEST(RyStyledItemDelegateTest, BackgroundPriorityAndTextColour)
{
    struct Case {
        const char* name;
        bool selected, hovered, alternate, enabled, hasFocus;
        const char* fill;  // null: no background
        const char* text;
    };
    const Case cases[] = {
        {"plain", false, false, false, true, false, nullptr, "0f172a"},
        {"selected and hovered", true, true, false, true, false, "dbeafe", "1e40af"},
        {"hovered and alternate", false, true, true, true, false, "f8fafc", "0f172a"},
        {"alternate", false, false, true, true, false, "fafbfc", "0f172a"},
        {"selected, disabled, focused", true, false, true, false, true, "dbeafe", "1e40af"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DelegateFixture f;
        RyItemPaintOption option;
        option.rect = RyRect(4, 10, 200, 34);
        option.selected = c.selected;
        option.hovered = c.hovered;
        option.alternate = c.alternate;
        option.enabled = c.enabled;
        option.hasFocus = c.hasFocus;
        RecordingPainter painter;
        f.delegate.paint(&painter, option, f.row(0));
        std::vector<std::string> expected;
        // Without a background the list starts directly with the text, so a needless fill would
        // make the comparison fail.
        if (c.fill != nullptr)
            expected.push_back(std::string("fillRoundedRect 4 10 200 34 10 ") + c.fill + " " + c.fill + " 0");
        // The text is inset by 12 on the left and right: x is 4 + 12 = 16 and the width is 200 -
        // 24 = 176. Top and height stay those of the cell.
        expected.push_back(std::string("drawText 16 10 176 34 36 ") + c.text + " alpha");
        EXPECT_EQ(painter.lines(), expected);
    }
}

TEST(RyStyledItemDelegateTest, NarrowCellStillDrawsItsTextCall)
{
    DelegateFixture f;
    RyItemPaintOption option;
    // The two insets need 24 but the cell is only 20 wide, so the text width would be -4. It is
    // held at 0, and the text call is still made.
    option.rect = RyRect(0, 0, 20, 34);
    option.selected = true;
    RecordingPainter painter;
    f.delegate.paint(&painter, option, f.row(0));
    EXPECT_EQ(painter.lines(), (std::vector<std::string>{"fillRoundedRect 0 0 20 34 10 dbeafe dbeafe 0",
                                                         "drawText 12 0 0 34 36 1e40af alpha"}));
}

TEST(RyStyledItemDelegateTest, InvalidIndexOrPainterDrawsAndSizesNothing)
{
    DelegateFixture f;
    RyItemPaintOption option;
    option.rect = RyRect(0, 0, 100, 30);
    option.selected = true;
    RecordingPainter painter;
    f.delegate.paint(&painter, option, RyModelIndex());
    // A null painter must simply return, even though the index is valid.
    f.delegate.paint(nullptr, option, f.row(0));
    EXPECT_TRUE(painter.lines().empty());
    EXPECT_EQ(f.delegate.sizeHint(option, RyModelIndex()), (RySize{0, 0}));
    EXPECT_EQ(f.delegate.createEditor(nullptr, option, f.row(0)), nullptr);
    EXPECT_EQ(f.delegate.classHierarchy(), (RyList<RyString>{"RyStyledItemDelegate", "RyObject"}));
}

TEST(RyStyledItemDelegateTest, DefaultOptionFont)
{
    const RyItemPaintOption option;
    EXPECT_EQ(option.font.family().toStdString(), "Segoe UI");
    EXPECT_EQ(option.font.pointSize(), 9);
    EXPECT_EQ(option.font.weight(), 400);
    // At 96 dots per inch, 9 points are 9 * 96 / 72 = 12 pixels.
    EXPECT_EQ(option.font.handlePixelSize(), 12);
    EXPECT_TRUE(option.enabled);
    EXPECT_FALSE(option.selected || option.hovered || option.hasFocus || option.alternate);
}

TEST(RyStyledItemDelegateTest, SizeHintFollowsTheFontMeasures)
{
    // The measures depend on real fonts, so the test is skipped, not failed, where they are not
    // installed.
    const std::string missingFonts = ry::test::missingFontPackage();
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    ry::test::ItemViewHome home;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    DelegateFixture f;
    // Two font sizes show that width and height are taken from the option's font and not from a
    // fixed one.
    for (const int points : {9, 30}) {
        SCOPED_TRACE(points);
        RyItemPaintOption option;
        option.font.setPointSize(points);
        const RySize text = f.delegate.sizeHint(option, f.row(0));
        const RySize empty = f.delegate.sizeHint(option, f.row(1));
        // An empty text leaves just the two insets of 12.
        EXPECT_EQ(empty.width, 24);
        EXPECT_EQ(text.width, fontTextWidth(option.font, RyString("alpha")) + 24);
        EXPECT_GT(text.width, 24);
        // The height is the line height plus 12, but never below 28, so small fonts still give a
        // row of usable size.
        EXPECT_EQ(text.height, std::max(fontLineHeight(option.font) + 12, 28));
        EXPECT_EQ(empty.height, text.height);
    }
}

TEST(RyStyledItemDelegateTest, ZeroWidthTextRectangleDrawsNoInkOutsideTheCell)
{
    const std::string missingFonts = ry::test::missingFontPackage();
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    ry::test::ItemViewHome home;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    DelegateFixture f;
    ry::test::ItemViewCanvas canvas(120, 40);
    ASSERT_TRUE(canvas.valid());
    RyItemPaintOption option;
    // The cell covers x from 10 to 29. Its text width is 0 after the insets, so the long row of
    // wide letters would spill to the right if the text were not clipped.
    option.rect = RyRect(10, 3, 20, 34);
    option.selected = true;
    canvas.paint([&](RyPainter& painter) { f.delegate.paint(&painter, option, f.row(2)); });
    const RyPaintColor white(255, 255, 255);
    // These are the decimal values of dbeafe, the selected background.
    EXPECT_TRUE(canvas.near(20, 20, RyPaintColor(219, 234, 254), 0)) << "the background still fills the cell";
    // The scan runs over the full height from x = 31 to the right edge, where each pixel must
    // still be white. Column 30, directly beside the cell, is not examined.
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 31; x < canvas.width(); ++x)
            ASSERT_TRUE(canvas.near(x, y, white, 0)) << "ink at " << x << "," << y;
}
