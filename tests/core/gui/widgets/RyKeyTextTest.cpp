// The key and click text routines: the US-layout table with Shift and Caps
// Lock, and the click offset without a window.
#include "core/gui/painting/RyFont.h"
#include "core/gui/text/RyKeyText.h"

#include <gtest/gtest.h>

namespace {

TEST(RyKeyTextTest, UsLayoutTable)
{
    struct Case {
        int key;
        bool shift, caps;
        // A 0 also means that the routine must return false.
        char expected;  // 0: no character
    };
    // Shift and Caps Lock cancel each other on a letter: 65 gives 'A' with either and 'a' with
    // both.
    const Case cases[] = {
        {32, false, false, ' '}, {32, true, false, ' '}, {48, false, false, '0'}, {50, true, false, '@'},
        {57, true, false, '('},  {65, false, false, 'a'}, {65, true, false, 'A'}, {65, false, true, 'A'},
        {65, true, true, 'a'},   {90, false, false, 'z'}, {186, false, false, ';'}, {186, true, false, ':'},
        {187, true, false, '+'}, {189, true, false, '_'}, {192, true, false, '~'}, {220, false, false, '\\'},
        {220, true, false, '|'}, {222, false, false, '\''}, {222, true, false, '"'}, {13, false, false, 0},
        {112, false, false, 0},  {193, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Reset for each row, so a character left from the row before cannot pass for this one.
        char out = 0;
        EXPECT_EQ(ry::gui::virtualKeyToChar(c.key, c.shift, c.caps, out), c.expected != 0);
        // After a false return the content of out is left unchecked.
        if (c.expected != 0) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(RyKeyTextTest, ClickOffsetWithoutAWindow)
{
    const RyFont font;
    const RyString text("abcd");  // 100 px: 25 a byte
    struct Case {
        int x;
        std::uint64_t offset;
    };
    // The offset is x / 25 rounded down, so 24 is still byte 0 and 99 is byte 3. It is held
    // between 0 and the length: -5 gives 0 and 500 gives 4.
    const Case cases[] = {{-5, 0}, {0, 0}, {24, 0}, {25, 1}, {60, 2}, {99, 3}, {100, 4}, {500, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(ry::gui::textIndexAtX(nullptr, text, font, c.x, 100), c.offset);
    }
    EXPECT_EQ(ry::gui::textIndexAtX(nullptr, RyString(), font, 10, 100), 0u);
    // 1 px over 3 bytes would divide to 0, so a byte counts as 1 px and x 2 is byte 2.
    EXPECT_EQ(ry::gui::textIndexAtX(nullptr, RyString("abc"), font, 2, 1), 2u) << "at least 1 px a byte";
}

}  // namespace
