/*
 * Pins down the filter rules: the whole name must match, a star takes any run of characters or
 * none, and a question mark takes exactly one.
 */
#include "core/platform/fs/NameFilter.h"

#include <gtest/gtest.h>
#include <string>

using ry::plat::matchesNameFilter;

TEST(NameFilterTest, GlobRows)
{
    struct Row {
        const char* name;
        const char* filter;
        bool expected;
    };
    const Row rows[] = {
        {"app.log", "*.LOG", true},
        {"Old.Log", "*.LOG", true},
        {"app.log.1", "*.LOG", false},
        {"report.txt", "*.txt", true},
        {"reportXtxt", "*.txt", false},
        {"abc", "a.c", false},
        {"a.c", "a.c", true},
        {"abc", "?bc", true},
        {"bc", "?bc", false},
        {"ABC", "abc", true},
        {"[", "[", true},
        {"abc", "[", false},
        {"a(b", "a(b", true},
        {"abcabd", "*abd", true},
        {"abcabc", "a*c*c", true},
        {"abcab", "a*c*c", false},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"", "?", false},
        {"\xC3\xA9.txt", "?.txt", true},
        {"\xC3\xA9", "??", false},
        {"\xC3\xA9" "a", "??", true},
        {"\xC3\xA9" "a", "*?a", true},
        {"\xC3\x89", "\xC3\xA9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " ~ " + row.filter);
        EXPECT_EQ(matchesNameFilter(row.name, row.filter), row.expected);
    }
}

TEST(NameFilterTest, ManyStarsOnALongNameFinish)
{
    // Trying every split of the name among the stars would practically never end; the absent b
    // forces a full search.
    const std::string name(4000, 'a');
    EXPECT_FALSE(matchesNameFilter(name, "*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(matchesNameFilter(name + "b", "*a*a*a*a*a*a*a*a*b"));
}
