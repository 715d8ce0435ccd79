/*
 * Checks convertTextTo for int and bool through tables of texts, covering the return value and
 * what lands in the output.
 */
#include "core/types/RyTextConvert.h"

#include <gtest/gtest.h>

namespace {

TEST(RyTextConvertTest, ToInt)
{
    struct Case {
        const char* text;
        bool ok;
        int expected;
    };
    const Case cases[] = {
        {"42", true, 42},
        {" 0x10 ", true, 16},
        {"-7", true, -7},
        {"abc", false, 99},
        {"", false, 99},
        {"2147483648", false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Failing rows expect 99 back, so a failed conversion must leave the output as it was.
        int out = 99;
        EXPECT_EQ(convertTextTo<int>(c.text, out), c.ok);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(RyTextConvertTest, ToBoolTakesOnlyExactTrue)
{
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {{"true", true}, {"True", false}, {" true", false}, {"1", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at the opposite value, so a call that returns true without writing fails here.
        bool out = !c.expected;
        EXPECT_TRUE(convertTextTo<bool>(c.text, out));
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
