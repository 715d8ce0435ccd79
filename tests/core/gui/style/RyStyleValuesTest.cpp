/*
 * Checks the readers that turn style value text into typed results: colours, border and box
 * shorthands, font weights and families, and shadows. The tests call them directly with literal
 * text, without a sheet. Bad input is met in different ways, and the tables fix which one applies:
 * parseColor throws where tryParseColor returns nothing, unknown colour names become opaque black,
 * box lengths and weights fall back on a given default, and shadow lengths become 0. The border
 * functions instead write into a property map and leave out what the text does not give.
 */
#include "core/gui/style/RyStyleValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

TEST(RyStyleValuesTest, ColoursReadEveryForm)
{
    struct Row {
        const char* name;
        const char* input;
        RyPaintColor color;
        float alpha;
        const char* error; // nullptr: no failure
    };
    // Hex digits are read as one number up to the first bad one: #12g456 gives 0x12 = 18, which
    // lands in blue. An alpha above 1 is taken as a byte, so 128 becomes 128/255, while nan, inf
    // and unreadable alphas give 1. A gradient uses its text up to the first comma, so rgb(1 is
    // left without its bracket and reads as black.
    const Row rows[] = {
        {"six F digits", "#FFFFFF", {255, 255, 255}, 1.0f, nullptr},
        {"hex bytes", " #102030 ", {16, 32, 48}, 1.0f, nullptr},
        {"three digits", "#fff", {}, 1.0f, "Invalid hex color"},
        {"five digits", "#12345", {}, 1.0f, "Invalid hex color"},
        {"eight digits", "#11223344", {}, 1.0f, "Invalid hex color"},
        {"non-hex in the middle", "#12g456", {0, 0, 18}, 1.0f, nullptr},
        {"rgba all zero", "rgba(0, 0, 0, 0)", {0, 0, 0}, 0.0f, nullptr},
        {"rgba fraction", "rgba(0,0,0,0.12)", {0, 0, 0}, 0.12f, nullptr},
        {"rgba above one", "rgba(0,0,0,128)", {0, 0, 0}, 128.0f / 255.0f, nullptr},
        {"rgba three fields", "rgba(1,2,3)", {1, 2, 3}, 1.0f, nullptr},
        {"rgba two fields", "rgba(1,2)", {}, 1.0f, "Invalid rgba"},
        {"rgba nan alpha", "rgba(1,2,3,nan)", {1, 2, 3}, 1.0f, nullptr},
        {"rgba negative nan alpha", "rgba(1,2,3,-nan)", {1, 2, 3}, 1.0f, nullptr},
        {"rgba inf alpha", "rgba(1,2,3,inf)", {1, 2, 3}, 1.0f, nullptr},
        {"rgba negative alpha", "rgba(1,2,3,-0.5)", {1, 2, 3}, 0.0f, nullptr},
        {"rgba unreadable alpha", "rgba(1,2,3,x)", {1, 2, 3}, 1.0f, nullptr},
        {"rgba huge alpha", "rgba(1,2,3,1e999)", {1, 2, 3}, 1.0f, nullptr},
        {"rgba percent reads the number", "rgba(50%,2,3,1)", {50, 2, 3}, 1.0f, nullptr},
        {"rgb clamps", "rgb(300, -5, 20)", {255, 0, 20}, 1.0f, nullptr},
        {"rgb two fields", "rgb(1,2)", {}, 1.0f, "Invalid rgb"},
        {"rgb fourth field ignored", "rgb(1,2,3,0.5)", {1, 2, 3}, 1.0f, nullptr},
        {"rgb field without a number", "rgb(a,2,3)", {}, 1.0f, "stoi"},
        {"rgb field out of range", "rgb(99999999999,2,3)", {}, 1.0f, "stoi"},
        {"rgb without closing bracket", "rgb(1,2,3", {0, 0, 0}, 1.0f, nullptr},
        {"named", "red", {255, 0, 0}, 1.0f, nullptr},
        {"green is lime", "green", {0, 255, 0}, 1.0f, nullptr},
        {"named in capitals", "RED", {0, 0, 0}, 1.0f, nullptr},
        {"named with capital", "Red", {0, 0, 0}, 1.0f, nullptr},
        {"transparent", "transparent", {0, 0, 0}, 0.0f, nullptr},
        {"transparent with capital", "Transparent", {0, 0, 0}, 1.0f, nullptr},
        {"empty", "", {0, 0, 0}, 1.0f, nullptr},
        {"gradient of a name", "linear-gradient(red, blue)", {255, 0, 0}, 1.0f, nullptr},
        {"gradient with a direction", "linear-gradient(to right, red, blue)", {0, 0, 0}, 1.0f, nullptr},
        {"gradient of rgb cut at its comma", "linear-gradient(rgb(1, 2, 3), blue)", {0, 0, 0}, 1.0f, nullptr},
        {"nested gradient", "linear-gradient(linear-gradient(blue, red), red)", {0, 0, 0}, 1.0f, nullptr},
        {"gradient without brackets", "linear-gradient red", {0, 0, 0}, 1.0f, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<RyStyleColor> got = tryParseColor(row.input);
        float alpha = -1.0f;
        if (row.error) {
            EXPECT_FALSE(got.has_value());
            // Failures arrive as invalid_argument or out_of_range, which both derive from
            // logic_error, so one catch serves the error rows.
            try {
                parseColor(row.input, &alpha);
                ADD_FAILURE() << "no exception";
            } catch (const std::logic_error& e) {
                EXPECT_EQ(std::string(e.what()), row.error);
            }
            // Alpha is set to 1 even when the call throws, so a caller that catches the error
            // still has an opaque value.
            EXPECT_EQ(alpha, 1.0f);
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->color, row.color);
        EXPECT_NEAR(got->alpha, row.alpha, 1e-6);
        EXPECT_FALSE(std::isnan(got->alpha));
        EXPECT_EQ(parseColor(row.input, &alpha), row.color);
        EXPECT_NEAR(alpha, row.alpha, 1e-6);
    }
}

TEST(RyStyleValuesTest, ComponentOutOfRangeIsAnOutOfRangeError)
{
    // The table above catches the common base; here the exact types are told apart, with the bad
    // text in the second field.
    EXPECT_THROW(parseColor("rgb(1,99999999999,3)"), std::out_of_range);
    EXPECT_THROW(parseColor("rgb(1,x,3)"), std::invalid_argument);
}

TEST(RyStyleValuesTest, NamedColourTableHoldsTwentyNames)
{
    const auto& table = styleNamedColors();
    EXPECT_EQ(table.size(), 20u);
    EXPECT_EQ(table.at("gold"), RyPaintColor(255, 215, 0));
    EXPECT_EQ(table.at("green"), table.at("lime"));
}

TEST(RyStyleValuesTest, BorderShorthandsSplitWidthStyleAndColour)
{
    struct Row {
        const char* name;
        const char* value;
        const char* width;
        const char* style;
        const char* color;
    };
    // Empty expectation: the property is not stored.
    const Row rows[] = {
        {"rgb colour kept whole", "1px solid rgb(1, 2, 3)", "1px", "solid", "rgb(1, 2, 3)"},
        {"style then width", "solid 2px", "2px", "solid", ""},
        {"none", " NONE ", "0", "none", ""},
        {"zero", "0", "0", "none", ""},
        {"width and dashed", "2px dashed", "2px", "dashed", ""},
        {"colour words joined, case kept", "1PX Red Blue", "1px", "", "Red Blue"},
        {"second style word is colour", "solid dotted", "", "solid", "dotted"},
        {"signed width", "-1px", "-1px", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyStyleProperties p;
        // A length becomes the width and the first style word the style; the remaining words are
        // joined as the colour. Widths come out in lower case but colours keep theirs, so 1PX Red
        // Blue gives 1px and Red Blue. A border of none also gets the width 0.
        expandBorder(p, row.value);
        const auto get = [&p](const char* key) { return p.count(key) ? p.at(key).toStdString() : std::string(); };
        EXPECT_EQ(get("border-width"), row.width);
        EXPECT_EQ(get("border-style"), row.style);
        EXPECT_EQ(get("border-color"), row.color);
    }

    RyStyleProperties p{{"border-color", "blue"}, {"border-width", "3px"}};
    // Only the given parts are written: the width becomes 2px and blue stays, since the text has
    // no colour.
    expandBorder(p, "2px dashed");
    EXPECT_EQ(p.at("border-color"), "blue");

    RyStyleProperties side{{"border-color", "rgb(9, 9, 9)"}};
    // A side without its own colour copies the general border-color, which must already be in the
    // map. The text has no style, so border-top-style stays unset, and the general entries are not
    // touched.
    expandBorderSide(side, "border-top", "2px");
    EXPECT_EQ(side.at("border-top-width"), "2px");
    EXPECT_EQ(side.at("border-top-color"), "rgb(9, 9, 9)");
    EXPECT_EQ(side.count("border-top-style"), 0u);
    EXPECT_EQ(side.count("border-width"), 0u);
    EXPECT_EQ(side.at("border-color"), "rgb(9, 9, 9)");

    RyStyleProperties left;
    expandBorderSide(left, "border-left", "1px solid red");
    EXPECT_EQ(left, (RyStyleProperties{
                        {"border-left-color", "red"}, {"border-left-style", "solid"}, {"border-left-width", "1px"}}));
}

TEST(RyStyleValuesTest, BoxShorthandTakesOneToFourLengths)
{
    const RyStyleBox defaults{1, 2, 3, 4};
    struct Row {
        const char* name;
        const char* text;
        RyStyleBox box;
    };
    // Sides run top, right, bottom, left, and missing ones follow the CSS pattern: 1 2 3 takes the
    // left from the right. An unreadable length uses the default of the side it stands for, so 5 x
    // 7 8 has 2 on the right, but a single unreadable one spreads the top default 1 to the four
    // sides.
    const Row rows[] = {
        {"none", "", {1, 2, 3, 4}},
        {"one", "5px", {5, 5, 5, 5}},
        {"one unreadable takes the top default", "auto", {1, 1, 1, 1}},
        {"two", "4px 8px", {4, 8, 4, 8}},
        {"three", "1 2 3", {1, 2, 3, 2}},
        {"four", "5 6 7 8", {5, 6, 7, 8}},
        {"five leave the fifth", "5 6 7 8 9", {5, 6, 7, 8}},
        {"four with one unreadable", "5 x 7 8", {5, 2, 7, 8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parseBoxShorthand(row.text, defaults), row.box);
    }
    EXPECT_EQ(parseBoxShorthand("7px"), (RyStyleBox{7, 7, 7, 7}));
    EXPECT_EQ(parseBoxShorthand(""), (RyStyleBox{}));
}

TEST(RyStyleValuesTest, FontWeightsReadKeywordsAndRoundNumbers)
{
    struct Row {
        const char* text;
        int expected;
    };
    // Numbers are rounded down to a hundred, 650 to 600. Those under 300 give the default as it
    // is, 450, although the keyword thin does give 100. Text that is neither keyword nor number
    // gives the default rounded down, 450 to 400, while empty text gives it unrounded.
    const Row rows[] = {
        {"BOLD", 700},   {" thin ", 100},   {"demibold", 600}, {"ultrabold", 800}, {"650", 600},
        {"950", 900},    {"200", 450},      {"100", 450},      {"300", 300},       {"", 450},
        {"heavy", 400},  {"99999999999", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseFontWeight(row.text, 450), row.expected);
    }
    // A default below 300 stays when the text has no number.
    EXPECT_EQ(parseFontWeight("heavy", 200), 200);
}

TEST(RyStyleValuesTest, FontFamilyTakesTheFirstEntryWithoutQuotes)
{
    EXPECT_EQ(cleanStyleFontFamily(" 'Segoe UI', Arial"), "Segoe UI");
    EXPECT_EQ(cleanStyleFontFamily("\"Noto Sans\""), "Noto Sans");
    // Quotes go only as a matching pair. The lone quote below is both first and last character, so
    // stripping needs a length check as well.
    EXPECT_EQ(cleanStyleFontFamily("'Mixed\""), "'Mixed\"");
    EXPECT_EQ(cleanStyleFontFamily("'"), "'");
    EXPECT_EQ(cleanStyleFontFamily(", Arial"), "");
    EXPECT_EQ(parseFontFamily("Arial, sans"), "Arial");
}

TEST(RyStyleValuesTest, BoxShadowReadsLengthsAndColour)
{
    struct Row {
        const char* name;
        const char* text;
        int x, y, blur, spread, r, g, b;
        float alpha;
        bool valid;
    };
    // A name alone gives an invalid shadow, while #102030 alone gives a valid one. A colour that
    // cannot be read, such as #12, leaves opaque black without making the shadow invalid. A fifth
    // length is ignored.
    const Row rows[] = {
        {"lengths and rgba", "0 4px 12px rgba(0,0,0,0.2)", 0, 4, 12, 0, 0, 0, 0, 0.2f, true},
        {"two lengths", "0 2px", 0, 2, 0, 0, 0, 0, 0, 1.0f, true},
        {"name alone", "red", 0, 0, 0, 0, 0, 0, 0, 1.0f, false},
        {"hex colour only", "#102030", 0, 0, 0, 0, 16, 32, 48, 1.0f, true},
        {"four lengths and more", "1px 2px 3px 4px 5px", 1, 2, 3, 4, 0, 0, 0, 1.0f, true},
        {"unreadable colour part", "1 2 #12", 1, 2, 0, 0, 0, 0, 0, 1.0f, true},
        {"empty", "", 0, 0, 0, 0, 0, 0, 0, 1.0f, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyBoxShadow s = parseBoxShadow(row.text);
        EXPECT_EQ(s.offsetX, row.x);
        EXPECT_EQ(s.offsetY, row.y);
        EXPECT_EQ(s.blur, row.blur);
        EXPECT_EQ(s.spread, row.spread);
        EXPECT_EQ(RyPaintColor(s.red, s.green, s.blue), RyPaintColor(row.r, row.g, row.b));
        EXPECT_NEAR(s.alpha, row.alpha, 1e-6);
        EXPECT_EQ(s.valid, row.valid);
    }
    EXPECT_EQ(parseShadowLength("-3px"), -3);
    EXPECT_EQ(parseShadowLength("p"), 0);
    // A number past the int range gives 0 rather than the largest int.
    EXPECT_EQ(parseShadowLength("99999999999px"), 0);
}
