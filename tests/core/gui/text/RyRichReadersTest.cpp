/*
 * Pins the small readers for integers, colours and character references, along with lower-casing
 * and trimming. Tables of input and expected result fix which bad input is rejected and which is
 * read as far as it goes. Readers that report success must also leave their output alone when they
 * fail.
 */
#include "core/gui/text/RyRichReaders.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RyRichReadersTest, Integers)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Leading blanks and one sign are accepted, then digits are read up to the first other
    // character: "1.5" gives 1 and "0x10" gives 0. A digit must follow the sign directly, so "- 3"
    // fails, and a value outside int fails instead of being clamped.
    const Case cases[] = {
        {"", false, 0},
        {"px", false, 0},
        {"-", false, 0},
        {" 42", true, 42},
        {"12px", true, 12},
        {"1.5", true, 1},
        {"+1", true, 1},
        {" +7", true, 7},
        {"\t\n-3x", true, -3},
        {"- 3", false, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999", false, 0},
        {"99999999999999999999999999", false, 0},
        {"0x10", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects 555, so a write on failure would show.
        int value = 555;
        EXPECT_EQ(tryParseInt(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 555) << "untouched on failure";
    }
}

TEST(RyRichReadersTest, Colours)
{
    struct Case {
        const char* text;
        bool ok;
        RyPaintColor color;
    };
    // Three hex digits are doubled: #abc means aa, bb, cc, that is 170, 187, 204. In rgb() each
    // part is clamped to 0..255, text after a number is ignored, and parts after the third do not
    // count, but the closing bracket is required.
    const Case cases[] = {
        {"  #FFF ", true, {255, 255, 255}},
        {"#abc", true, {170, 187, 204}},
        {"#102030", true, {16, 32, 48}},
        {"#12345", false, {}},
        {"#1234567", false, {}},
        {"#12g456", false, {}},
        {"#ggg", false, {}},
        {"rgb(300, -5, 10)", true, {255, 0, 10}},
        {"rgb(1,2)", false, {}},
        {"rgb(1,2,3,4)", true, {1, 2, 3}},
        {"rgb(1,2,3,x)", true, {1, 2, 3}},
        {"rgb( 50%, 2 ,3 )", true, {50, 2, 3}},
        {"rgb(1, 2, 3", false, {}},
        {"rgb(a,2,3)", false, {}},
        {"rgb()", false, {}},
        {"rgba(1,2,3,0.5)", false, {}},
        {"Grey", true, {128, 128, 128}},
        {"GREY", true, {128, 128, 128}},
        {"gray", true, {128, 128, 128}},
        {"aqua", true, {0, 255, 255}},
        {"fuchsia", true, {255, 0, 255}},
        {"orange", true, {255, 165, 0}},
        {"lime", true, {0, 255, 0}},
        {"transparent", false, {}},
        {"", false, {}},
        {"   ", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RyPaintColor color(7, 7, 7);
        EXPECT_EQ(parseRichColor(c.text, color), c.ok);
        EXPECT_EQ(color, c.ok ? c.color : RyPaintColor(7, 7, 7));
    }
}

TEST(RyRichReadersTest, CharacterReferences)
{
    struct Case {
        std::string text;
        std::string decoded;
    };
    // Numeric references give a character up to 127 and "?" beyond that or when no number can be
    // read. Unknown names stay as written, and decoded output is not decoded again, so an escaped
    // ampersand before "lt;" leaves a visible reference.
    const Case cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&#65;&#x41;&#X41;", "AAA"},
        {"&#65abc;", "A"},
        {"&#233;", "?"},
        {"&#-1;", "?"},
        {"&#x;", "?"},
        {"&#xZZ;", "?"},
        {"&#;", "?"},
        {"&#x0x41;", "A"},
        {"&#4294967296;", "?"},
        {"&#x80000000;", "?"},
        {"&#127;", "\x7f"},
        {"&#128;", "?"},
        {"&copy; &LT; &;", "&copy; &LT; &;"},
        {"a & b", "a & b"},
        {"AT&T", "AT&T"},
        {"end&", "end&"},
        {"&nbsp;&nbsp;", "  "},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&abcdefghijklmno;", "&abcdefghijklmno;"},
        {"&abcdefghijklmnop;x", "&abcdefghijklmnop;x"},
        {"&&lt;", "&&lt;"},  // the name runs from the first "&": "&lt"
        {std::string("&#0;", 4), std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeHtmlEntities(c.text).toStdString(), c.decoded);
    }
}

TEST(RyRichReadersTest, AmpersandsWithoutSemicolonsStayLinear)
{
    // Every "&" looks at most 16 bytes ahead; a scan to the end for each
    // would take minutes here under the sanitizers.
    const std::string text(1 << 20, '&');
    // No ampersand here starts a complete reference, so each one must be kept.
    EXPECT_EQ(decodeHtmlEntities(text).size(), text.size());
}

TEST(RyRichReadersTest, CaseAndWhitespaceAreAsciiOnly)
{
    // The two high bytes are one accented capital in UTF-8 and must pass unchanged.
    EXPECT_EQ(lowerCased("AbC\xc3\x89"), RyString("abc\xc3\x89"));
    EXPECT_EQ(trimWhitespace(" \t\v\f\r\nx y\n"), std::string_view("x y"));
    // 0xa0 is a no-break space in Latin-1 but may be part of a character in UTF-8, so it is not
    // trimmed.
    EXPECT_EQ(trimWhitespace("\xa0x"), std::string_view("\xa0x"));
    EXPECT_TRUE(trimWhitespace("   ").empty());
}

}  // namespace
