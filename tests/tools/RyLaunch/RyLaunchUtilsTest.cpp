#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"

#include <gtest/gtest.h>

#include <string>

TEST(RyLaunchUtilsTest, HasLogTimestampPrefix)
{
    const std::string line = "[093015.000123] [DEBUG] started";
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"a logger line", line, true},
        {"the stamp alone", line.substr(0, 15), true},
        {"anything may follow", "[000000.000000]x", true},
        {"leading space", " " + line, false},
        {"no brackets", "093015.000123", false},
        {"five digits before the stop", "[93015.000123] x", false},
        {"seven digits before the stop", "[0930150.000123] x", false},
        {"letter among the digits", "[0930a5.000123] x", false},
        {"letter after the stop", "[093015.00012x] x", false},
        {"comma for the stop", "[093015,000123] x", false},
        {"no closing bracket", "[093015.000123 x", false},
        {"14 bytes", line.substr(0, 14), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hasLogTimestampPrefix(RyString(c.text)), c.expected);
    }
}

TEST(RyLaunchUtilsTest, JoinRelativePath)
{
    struct Case {
        const char* name;
        const char* base;
        const char* relative;
        const char* expected;
    };
    const Case cases[] = {
        {"backslashes on both sides", "C:\\apps\\", "\\bin\\tool.exe", "C:/apps/bin/tool.exe"},
        {"empty base keeps the text unchanged", "", "a\\b", "a\\b"},
        {"root base", "/", "x", "/x"},
        {"several slashes trimmed", "/srv/launch//", "//cfg/a.json", "/srv/launch/cfg/a.json"},
        {"empty relative", "/srv", "", "/srv/"},
        {"plain join", "/srv", "run", "/srv/run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinRelativePath(c.base, c.relative).toStdString(), c.expected);
        EXPECT_EQ(joinPath(c.base, c.relative).toStdString(), c.expected);
    }
}

TEST(RyLaunchUtilsTest, SanitizeFileToken)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"slash and space", "demo/agent 1", "demo_agent_1"},
        {"drive and backslash", "C:\\tmp", "C__tmp"},
        {"quotes", "it's \"x\"", "it_s__x_"},
        {"nothing to change", "node-01.alpha_B", "node-01.alpha_B"},
        {"non-ASCII kept", "n\xC3\xB6" "de", "n\xC3\xB6" "de"},
        {"control bytes and NUL kept", std::string("a\tb\0c", 5), std::string("a\tb\0c", 5)},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString result = sanitizeFileToken(RyString(c.text));
        EXPECT_EQ(result.toStdString(), c.expected);
        EXPECT_EQ(result.size(), c.text.size());
    }
}
