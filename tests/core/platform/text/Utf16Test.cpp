/*
 * Checks the conversions between UTF-8 and UTF-16 with tables of exact inputs and results, then by
 * converting valid text there and back. Malformed input is not expected to fail: the bad part
 * becomes U+FFFD and conversion goes on behind it. The tables pin how many replacements come out,
 * which a round trip cannot show.
 */
#include "core/platform/text/Utf16.h"

#include <gtest/gtest.h>

using namespace ry::plat;

TEST(Utf16Test, DecodesUtf8WithOneReplacementPerMaximalInvalidSubpart)
{
    struct Row {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    // E2 82 is a valid start of a three-byte sequence, so it gives one U+FFFD, and the 41 after it
    // is still read as A. After E0 the next byte must be A0 to BF, so in E0 80 AF no two bytes
    // belong together and three replacements come out.
    const Row rows[] = {
        {"empty", "", u""},
        {"ascii with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"two-byte e acute", "\xC3\xA9", u"\u00E9"},
        {"three-byte euro", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte emoji to a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"invalid byte FF", "\xFF", u"\xFFFD"},
        {"stray continuation", "\x80", u"\xFFFD"},
        {"truncated three-byte", "\xE2\x82", u"\xFFFD"},
        {"truncated then ascii", "\xE2\x82\x41", u"\xFFFD" u"A"},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"lead F5", "\xF5\x80", u"\xFFFD\xFFFD"},
        {"truncated four-byte at end", "a\xF0\x9F\x98", u"a\xFFFD"},
        {"lead interrupted by a lead", "\xE2\xC3\xA9", u"\xFFFD\u00E9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8ToUtf16(row.utf8), row.utf16);
    }
}

TEST(Utf16Test, EncodesUtf16AndReplacesLoneSurrogates)
{
    struct Row {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    // The literal before A is split because A is a hex digit and would extend the escape.
    const Row rows[] = {
        {"empty", u"", ""},
        {"e acute", u"\u00E9", "\xC3\xA9"},
        {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high", u"\xD800", "\xEF\xBF\xBD"},
        {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
        {"high then letter", u"\xD800" u"A", "\xEF\xBF\xBD" "A"},
        {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"U+FFFF", u"\xFFFF", "\xEF\xBF\xBF"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf16ToUtf8(row.utf16), row.utf8);
    }
}

TEST(Utf16Test, ValidTextRoundTrips)
{
    // The explicit length 4 keeps the bytes after the NUL.
    const std::string samples[] = {"\xC3\xA9", "\xF0\x9F\x98\x80", "mixed \xE2\x82\xAC \xF0\x9F\x98\x80 end",
                                   std::string("\x7F\0\xDF\xBF", 4)};
    for (const std::string& text : samples) {
        SCOPED_TRACE(text);
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
    }
}
