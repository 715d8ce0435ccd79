/*
 * Checks the queries that read border, background, corner, text colour and padding values out of a
 * resolved style. QueryFixture parses the declarations under one class and resolves them, and each
 * test passes the result to a query. The border and corner queries leave an output alone when its
 * property is unset, so the tests fill the outputs with marker values first. The right corner
 * query writes defaults instead.
 */
#include "core/gui/style/RyStyleQueries.h"

#include "core/gui/style/RyStyleResolution.h"

#include <gtest/gtest.h>

namespace {

const RyList<RyString> kQueryNames{"RyLineEdit", "RyWidget", "RyObject"};

// Keeps the sheet next to the style resolved from it, because the text padding query takes both.
struct QueryFixture {
    explicit QueryFixture(const char* declarations)
    {
        sheet.parse(wrapStyleSheetText("RyLineEdit", declarations).view());
        style = resolveStyle(&sheet, kQueryNames, "", 0, RyFont());
    }
    RyStyleSheet sheet;
    RyResolvedStyle style;
};

} // namespace

TEST(RyStyleQueriesTest, BorderStyleNoneZeroesASetWidth)
{
    struct Row {
        const char* name;
        const char* declarations;
        bool any;
        RyPaintColor color;
        int width;
        int radius;
    };
    // An expected 7, 7, 7 or 9 means the query left the caller's value untouched. With "none" the
    // width becomes 0 although 3px was declared, while the colour and radius keep their markers.
    const Row rows[] = {
        {"nothing set", "margin: 1px", false, {7, 7, 7}, 9, 9},
        {"width and none", "border-width: 3px; border-style: none", true, {7, 7, 7}, 0, 9},
        {"all parts", "border: 2px solid red; border-radius: 5px", true, {255, 0, 0}, 2, 5},
        {"colour only", "border-color: blue", true, {0, 0, 255}, 9, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QueryFixture f(row.declarations);
        RyPaintColor color{7, 7, 7};
        std::int32_t width = 9;
        std::int32_t radius = 9;
        EXPECT_EQ(styleBorderOf(f.style, color, width, radius), row.any);
        EXPECT_EQ(color, row.color);
        EXPECT_EQ(width, row.width);
        EXPECT_EQ(radius, row.radius);
    }
}

TEST(RyStyleQueriesTest, BackgroundCornersTextColourAndPadding)
{
    const QueryFixture f("background: rgba(1, 2, 3, 0.5); border-top-left-radius: 2px; color: #0a0b0c;"
                         " padding: 1px 2px 3px 4px");
    RyPaintColor color;
    float alpha = 0;
    bool visible = false;
    ASSERT_TRUE(styleBackgroundOf(f.style, color, alpha, visible));
    EXPECT_EQ(color, RyPaintColor(1, 2, 3));
    EXPECT_FLOAT_EQ(alpha, 0.5f);
    EXPECT_TRUE(visible);
    // -1 cannot be mistaken for a square corner of radius 0, so an unset corner shows up as
    // unchanged.
    std::int32_t tl = -1, tr = -1, br = -1, bl = -1;
    styleCornerRadiiOf(f.style, tl, tr, br, bl);
    EXPECT_EQ(tl, 2);
    EXPECT_EQ(tr, -1);
    EXPECT_EQ(styleTextColorOf(f.style, {9, 9, 9}), RyPaintColor(10, 11, 12));
    // The box lists its sides as top, right, bottom, left.
    EXPECT_EQ(stylePaddingOf(f.style), (RyStyleBox{1, 2, 3, 4}));

    const QueryFixture bare("margin: 0");
    EXPECT_FALSE(styleBackgroundOf(bare.style, color, alpha, visible));
    EXPECT_EQ(styleTextColorOf(bare.style, {9, 9, 9}), RyPaintColor(9, 9, 9));
}

TEST(RyStyleQueriesTest, TextPaddingKeepsDefaultsForUnsetSides)
{
    struct Row {
        const char* name;
        const char* declarations;
        RyStyleBox expected;
    };
    // The defaults 6, 10, 6, 10 are replaced side by side: a lone left padding of 3px gives 6, 10,
    // 6, 3.
    const Row rows[] = {
        {"nothing set", "color: red", {6, 10, 6, 10}},
        {"only the left side", "padding-left: 3px", {6, 10, 6, 3}},
        {"shorthand", "padding: 2px", {2, 2, 2, 2}},
        {"shorthand and one side", "padding: 2px; padding-top: 8px", {8, 2, 2, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QueryFixture f(row.declarations);
        EXPECT_EQ(styleTextPaddingFrom(&f.sheet, kQueryNames, "", 0, f.style), row.expected);
    }
    EXPECT_EQ(styleTextPaddingFrom(nullptr, kQueryNames, "", 0, RyResolvedStyle{}), (RyStyleBox{6, 10, 6, 10}));
}

TEST(RyStyleQueriesTest, RightCornerMetrics)
{
    std::int32_t width = 0, tr = 0, br = 0;
    // Without a style the query still fills its outputs, with a width of 1 and a radius of 12.
    EXPECT_EQ(styleRightCornerMetricsOf(nullptr, width, tr, br), 12);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(br, 12);

    const QueryFixture f("border-width: 4px; border-radius: 6px; border-bottom-right-radius: 0px");
    EXPECT_EQ(styleRightCornerMetricsOf(&f.style, width, tr, br), 6);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(br, 0);

    // The outputs still hold 4 and 0 from the previous call, so this also shows that they are
    // overwritten: the width drops to 0 for "none" and the unset bottom corner returns to 12. The
    // result follows the top right corner, 3 here.
    const QueryFixture none("border-width: 4px; border-style: none; border-top-right-radius: 3px");
    EXPECT_EQ(styleRightCornerMetricsOf(&none.style, width, tr, br), 3);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(br, 12);
}
