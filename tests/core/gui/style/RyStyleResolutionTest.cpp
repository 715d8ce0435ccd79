/*
 * Checks how declarations become the typed fields of a resolved style, including units, clamps,
 * defaults and unreadable values. Most cases go through resolveLabel, which wraps the declarations
 * in a class rule, parses them and resolves them for a fixed class list. The remaining tests call
 * resolveStyle with a sheet of their own or with none, and check the helpers that build class
 * lists, wrap text and convert pixels to points.
 */
#include "core/gui/style/RyStyleResolution.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ResolvedField = long long (*)(const RyResolvedStyle&);

// The sheet is local and gone when the result is read, so the returned record has to stand on its
// own. The mask and font are passed through for tests that check how they are carried.
RyResolvedStyle resolveLabel(const char* declarations, int mask = 0, const RyFont& font = RyFont())
{
    RyStyleSheet sheet;
    sheet.parse(wrapStyleSheetText("RyLabel", declarations).view());
    return resolveStyle(&sheet, styleClassNamesFor({"RyLabel", "RyFrame", "RyWidget", "RyObject"}), "", mask, font);
}

} // namespace

TEST(RyStyleResolutionTest, KeysResolveWithTheirUnitsAndClamps)
{
    // Each row reads one number through a captureless lambda, which converts to the plain function
    // pointer in ResolvedField. Widening to long long lets flags, sizes and packed values share
    // one column.
    struct Row {
        const char* name;
        const char* declarations;
        ResolvedField field;
        long long expected;
    };
    // Widths clamp to 0 through 20 and radii stop at 32. Points are three quarters of the pixels,
    // rounded: 13px is 9.75 and gives 10, while 2147483647px gives 1610612735, a product that
    // would overflow 32 bits if multiplied by 3 first. Some rows pack two fields: radius 5 with
    // its flag set reads 5 * 10 + 1 = 51. An unreadable background or border colour still counts
    // as set, but an unreadable text colour does not. A max-width of 0 is a real limit, since
    // unset reads as 2147483647.
    const Row rows[] = {
        {"border width above the clamp", "border-width: 50px", [](auto& s) -> long long { return s.borderWidth; }, 20},
        {"negative border width", "border-width: -4px", [](auto& s) -> long long { return s.borderWidth; }, 0},
        {"border width set", "border-width: auto", [](auto& s) -> long long { return s.hasBorderWidth; }, 1},
        {"radius above the clamp", "border-radius: 40px", [](auto& s) -> long long { return s.borderRadius; }, 32},
        {"corner radius", "border-top-right-radius: 5px",
         [](auto& s) -> long long { return s.topRightRadius * 10 + s.hasTopRightRadius; }, 51},
        {"font size in points", "font-size: 13px", [](auto& s) -> long long { return s.font.pointSize(); }, 10},
        {"font size in pixels", "font-size: 13px", [](auto& s) -> long long { return s.font.pixelSize(); }, 13},
        {"one pixel is one point", "font-size: 1px", [](auto& s) -> long long { return s.font.pointSize(); }, 1},
        {"zero size keeps the font", "font-size: 0px", [](auto& s) -> long long { return s.font.pointSize(); }, 9},
        {"zero size keeps no pixel size", "font-size: 0px", [](auto& s) -> long long { return s.font.pixelSize(); },
         0},
        {"largest size without overflow", "font-size: 2147483647px",
         [](auto& s) -> long long { return s.font.pointSize(); }, 1610612735},
        {"largest pixel size", "font-size: 2147483647px", [](auto& s) -> long long { return s.font.pixelSize(); },
         2147483647},
        {"font weight", "font-weight: bold", [](auto& s) -> long long { return s.font.weight(); }, 700},
        {"max width zero", "max-width: 0", [](auto& s) -> long long { return s.maxWidth; }, 0},
        {"max width unset", "color: red", [](auto& s) -> long long { return s.maxWidth; }, 2147483647},
        {"negative min height", "min-height: -5px", [](auto& s) -> long long { return s.minHeight; }, 0},
        {"min width", "min-width: 30px", [](auto& s) -> long long { return s.minWidth; }, 30},
        {"transparent is set", "background-color: transparent",
         [](auto& s) -> long long { return s.hasBackground; }, 1},
        {"transparent is not visible", "background-color: transparent",
         [](auto& s) -> long long { return s.backgroundVisible; }, 0},
        {"unreadable background is set", "background-color: #12",
         [](auto& s) -> long long { return s.hasBackground; }, 1},
        {"unreadable background is not visible", "background-color: #12",
         [](auto& s) -> long long { return s.backgroundVisible; }, 0},
        {"unreadable background keeps alpha 1", "background-color: rgb(1,2)",
         [](auto& s) -> long long { return std::lround(s.backgroundAlpha * 100); }, 100},
        {"background alpha", "background: rgba(10, 20, 30, 0.5)",
         [](auto& s) -> long long { return std::lround(s.backgroundAlpha * 100) + s.background.rgb() * 1000; },
         0x0a141eLL * 1000 + 50},
        {"unreadable border colour is set", "border-color: rgb(x,1,2)",
         [](auto& s) -> long long { return s.hasBorderColor; }, 1},
        {"unreadable text colour is not set", "color: #1", [](auto& s) -> long long { return s.hasTextColor; }, 0},
        {"text colour", "color: navy", [](auto& s) -> long long { return s.textColor.rgb(); }, 0x000080},
        {"border style none", "border: none", [](auto& s) -> long long { return s.borderStyleNone; }, 1},
        {"border style in capitals", "border-style: NONE", [](auto& s) -> long long { return s.borderStyleNone; }, 1},
        {"padding shorthand then one side", "padding: 1px 2px; padding-left: 7px",
         [](auto& s) -> long long {
             // One decimal digit per side, which works while right, bottom and left stay below 10.
             // The shorthand gives 1, 2, 1, 2 and the later declaration turns left into 7, so the
             // sum is 1000 + 200 + 10 + 7.
             return s.paddingTop * 1000 + s.paddingRight * 100 + s.paddingBottom * 10 + s.paddingLeft;
         },
         1217},
        {"unreadable side keeps the shorthand", "padding: 4px; padding-top: auto",
         [](auto& s) -> long long { return s.paddingTop; }, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.field(resolveLabel(row.declarations)), row.expected);
    }
}

