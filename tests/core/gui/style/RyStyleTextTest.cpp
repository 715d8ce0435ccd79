/*
 * Checks the text helpers for style sheets: removing comments, splitting selector lists and
 * values, trimming, reading a selector and reading a length. The cases are literals, so the rules
 * about quotes, brackets and blanks can be seen from input and output. The splitters share one
 * idea, that a separator counts only outside quotes and brackets, but the helpers differ in which
 * characters they take as blanks.
 */
#include "core/gui/style/RyStyleText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> textPieces(const RyList<RyString>& list)
{
    std::vector<std::string> out;
    for (const RyString& s : list)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

TEST(RyStyleTextTest, SelectorsGiveClassObjectAndStates)
{
    struct Row {
        const char* name;
        const char* input;
        const char* selectorText;
        const char* className;
        const char* objectName;
        int mask;
    };
    // State words are read from the right end and in either letter case. An unknown last word ends
    // the reading at once, so RyLabel:hover:unknown keeps its full text and mask 0. The selector
    // text keeps inner blanks as written, while class and object name are trimmed: RyScrollBar #
    // bar gives RyScrollBar and bar. The five states add up to 1 + 2 + 4 + 8 + 16 = 31.
    const Row rows[] = {
        {"two states", "RyPushButton:hover:pressed", "RyPushButton", "RyPushButton", "", 3},
        {"blanks and capitals", "RyPushButton : HOVER ", "RyPushButton", "RyPushButton", "", 1},
        {"unknown word stays", "RyLabel:unknown", "RyLabel:unknown", "RyLabel:unknown", "", 0},
        {"unknown word stops the reading", "RyLabel:hover:unknown", "RyLabel:hover:unknown",
         "RyLabel:hover:unknown", "", 0},
        {"object only", "#name", "#name", "", "name", 0},
        {"class and object", " RyScrollBar # bar :focus", "RyScrollBar # bar", "RyScrollBar", "bar", 8},
        {"every state", "*:checked:disabled:focus:pressed:hover", "*", "*", "", 31},
        {"state alone", ":hover", "", "", "", 1},
        {"empty", "  ", "", "", "", 0},
        {"case of names kept", "ryLabel#MyName", "ryLabel#MyName", "ryLabel", "MyName", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyStyleSelector s = parseStyleSelector(row.input);
        EXPECT_EQ(s.selectorText, row.selectorText);
        EXPECT_EQ(s.className, row.className);
        EXPECT_EQ(s.objectName, row.objectName);
        EXPECT_EQ(s.stateMask, row.mask);
    }
}

TEST(RyStyleTextTest, CommentsAreRemovedOutsideQuotes)
{
    struct Row {
        const char* name;
        const char* input;
        const char* output;
        bool unterminated;
    };
    const Row rows[] = {
        {"block comment", "a /* b { c: d } */ e", "a  e", false},
        {"line comment keeps the line feed", "a // b\nc", "a \nc", false},
        {"marker inside double quotes", "x: \"/* no */\"", "x: \"/* no */\"", false},
        {"marker inside single quotes", "x: '// no'", "x: '// no'", false},
        {"double quote inside single quotes", "'\"' /* c */", "'\"' ", false},
        {"unterminated comment swallows the rest", "a { b: c } /* d { e: f }", "a { b: c } ", true},
        {"lone slash", "a / b", "a / b", false},
        {"slash at the end", "a /", "a /", false},
        {"star slash outside a comment", "*/", "*/", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at 0 so that a text without an open comment passes only if the call stores npos.
        std::size_t at = 0;
        EXPECT_EQ(stripStyleComments(row.input, &at), row.output);
        EXPECT_EQ(at != std::string_view::npos, row.unterminated);
        if (row.unterminated) {
            // The offset belongs to the stripped text: the output before the open comment has 11
            // characters, so the comment starts at 11.
            EXPECT_EQ(at, std::string_view(row.output).size());
        }
    }
}

TEST(RyStyleTextTest, SelectorListsSplitOutsideBracketsAndQuotes)
{
    EXPECT_EQ(textPieces(splitStyleSelectors(" A , B,,C ")), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(textPieces(splitStyleSelectors("f(a,b), 'x,y', \"p,q\"")),
              (std::vector<std::string>{"f(a,b)", "'x,y'", "\"p,q\""}));
    // A stray ")" never takes the depth below zero, so the next comma splits.
    EXPECT_EQ(textPieces(splitStyleSelectors("a),b")), (std::vector<std::string>{"a)", "b"}));
    EXPECT_TRUE(splitStyleSelectors(" , ,").empty());
}

TEST(RyStyleTextTest, ValuesSplitAtWhiteSpaceOutsideBracketsAndQuotes)
{
    struct Row {
        const char* name;
        const char* input;
        std::vector<std::string> tokens;
    };
    // Vertical tab and form feed split too, although trimStyleText leaves them alone. An open
    // bracket or quote hides the blanks after it, so the rest stays one token.
    const Row rows[] = {
        {"border value", "1px solid rgb(1, 2, 3)", {"1px", "solid", "rgb(1, 2, 3)"}},
        {"quoted family with a blank", "'Segoe UI' 12px", {"'Segoe UI'", "12px"}},
        {"every white-space byte", "a\tb\nc\vd\fe\rf  g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"empty", "", {}},
        {"only white space", " \t\n ", {}},
        {"unterminated bracket keeps the rest", "a rgb(1, 2", {"a", "rgb(1, 2"}},
        {"unterminated quote keeps the rest", "a 'b c", {"a", "'b c"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(textPieces(splitStyleValue(row.input)), row.tokens);
    }
    EXPECT_EQ(textPieces(splitStyleTokens("a b")), (std::vector<std::string>{"a", "b"}));
}

TEST(RyStyleTextTest, TrimUsesTheFourBlanksOnly)
{
    // Only the ends are trimmed; the blank between x and y stays.
    EXPECT_EQ(trimStyleText(" \t\r\nx y\n "), "x y");
    EXPECT_EQ(trimStyleText("\vx\f"), "\vx\f");
    EXPECT_EQ(trimStyleText(""), "");
}

TEST(RyStyleTextTest, LengthsReadTheLeadingInteger)
{
    struct Row {
        const char* name;
        const char* input;
        int expected;
    };
    // Reading stops at the first character that cannot continue the number, so 0x10 gives 0 and
    // 1.5em gives 1. Numbers out of range give the fallback instead of being clamped: 2147483647
    // is read, -2147483649 is not. A leading vertical tab is skipped although trimming keeps it.
    const Row rows[] = {
        {"blanks around", " 12 ", 12},
        {"plus sign", "+3px", 3},
        {"minus sign", "-3px", -3},
        {"hexadecimal cut at x", "0x10", 0},
        {"percent", "50%", 50},
        {"fraction", "1.5em", 1},
        {"beyond int range", "99999999999", -7},
        {"int maximum", "2147483647px", 2147483647},
        {"int minimum", "-2147483648", -2147483647 - 1},
        {"one past the minimum", "-2147483649", -7},
        {"long digit run", "123456789012345678901234567890", -7},
        {"keyword", "auto", -7},
        {"unit alone", "px", -7},
        {"empty", "", -7},
        {"sign alone", "-", -7},
        {"two signs", "+-3", -7},
        {"vertical tab before the number", "\v7", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // -7 is the fallback, a value that no row holds as a number, so it marks a failed read.
        EXPECT_EQ(parseStyleLength(row.input, -7), row.expected);
    }
}
