/*
 * Checks the answer of the comparison, not its timing: a prefix or a longer string is unequal to
 * the expected one.
 */
#include "core/platform/crypto/ConstantTime.h"

#include <gtest/gtest.h>

#include <string>

TEST(ConstantTimeTest, EqualOnlyForTheSameBytes)
{
    struct Row {
        std::string presented;
        std::string expected;
        bool equal;
    };
    // The three-byte rows hold a NUL in the middle; the unequal pair differs only after it, which
    // a C-string comparison would miss.
    const Row rows[] = {
        {"token", "token", true},      {"tokeN", "token", false},   {"toke", "token", false},
        {"tokens", "token", false},    {"", "token", false},        {"", "", true},
        {"x", "", false},              {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ry::plat::constantTimeEqual(row.presented, row.expected), row.equal)
            << '"' << row.presented << "\" vs \"" << row.expected << '"';
}
