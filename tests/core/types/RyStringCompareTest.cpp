/*
 * Runs one table of string pairs through compare in both directions. Sensitivity 1 compares exact
 * bytes, and the other values used here fold ASCII case.
 */
#include "core/types/RyString.h"

#include <gtest/gtest.h>

namespace {

struct CompareCase {
    const char* name;
    RyString a;
    RyString b;
    int sensitivity;
    int expected;
};

TEST(RyStringCompareTest, OrdersBothWays)
{
    // Folding turns Z (0x5A) into z (0x7A), which moves it from before [ (0x5B) to after it. Bytes
    // above 0x7F sort after ASCII in the exact mode but before it in the folding mode.
    const CompareCase cases[] = {
        {"equal sensitive", "abc", "abc", 1, 0},
        {"both empty", "", "", 1, 0},
        {"empty before text", "", "a", 1, -1},
        {"prefix first sensitive", "ab", "abc", 1, -1},
        {"upper before lower sensitive", "A", "a", 1, -1},
        {"high byte after ascii sensitive", "\xC3\xA9", "a", 1, 1},
        {"case folded equal", "ABC", "abc", 0, 0},
        {"case folded order", "b", "A", 0, 1},
        {"prefix first insensitive", "AB", "abc", 0, -1},
        {"high byte before ascii insensitive", "\xC3\xA9", "a", 0, -1},
        {"punctuation between the cases sensitive", "Z", "[", 1, -1},
        {"folding moves a letter past punctuation", "Z", "[", 0, 1},
        {"other sensitivity values fold", "X", "x", 7, 0},
        {"embedded nul compares as a byte", RyString(std::string("a\0b", 3)), RyString(std::string("a\0c", 3)), 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.compare(c.b, c.sensitivity), c.expected);
        // Swapping the operands must flip the sign exactly, so results stay within -1, 0 and 1.
        EXPECT_EQ(c.b.compare(c.a, c.sensitivity), -c.expected);
    }
}

}  // namespace