TEST(RyStyleResolutionTest, RecordCarriesItsInputsAndTextFields)
{
    // Size 11 and weight 400 differ from what the declarations ask for or leave out, so the checks
    // below show which values survive from the base font.
    RyFont font(RyString("Sans"), 11, 400);
    const RyResolvedStyle s =
        resolveLabel("font-family: 'Noto Sans', serif; box-shadow: 0 2px red; font-weight: 100", 8, font);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.stateMask, 8);
    EXPECT_EQ(s.baseFont, font);
    // The first family of the list is taken, without its quotes.
    EXPECT_EQ(s.font.family(), "Noto Sans");
    EXPECT_EQ(s.font.pointSize(), 11);
    // The declared weight of 100 leaves the base font's weight in place.
    EXPECT_EQ(s.font.weight(), 400);
    // The shadow is kept as text and not split into parts.
    EXPECT_EQ(s.boxShadow, "0 2px red");
}

TEST(RyStyleResolutionTest, StateRulesAndAMissingSheet)
{
    RyStyleSheet sheet;
    sheet.parse("RyPushButton { background-color: red } RyPushButton:hover { background-color: blue }");
    const RyList<RyString> names = styleClassNamesFor({"RyPushButton", "RyWidget", "RyObject"});
    const RyResolvedStyle plain = resolveStyle(&sheet, names, "", 0, RyFont());
    EXPECT_EQ(plain.background, RyPaintColor(255, 0, 0));
    EXPECT_FALSE(plain.backgroundFromStateRule);
    // Mask 1 is the hover state. Both rules match now and the state rule supplies the colour,
    // which the flag records.
    const RyResolvedStyle hovered = resolveStyle(&sheet, names, "", 1, RyFont());
    EXPECT_EQ(hovered.background, RyPaintColor(0, 0, 255));
    EXPECT_TRUE(hovered.backgroundFromStateRule);

    // A missing sheet still gives a valid record with defaults: no background set, yet visible,
    // and no upper size limit.
    const RyResolvedStyle none = resolveStyle(nullptr, names, "x", 3, RyFont());
    EXPECT_TRUE(none.valid);
    EXPECT_FALSE(none.hasBackground);
    EXPECT_TRUE(none.backgroundVisible);
    EXPECT_EQ(none.maxHeight, 2147483647);
    EXPECT_EQ(none.objectName, "x");
}

TEST(RyStyleResolutionTest, ClassNamesAndWrapping)
{
    // RyWidget is added when the list lacks it, making three names, and is not added twice when it
    // is already there.
    EXPECT_EQ(styleClassNamesFor({"RyLabel", "RyObject"}).size(), 3u);
    EXPECT_EQ(styleClassNamesFor({"RyWidget", "RyObject"}).size(), 2u);
    EXPECT_EQ(wrapStyleSheetText("RyLabel", "color: red"), "RyLabel { color: red }");
    // Text that already has a selector is left as it is.
    EXPECT_EQ(wrapStyleSheetText("RyLabel", "X { color: red }"), "X { color: red }");
    EXPECT_EQ(wrapStyleSheetText("RyLabel", ""), "");
    // The result never drops below one point, even for negative input.
    EXPECT_EQ(stylePixelsToPoints(-100), 1);
    // 14 pixels are 10.5 points, and the half rounds up.
    EXPECT_EQ(stylePixelsToPoints(14), 11);
}
