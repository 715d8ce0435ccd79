/*
 * Checks how a style sheet's parse reports bad text, both through the report it returns and
 * through warnings in the log category ry.gui.style. The tests capture the log, parse literal
 * texts and compare the captured lines with the rules that survived. Broken text must give a
 * single line with the first problem, its offset and the total, while tolerated oddities give
 * none. Text that would multiply into too many stored entries must be cut off.
 */
#include "core/gui/style/RyStyleSheet.h"

#include "tests/core/gui/style/BuiltInStyleTexts.h"
#include "tests/core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <string>

TEST(RyStyleSheetParseErrorTest, EachProblemGivesOneLineWithItsOffset)
{
    struct Row {
        const char* name;
        const char* text;
        const char* line; // the message after the category
        // Rules that must survive next to the problem: in the three-problem row A keeps x: 2,
        // while B is left with no property and so adds no rule.
        std::size_t rules;
    };
    const Row rows[] = {
        {"unterminated comment", "A { x: 1 } /* B { x: 2 }", "Style sheet: unterminated comment at offset 11 (1 problems)",
         1},
        {"brace without its end", "A { x: 1 } B { x: 2", "Style sheet: '{' without '}' at offset 13 (1 problems)", 1},
        {"brace as last character", "A {", "Style sheet: '{' without '}' at offset 2 (1 problems)", 0},
        {"declaration without colon", "A { x: 1;  junk ; y: 2 }",
         "Style sheet: declaration without ':' at offset 11 (1 problems)", 1},
        {"empty name", "A { : 1 }", "Style sheet: declaration without a name at offset 4 (1 problems)", 0},
        {"empty value", "A {x:   ;y:1}", "Style sheet: declaration without a value at offset 3 (1 problems)", 1},
        // The offset counts in the text after comment removal.
        {"offset after a comment", "/* c */A { junk }", "Style sheet: declaration without ':' at offset 4 (1 problems)",
         0},
        {"three problems, the first named", "A { : 1; x: 2; junk } B { y: }",
         "Style sheet: declaration without a name at offset 4 (3 problems)", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturedLogLines log("ry.gui.style");
        RyStyleSheet sheet;
        const RyStyleParseReport report = sheet.parse(row.text);
        // A fatal check, because front() below needs at least one captured line.
        ASSERT_EQ(log.count(), 1u);
        const std::string line = log.lines().front();
        EXPECT_NE(line.find("[WARNING] [ry.gui.style] "), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(row.line) + "\n"), std::string::npos) << line;
        EXPECT_EQ(sheet.rules().size(), row.rules);
        EXPECT_GT(report.count, 0u);
    }
}

TEST(RyStyleSheetParseErrorTest, CleanTextsWriteNothing)
{
    // One capture spans both loops, so a warning from a single text is enough to fail the count at
    // the end.
    CapturedLogLines log("ry.gui.style");
    for (const BuiltInStyleText& builtIn : kBuiltInStyleTexts) {
        SCOPED_TRACE(std::string(builtIn.owner));
        RyStyleSheet sheet;
        EXPECT_EQ(sheet.parse(builtIn.text, RyStyleOrigin::BuiltIn).count, 0u);
        EXPECT_FALSE(sheet.rules().empty());
    }
    // Skipped empty selectors, unknown names, stray text and trailing
    // semicolons are not problems.
    const char* quiet[] = {
        "", "no blocks at all", ":hover { x: 1 } , { y: 2 }", "A { made-up: 1;; ; }", "A { x: 1 } trailing words",
        "A { x: 1 } }", "A { } B {x:1}", "// line\nA { x: 1 } /* done */",
    };
    for (const char* text : quiet) {
        SCOPED_TRACE(text);
        RyStyleSheet sheet;
        EXPECT_EQ(sheet.parse(text).count, 0u);
    }
    EXPECT_EQ(log.count(), 0u);
}

TEST(RyStyleSheetParseErrorTest, WorkPerParseIsBounded)
{
    // A long selector list over a long body of affixed names would store
    // selectors x declarations x declarations entries without the budget.
    std::string text = "First { color: red }\n";
    // Offset of the long block's brace: the first line has 21 characters, the 2000 names take 4
    // plus a 2-character separator each except for the first, and one blank precedes the brace, so
    // 21 + 12000 - 2 + 1 = 12020.
    const std::size_t open = text.size() + 2000 * 6 - 2 + 1;
    for (int i = 0; i < 2000; ++i)
        text += (i ? ", " : "") + std::string("A") + std::to_string(1000 + i).substr(1);
    text += " {";
    ASSERT_EQ(text.size() - 1, open);
    // Each -hover suffix asks for a state rule of its own under each of the listed selectors,
    // which is what makes the entry count grow.
    for (int i = 0; i < 2000; ++i)
        text += " p" + std::to_string(i) + "-hover: 1;";
    text += " }\nLast { color: blue }";

    CapturedLogLines log("ry.gui.style");
    RyStyleSheet sheet;
    const RyStyleParseReport report = sheet.parse(text);
    EXPECT_EQ(report.problem, "sheet too large");
    EXPECT_EQ(report.offset, open);
    EXPECT_TRUE(log.onlyLineContains("Style sheet: sheet too large at offset " + std::to_string(open) + " (1 problems)"));
    std::size_t entries = 0;
    for (const RyStyleRule& rule : sheet.rules())
        entries += rule.properties().size();
    EXPECT_LE(entries, RyStyleSheet::kParseBudget);
    // The block before the oversized one is kept, but Last is not: parsing does not skip ahead to
    // later blocks.
    EXPECT_EQ(sheet.valueFor("First", "color"), "red");
    EXPECT_EQ(sheet.valueFor("Last", "color"), "");

    // A large sheet within the budget parses whole and quietly.
    std::string big;
    // Each block yields two rules, its plain hover rule and one for the -focus suffix, hence 4000
    // from 2000 blocks.
    for (int i = 0; i < 2000; ++i)
        big += "C" + std::to_string(i) + ":hover { a: 1; b: 2; c-focus: 3; d: 4 }\n";
    log.clear();
    EXPECT_EQ(sheet.parse(big).count, 0u);
    EXPECT_EQ(sheet.rules().size(), 4000u);
    EXPECT_EQ(log.count(), 0u);
}
