/*
 * Runs patterns against texts and checks three things together: whether the pattern compiled,
 * whether it occurs in the text, and whether a copy answers the same. A second test takes the
 * input to extremes, where a search has to end and an overlong pattern has to be refused.
 */
#include "core/gui/itemviews/RyRegularExpression.h"

#include "core/platform/text/RegexPattern.h"

#include "../../../support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RyRegularExpressionTest, SearchesAnywhereAndReportsCompileFailures)
{
    struct Case {
        const char* name;
        RyString pattern;
        RyString text;
        bool valid;
        bool found;
    };
    const Case cases[] = {
        {"anchored prefix", "^b", "beta", true, true},
        {"anchored prefix misses inside", "^b", "abba", true, false},
        {"search not whole match", "et", "beta", true, true},
        {"case sensitive", "ET", "beta", true, false},
        {"empty pattern finds everything", "", "anything", true, true},
        {"lone parenthesis does not compile", "(", "(", false, false},
        {"escaped literal", "^a\\.b", "a.bc", true, true},
        {"escaped literal is literal", "^a\\.b", "axb", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RyRegularExpression expression(c.pattern);
        EXPECT_EQ(expression.pattern(), c.pattern);
        // A pattern that fails to compile is reported through isValid, keeps its text, and matches
        // nothing, not even the same character in the text.
        EXPECT_EQ(expression.isValid(), c.valid);
        EXPECT_EQ(expression.match(c.text), c.found);
        const RyRegularExpression copy = expression;
        EXPECT_EQ(copy.isValid(), c.valid);
        EXPECT_EQ(copy.match(c.text), c.found);
    }
    EXPECT_TRUE(RyRegularExpression().isValid());
    EXPECT_TRUE(RyRegularExpression().pattern().isEmpty());
}

TEST(RyRegularExpressionTest, LongTextAndOverlongPatternStayBounded)
{
    ry::test::runInLoop([] {
        const RyRegularExpression expression("^(a|b)*c");
        ASSERT_TRUE(expression.isValid());
        // With no c in 200 KiB of text, the repeated group can match at every length and must give
        // each one up, which is costly for a backtracking search.
        std::string text(200 * 1024, 'a');
        // A limit reached is no occurrence; what matters is that it returns.
        EXPECT_FALSE(expression.match(RyString(text)));
        // Now an occurrence exists, but a limit may end the search before it is found, so the
        // result is left open.
        text.back() = 'c';
        (void)expression.match(RyString(text));
    });
    // One byte over the limit is enough for the pattern to be invalid, although its syntax is
    // plain.
    const RyRegularExpression tooLong(RyString(std::string(ry::plat::RegexPattern::kMaxPatternBytes + 1, 'a')));
    EXPECT_FALSE(tooLong.isValid());
    EXPECT_FALSE(tooLong.match("aaa"));
}

}  // namespace
