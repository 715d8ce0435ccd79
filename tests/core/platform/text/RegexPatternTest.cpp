/*
 * Runs tables of patterns through RegexPattern. compile answers null for a pattern it refuses;
 * otherwise search looks for a match anywhere in the subject and answers Found, NotFound or
 * Failed, the last when a limit stops it before an answer is known.
 */
#include "core/platform/text/RegexPattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::plat::PatternSearch;
using ry::plat::RegexPattern;

TEST(RegexPatternTest, ReadsPatternsAsEcmaScriptDoes)
{
    struct Case {
        const char* name;
        std::string pattern;
        std::string subject;
        PatternSearch expected;
    };
    // Subjects are plain bytes: \xc3 matches the first of the two bytes of a UTF-8 letter. The
    // subject with a NUL is built with an explicit length of 3, as the literal alone would end
    // after "a". In "foo", (o) takes the first o and \1 the second.
    const std::vector<Case> cases = {
        {"plain word", "launcher", "the launcher started", PatternSearch::Found},
        {"absent word", "launcher", "the agent started", PatternSearch::NotFound},
        {"case-sensitive", "Launcher", "launcher", PatternSearch::NotFound},
        {"\\u escape", "\\u0041B", "xAB", PatternSearch::Found},
        {"empty class matches nothing", "a[]", "a", PatternSearch::NotFound},
        {"negated empty class matches any byte", "a[^]b", "a\nb", PatternSearch::Found},
        {"$ only at the very end", "a$", "a\n", PatternSearch::NotFound},
        {"$ at the end", "a$", "xa", PatternSearch::Found},
        {"dot skips LF", "a.b", "a\nb", PatternSearch::NotFound},
        {"dot skips CR", "a.b", "a\rb", PatternSearch::NotFound},
        {"bytes, not UTF-8", "\\xc3", "\xc3\xa9", PatternSearch::Found},
        {"back-reference", "(o)\\1", "foo", PatternSearch::Found},
        {"NUL inside the subject", "b", std::string("a\0b", 3), PatternSearch::Found},
        {"empty subject", "^$", "", PatternSearch::Found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pattern = RegexPattern::compile(c.pattern);
        ASSERT_NE(pattern, nullptr);
        EXPECT_EQ(pattern->search(c.subject), c.expected);
    }
}

TEST(RegexPatternTest, RefusedPatterns)
{
    struct Case {
        const char* name;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"unbalanced parenthesis", "("},
        {"\\C", "a\\Cb"},
        {"over 64 KiB", std::string(RegexPattern::kMaxPatternBytes + 1, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegexPattern::compile(c.pattern), nullptr);
    }
    // A pattern of 4096 bytes compiles, so the refusal above comes from the size limit and not
    // from repetition as such.
    EXPECT_NE(RegexPattern::compile(std::string(4096, 'a')), nullptr);
}

TEST(RegexPatternTest, CatastrophicPatternReachesALimit)
{
    auto pattern = RegexPattern::compile("(a+)+$");
    ASSERT_NE(pattern, nullptr);
    // The nested repeats can divide 40 letters in 2^39 ways, and the final b makes each of them
    // fail at $. The limit ends the search, and the answer is Failed because NotFound was never
    // established.
    std::string subject(40, 'a');
    subject += 'b';
    EXPECT_EQ(pattern->search(subject), PatternSearch::Failed);
    // The block is reusable after a failed search.
    EXPECT_EQ(pattern->search("aaa"), PatternSearch::Found);
}

}  // namespace
