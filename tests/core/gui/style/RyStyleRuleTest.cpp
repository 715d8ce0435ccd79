/*
 * Checks a single style rule: how it stores declarations, copies and merges them, matches an
 * object and ranks against other rules. Shorthands are split when they are stored, so the tests
 * compare the stored properties directly. Matching takes a list of class names, while specificity
 * takes the longer list with the "Q" forms added, and the tests build each list accordingly.
 */
#include "core/gui/style/RyStyleRule.h"

#include "core/gui/style/RyStyleSheet.h"

#include <gtest/gtest.h>

namespace {

RyStyleRule ruleFor(const char* className, const char* objectName = "", int states = 0)
{
    RyStyleRule rule;
    rule.className = className;
    rule.objectName = objectName;
    rule.states = states;
    return rule;
}

} // namespace

TEST(RyStyleRuleTest, ShorthandsExpandWhenStored)
{
    RyStyleRule rule;
    rule.setProperty("background", "red");
    rule.setProperty("border", "1px solid rgb(1, 2, 3)");
    rule.setProperty("border-top", "4px");
    rule.setProperty("padding", "1px 2px");
    // The border-top shorthand names only a width, so its colour and style come from the border
    // stored before it; the order of these calls matters. Padding stays in its short form, and the
    // spaces inside rgb() do not split the colour.
    EXPECT_EQ(rule.properties(), (RyStyleProperties{
                                   {"background-color", "red"},
                                   {"border-color", "rgb(1, 2, 3)"},
                                   {"border-style", "solid"},
                                   {"border-top-color", "rgb(1, 2, 3)"},
                                   {"border-top-style", "solid"},
                                   {"border-top-width", "4px"},
                                   {"border-width", "1px"},
                                   {"padding", "1px 2px"},
                               }));
    // A later declaration replaces an earlier one of the same name.
    rule.setProperty("padding", "3px");
    EXPECT_EQ(*rule.property("padding"), "3px");
    // A property that was not stored gives a null pointer, so callers must test the result before
    // they dereference it.
    EXPECT_EQ(rule.property("margin"), nullptr);
}

TEST(RyStyleRuleTest, CopiesAndMergesAreIndependent)
{
    RyStyleRule a = ruleFor("RyLabel");
    a.setProperty("color", "red");
    RyStyleRule b = a;
    b.setProperty("color", "blue");
    b.setProperty("margin", "1px");
    EXPECT_EQ(*a.property("color"), "red");
    // On a clash the merged rule's value wins, and names that only it has are added.
    a.mergeProperties(b);
    EXPECT_EQ(a.properties(), (RyStyleProperties{{"color", "blue"}, {"margin", "1px"}}));
}

TEST(RyStyleRuleTest, MatchesComparesNamesExactly)
{
    const RyList<RyString> names{"RyPushButton", "RyWidget", "RyObject"};
    struct Row {
        const char* name;
        RyStyleRule rule;
        const char* objectName;
        bool expected;
    };
    // An empty class or "*" matches any class. Names are case sensitive, and a "Q" form matches
    // only if the caller's list contains it.
    const Row rows[] = {
        {"own class", ruleFor("RyPushButton"), "", true},
        {"base class", ruleFor("RyWidget"), "", true},
        {"any class", ruleFor("*"), "", true},
        {"no class", ruleFor(""), "", true},
        {"other class", ruleFor("RyLabel"), "", false},
        {"case differs", ruleFor("rypushbutton"), "", false},
        {"object name equal", ruleFor("", "ok"), "ok", true},
        {"object name differs", ruleFor("", "ok"), "OK", false},
        {"alias form is not in the plain list", ruleFor("QPushButton"), "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.rule.matches(names, row.objectName), row.expected);
    }
}

TEST(RyStyleRuleTest, SpecificityRanksObjectClassPositionAndStates)
{
    // A scroll bar: three classes and their "Q" forms, n = 6.
    const RyList<RyString> aliases = styleSelectorAliases({"RyScrollBar", "RyWidget", "RyObject"});
    // The expected scores depend on this length, so a different one stops the test here.
    ASSERT_EQ(aliases.size(), 6u);
    struct Row {
        const char* name;
        RyStyleRule rule;
        int expected;
    };
    // An object name adds 10000, a named class 100 plus its position value, and each state bit 10.
    // The positions count down from 6 in steps of two, as both forms of a class score alike. Hover
    // on the named scroll bar is 10000 + 100 + 6 + 10 = 10116; RyObject with mask 3 is 100 + 2 +
    // 20 = 122. A class outside the list gets the 100 alone.
    const Row rows[] = {
        {"own class", ruleFor("RyScrollBar"), 106},
        {"own class in Q form", ruleFor("QScrollBar"), 106},
        {"base class", ruleFor("RyWidget"), 104},
        {"base class in Q form", ruleFor("QWidget"), 104},
        {"any class", ruleFor("*"), 0},
        {"no class", ruleFor(""), 0},
        {"object, class and hover", ruleFor("RyScrollBar", "bar", 1), 10116},
        {"unknown class", ruleFor("RyLabel"), 100},
        {"two states", ruleFor("RyObject", "", 3), 122},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.rule.specificity(aliases), row.expected);
    }
}
