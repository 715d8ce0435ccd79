/*
 * Checks how UTF-16 units that arrive one at a time become UTF-8 text. A high surrogate is held
 * back until the next unit or event; feed and interrupt return whatever is settled by then, and a
 * half without a partner comes out as U+FFFD.
 */
#include "core/gui/text/RySurrogateJoiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One typed unit, or an unrelated event between units (0xFFFF here).
constexpr char16_t kOtherEvent = 0xFFFF;

TEST(RySurrogateJoinerTest, UnitSequences)
{
    struct Case {
        const char* name;
        std::vector<char16_t> units;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // With two highs in a row, the second takes the place of the first as the pending half, so one
    // U+FFFD comes out before the joined character.
    const Case cases[] = {
        {"a pair in two events is one 4-byte character", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"plain units pass through", {u'a', 0x20AC}, "a\xE2\x82\xAC"},
        {"lone high then a letter", {0xD83D, u'a'}, fffd + "a"},
        {"lone low", {0xDE00, u'b'}, fffd + "b"},
        {"two highs then a low", {0xD83D, 0xD83D, 0xDE00}, fffd + "\xF0\x9F\x98\x80"},
        {"another event between the halves", {0xD83D, kOtherEvent, 0xDE00}, fffd + fffd},
        {"a pending half at the end stays pending", {u'x', 0xD83D}, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RySurrogateJoiner joiner;
        std::string text;
        for (char16_t unit : c.units)
            text += unit == kOtherEvent ? joiner.interrupt() : joiner.feed(unit);
        EXPECT_EQ(text, c.text);
    }
}

TEST(RySurrogateJoinerTest, InterruptWithoutPendingHalfGivesNothing)
{
    RySurrogateJoiner joiner;
    EXPECT_EQ(joiner.interrupt(), "");
    // Empty here means held back, not dropped: the interrupt below still turns it into U+FFFD.
    EXPECT_EQ(joiner.feed(0xD83D), "");
    EXPECT_TRUE(joiner.hasPendingHalf());
    EXPECT_EQ(joiner.interrupt(), "\xEF\xBF\xBD");
    EXPECT_FALSE(joiner.hasPendingHalf());
}

}  // namespace
