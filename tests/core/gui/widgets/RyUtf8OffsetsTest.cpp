// The byte-offset routines: the boundary table on "aé" and broken UTF-8
// (every answer a boundary within the text), the split with code points,
// one UTF-16 unit to UTF-8, and the word-character table under any locale.
#include "core/gui/text/RyUtf8Offsets.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <string_view>

namespace {

using namespace ry::gui;

// The three answers are the start of the character holding the offset, the end of that character,
// and the nearest boundary before the offset. In "aé" the é fills bytes 1 and 2, so offset 2 gives
// 1, 3 and 1.
TEST(RyUtf8OffsetsTest, BoundaryTable)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t offset;
        std::size_t start, next, prev;
    };
    const std::string ae = "a\xC3\xA9";
    // An offset past the end is treated as the end, hence 9 answers like 3. A run of continuation
    // bytes without a lead byte counts as one character, and a cut-off sequence ends with the
    // text.
    const Case cases[] = {
        {"aé at 0", ae, 0, 0, 1, 0},
        {"aé at 1", ae, 1, 1, 3, 0},
        {"aé inside é", ae, 2, 1, 3, 1},
        {"aé at the end", ae, 3, 3, 3, 1},
        {"aé past the end", ae, 9, 3, 3, 1},
        {"a truncated lead byte at the end", "ab\xE2\x82", 3, 2, 4, 2},
        {"a truncated lead byte, from the end", "ab\xE2\x82", 4, 4, 4, 2},
        {"lone continuation bytes", "\x80\x80x", 1, 0, 2, 0},
        {"lone continuation bytes before x", "\x80\x80x", 2, 2, 3, 0},
        {"empty", "", 0, 0, 0, 0},
        {"empty past the end", "", 5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view t(c.text);
        EXPECT_EQ(utf8CharStart(t, c.offset), c.start);
        EXPECT_EQ(utf8NextCharBoundary(t, c.offset), c.next);
        EXPECT_EQ(utf8PrevCharBoundary(t, c.offset), c.prev);
        for (const std::size_t r : {utf8CharStart(t, c.offset), utf8NextCharBoundary(t, c.offset),
                                    utf8PrevCharBoundary(t, c.offset)}) {
            // Checked apart from the table, so that a wrong number in a new row cannot let an
            // answer past the end through.
            EXPECT_LE(r, t.size());
        }
    }
}

TEST(RyUtf8OffsetsTest, SplitAndCodePoints)
{
    // One character of each length from one to four bytes, then a lead byte with nothing after it:
    // 1 + 2 + 3 + 4 + 1 = 11 bytes.
    const std::vector<Utf8Character> chars = splitUtf8Characters("a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\xC3");
    ASSERT_EQ(chars.size(), 5u);
    EXPECT_EQ(chars[0].codePoint, 0x61u);
    EXPECT_EQ(chars[1].codePoint, 0xE9u);
    EXPECT_EQ(chars[1].start, 1u);
    EXPECT_EQ(chars[1].end, 3u);
    EXPECT_EQ(chars[2].codePoint, 0x2014u);
    EXPECT_EQ(chars[3].codePoint, 0x1F600u);
    EXPECT_EQ(chars[4].codePoint, 0xC3u) << "a lead byte alone stands for itself";
    EXPECT_EQ(chars[4].end, 11u);
    EXPECT_TRUE(splitUtf8Characters("").empty());

    EXPECT_EQ(charToUtf8(u'A').toStdString(), "A");
    EXPECT_EQ(charToUtf8(u'\u00E9').toStdString(), "\xC3\xA9");
    EXPECT_EQ(charToUtf8(u'\u2014').toStdString(), "\xE2\x80\x94");
    // 0xD83D is half of a surrogate pair and has no UTF-8 form of its own; it comes out as U+FFFD,
    // the replacement character.
    EXPECT_EQ(charToUtf8(static_cast<char16_t>(0xD83D)).toStdString(), "\xEF\xBF\xBD");
}

TEST(RyUtf8OffsetsTest, WordCharactersIgnoreTheLocale)
{
    struct Case {
        std::uint32_t cp;
        bool word;
    };
    // Beyond ASCII, the spaces and punctuation listed here are not word characters, and the other
    // code points are, even 0x80 and 0xFFFF, which are no letters.
    const Case cases[] = {
        {'a', true},     {'Z', true},     {'7', true},      {'_', true},     {' ', false},    {',', false},
        {'-', false},    {0xE9, true},    {0x3B1, true},    {0x2014, false}, {0x00A0, false}, {0x3000, false},
        {0x201C, false}, {0x4E2D, true},  {0x1F600, true},  {0xFF0C, false}, {0xFFFF, true},  {0x80, true},
    };
    const char* locales[] = {"C", "C.UTF-8"};
    // The locale belongs to the whole process, hence the return to "C" after the loop. One that
    // the system lacks leaves the current locale in force, and the rows simply run again.
    for (const char* locale : locales) {
        SCOPED_TRACE(locale);
        (void)std::setlocale(LC_ALL, locale);
        for (const Case& c : cases) {
            EXPECT_EQ(isWordCharacter(c.cp), c.word) << std::hex << c.cp;
        }
    }
    (void)std::setlocale(LC_ALL, "C");
}

}  // namespace
