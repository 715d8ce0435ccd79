/*
 * Checks how a character value is built from different integer types and how it is classed as
 * space or surrogate. The first test covers construction, the null state and ordering. The second
 * runs a table of code units through both class checks, so that each row also shows that the two
 * answers do not mix.
 */
#include "core/types/RyChar.h"

#include <gtest/gtest.h>

namespace {

TEST(RyCharTest, EightBitCharactersAreNeverSignExtended)
{
    // Where char is signed, 0xE9 holds -23, and plain widening to 16 bits would give 0xFFE9
    // instead of 0x00E9.
    EXPECT_EQ(RyChar(static_cast<char>(0xE9)).unicode(), 0x00E9);
    EXPECT_EQ(RyChar(static_cast<signed char>(-1)).unicode(), 0x00FF);
    EXPECT_EQ(RyChar(static_cast<unsigned char>(0x80)).unicode(), 0x0080);
    EXPECT_EQ(RyChar(u'\u3000').unicode(), 0x3000);
    // A value above 0xFFFF keeps its low 16 bits: 0x1F600 becomes 0xF600, not a surrogate pair.
    EXPECT_EQ(RyChar(0x1F600).unicode(), 0xF600);
    EXPECT_TRUE(RyChar().isNull());
    EXPECT_LT(RyChar('a'), RyChar(0x00E9));
}

TEST(RyCharTest, SpaceAndSurrogateClasses)
{
    struct Case {
        const char* name;
        int unit;
        bool space;
        bool surrogate;
    };
    // Range ends are paired with their outer neighbours, such as 0xD7FF and 0xE000 around the
    // surrogates, to catch off-by-one bounds.
    const Case cases[] = {
        {"blank", 0x20, true, false},
        {"tab", 0x09, true, false},
        {"vertical tab", 0x0B, true, false},
        {"form feed", 0x0C, true, false},
        {"carriage return", 0x0D, true, false},
        {"letter", 'a', false, false},
        {"NUL", 0x00, false, false},
        {"next line is not space", 0x0085, false, false},
        {"no-break space is not space", 0x00A0, false, false},
        {"ogham space mark", 0x1680, true, false},
        {"en quad", 0x2000, true, false},
        {"figure space", 0x2007, true, false},
        {"hair space", 0x200A, true, false},
        {"zero width space is not space", 0x200B, false, false},
        {"zero width joiner is not space", 0x200D, false, false},
        {"line separator", 0x2028, true, false},
        {"paragraph separator", 0x2029, true, false},
        {"narrow no-break space", 0x202F, true, false},
        {"medium mathematical space", 0x205F, true, false},
        {"ideographic space", 0x3000, true, false},
        {"byte order mark", 0xFEFF, false, false},
        {"first high surrogate", 0xD800, false, true},
        {"last low surrogate", 0xDFFF, false, true},
        {"below surrogates", 0xD7FF, false, false},
        {"above surrogates", 0xE000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyChar(c.unit).isSpace(), c.space);
        EXPECT_EQ(RyChar(c.unit).isSurrogate(), c.surrogate);
    }
}

}  // namespace
