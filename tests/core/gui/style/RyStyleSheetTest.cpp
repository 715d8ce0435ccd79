/*
 * Checks a style sheet from text to answer: parse turns blocks into ordered rules plus a table per
 * selector text, merge and buildEffectiveStyleSheet join sheets, and lookup or match picks the
 * winning value for a widget. There are two ways of asking: lookup weighs class chain, object name
 * and states, while valueFor reads the table by selector text and its alias. Order numbers tie the
 * parts together, since the later rule wins between equals and merging has to renumber.
 */
#include "core/gui/style/RyStyleSheet.h"

#include "core/gui/style/RyStyleResolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One rule as a line: "<selector>/<states>/<order>: name=value; ...".
std::string describeSheetRule(const RyStyleRule& rule)
{
    // states is a bit mask printed as a number: hover 1, pressed 2, disabled 4, focus 8, checked
    // 16. The expected strings depend on properties() giving names in ascending order, not in the
    // order of the text.
    std::string out = rule.selectorText.toStdString() + "/" + std::to_string(rule.states) + "/" +
                      std::to_string(rule.order) + ":";
    for (const auto& [name, value] : rule.properties())
        out += " " + name.toStdString() + "=" + value.toStdString() + ";";
    return out;
}

std::vector<std::string> describeSheetRules(const RyStyleSheet& sheet)
{
    std::vector<std::string> out;
    for (const RyStyleRule& rule : sheet.rules())
        out.push_back(describeSheetRule(rule));
    return out;
}

// The widget's own class comes first and its bases follow, which is the order lookup uses to rank
// a RyPushButton rule above a RyWidget rule.
const RyList<RyString> kButtonNames{"RyPushButton", "RyWidget", "RyObject"};

} // namespace

TEST(RyStyleSheetTest, BlocksBecomeRulesWithOrders)
{
    struct Row {
        const char* name;
        const char* text;
        std::vector<std::string> rules;
        int nextOrder;
    };
    // Orders go to selectors, not to blocks: A, B takes 0 and 1. An empty A { } still uses 0, so B
    // gets 1, but a block whose selectors are empty uses none. The first } ends a block even
    // inside quotes, so x: '}' leaves a lone quote as the value, and the rest, having no opening
    // brace, is dropped.
    const Row rows[] = {
        {"two selectors", "A, B { color: red }", {"A/0/0: color=red;", "B/0/1: color=red;"}, 2},
        {"empty block uses an order", "A { } B { color: red }", {"B/0/1: color=red;"}, 2},
        {"block of empty selectors", ":hover, { color: red } B { x: y }", {"B/0/0: x=y;"}, 1},
        {"name lower-cased, value case kept", "A { Color :  Red Blue  ; }", {"A/0/0: color=Red Blue;"}, 1},
        {"stray word joins the next selector", "A { x: 1 } stray B { x: 2 }", {"A/0/0: x=1;", "stray B/0/1: x=2;"},
         2},
        {"block inside a comment", "/* A { x: 1 } */ B { x: 2 }", {"B/0/0: x=2;"}, 1},
        {"comment marker inside quotes kept", "A { font-family: \"/*x*/\" }", {"A/0/0: font-family=\"/*x*/\";"}, 1},
        {"block missing its brace dropped", "A { x: 1 } B { x: 2", {"A/0/0: x=1;"}, 1},
        {"brace as last character", "A { x: 1 } B {", {"A/0/0: x=1;"}, 1},
        {"first closing brace ends the block", "A { x: '}' ; y: 2 }", {"A/0/0: x=';"}, 1},
        {"declaration without colon skipped", "A { junk; x: 1 }", {"A/0/0: x=1;"}, 1},
        {"semicolon inside brackets", "A { x: f(a;b); y: 'c;d' }", {"A/0/0: x=f(a;b); y='c;d';"}, 1},
        {"state selector", "A:hover { x: 1 }", {"A/1/0: x=1;"}, 1},
        {"unknown state word", "A:wobble { x: 1 }", {"A:wobble/0/0: x=1;"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyStyleSheet sheet;
        sheet.parse(row.text);
        EXPECT_EQ(describeSheetRules(sheet), row.rules);
        EXPECT_EQ(sheet.nextOrder(), row.nextOrder);
    }
}

TEST(RyStyleSheetTest, PerClassTableFilesEveryBlockUnderItsSelectorText)
{
    RyStyleSheet sheet;
    // The blocks write background but the check reads background-color, so the shorthand's colour
    // has to be available under the longer name.
    sheet.parse("A, B { color: red } RyPushButton { background: white } RyPushButton:hover { background: blue }"
                " A#x { color: green }");
    EXPECT_EQ(*sheet.classEntry("A"), (RyStyleProperties{{"color", "red"}}));
    EXPECT_EQ(*sheet.classEntry("B"), (RyStyleProperties{{"color", "red"}}));
    EXPECT_EQ(sheet.classEntry("C"), nullptr);
    // States are not part of the key: the hover block's value, stored last, wins.
    EXPECT_EQ(sheet.valueFor("RyPushButton", "background-color"), "blue");
    EXPECT_EQ(sheet.valueFor("A#x", "color"), "green");

    // Parsing again starts from an empty sheet with orders from 0.
    sheet.parse("C { x: 1 }");
    EXPECT_EQ(describeSheetRules(sheet), (std::vector<std::string>{"C/0/0: x=1;"}));
    EXPECT_EQ(sheet.classTable().size(), 1u);
}

TEST(RyStyleSheetTest, StateAffixesAddStateRules)
{
    RyStyleSheet sheet;
    // An affix needs a name beside it and a dash as separator, so hover- and -hover stay ordinary
    // names, and unchecked is not read as checked.
    sheet.parse("RyScrollBar { border-color: red; border-color-disabled: gray; focus-border-color: blue;"
                " hover-: 1; -hover: 2; background-color-unchecked: 3 }");
    // State rules come before the plain rule but share its order 0. Each carries what the block
    // declared before it: the focus rule sets border-color to blue and still holds
    // border-color-disabled=gray, but has nothing of the later hover-. The affixed names also stay
    // in the plain rule as written.
    EXPECT_EQ(describeSheetRules(sheet),
              (std::vector<std::string>{
                  "RyScrollBar/4/0: border-color=gray;",
                  "RyScrollBar/8/0: border-color=blue; border-color-disabled=gray;",
                  "RyScrollBar/0/0: -hover=2; background-color-unchecked=3; border-color=red; "
                  "border-color-disabled=gray; focus-border-color=blue; hover-=1;",
              }));
    // State rules stay out of the per-class table.
    EXPECT_EQ(sheet.valueFor("RyScrollBar", "border-color"), "red");
    const RyList<RyString> names{"RyScrollBar", "RyWidget", "RyObject"};
    EXPECT_EQ(sheet.lookup(names, "", 0, "border-color"), "red");
    EXPECT_EQ(sheet.lookup(names, "", RyStyleDisabled, "border-color"), "gray");
    EXPECT_EQ(sheet.lookup(names, "", RyStyleFocus, "border-color"), "blue");

    struct Row {
        const char* name;
        const char* bare;
        int state;
    };
    // One call removes one affix, and the end is tried before the start: x-hover-pressed keeps
    // x-hover and gives 2, hover-x-focus keeps hover-x and gives 8.
    const Row rows[] = {
        {"thumb-color-hover", "thumb-color", 1},     {"pressed-x", "x", 2},
        {"a-checked", "a", 16},                      {"disabled-a", "a", 4},
        {"x-hover-pressed", "x-hover", 2},           {"hover-x-focus", "hover-x", 8},
        {"hover-", "hover-", 0},                     {"-hover", "-hover", 0},
        {"background-color-unchecked", "background-color-unchecked", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString name(row.name);
        std::int32_t state = 0;
        EXPECT_EQ(splitStatePropertyAffix(name, &state), row.state != 0);
        EXPECT_EQ(name, row.bare);
        EXPECT_EQ(state, row.state);
    }
}

TEST(RyStyleSheetTest, MergeRenumbersAndOverwrites)
{
    RyStyleSheet first;
    first.parse("A { x: 1 } B { x: 1 }");
    RyStyleSheet second;
    second.parse("A { x: 2; y: 2 }");
    RyStyleSheet merged;
    // second goes in first, so its A gets 0, the two rules of first get 1 and 2, and the repeat of
    // second gets 3. Rules with the same selector are not joined; the repeat wins by coming last,
    // which is why x ends as 2.
    merged.merge(second);
    merged.merge(first);
    merged.merge(second);
    EXPECT_EQ(describeSheetRules(merged), (std::vector<std::string>{"A/0/0: x=2; y=2;", "A/0/1: x=1;",
                                                                    "B/0/2: x=1;", "A/0/3: x=2; y=2;"}));
    EXPECT_EQ(merged.nextOrder(), 4);
    EXPECT_EQ(merged.valueFor("A", "x"), "2");
    // Merging a sheet into itself doubles it once.
    merged.merge(merged);
    // The four rules 0 to 3 gain copies numbered 4 to 7; a merge that followed its own growing
    // list would not stop at eight.
    EXPECT_EQ(merged.rules().size(), 8u);
    EXPECT_EQ(merged.rules().back().order, 7);
}

TEST(RyStyleSheetTest, LookupPicksTheMostSpecificLaterRule)
{
    struct Row {
        const char* name;
        const char* text;
        const char* objectName;
        int mask;
        const char* expected;
    };
    // Specificity decides first and order only breaks ties. With hover on, the :hover rule beats a
    // plain RyPushButton rule that comes later; with hover off it does not take part. Q and Ry
    // spellings rank the same, so there the later one wins.
    const Row rows[] = {
        {"own class beats a later base rule", "RyPushButton { color: a } RyWidget { color: b }", "", 0, "a"},
        {"equal specificity: later wins", "RyPushButton { color: a } RyPushButton { color: b }", "", 0, "b"},
        {"Q form matches", "QPushButton { color: q }", "", 0, "q"},
        {"Q form ranks like Ry", "RyPushButton { color: a } QPushButton { color: q }", "", 0, "q"},
        {"object name beats everything", "#ok { color: o } RyPushButton:hover { color: a }", "ok", 1, "o"},
        {"object name of another widget", "#ok { color: o } RyPushButton { color: a }", "no", 0, "a"},
        {"hover rule without hover", "RyPushButton { color: a } RyPushButton:hover { color: h }", "", 0, "a"},
        {"hover rule with hover", "RyPushButton:hover { color: h } RyPushButton { color: a }", "", 1, "h"},
        {"hover and pressed need both", "RyPushButton:hover:pressed { color: hp }", "", 1, ""},
        {"hover and pressed with both", "RyPushButton:hover:pressed { color: hp }", "", 3, "hp"},
        {"any class", "* { color: s }", "", 0, "s"},
        {"other class", "RyLabel { color: l }", "", 0, ""},
        {"property missing", "RyPushButton { margin: 1 }", "", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyStyleSheet sheet;
        sheet.parse(row.text);
        EXPECT_EQ(sheet.lookup(kButtonNames, row.objectName, row.mask, "color"), row.expected);
    }
}

TEST(RyStyleSheetTest, StateFlagStaysSetOnceAStateRuleWasTaken)
{
    RyStyleSheet sheet;
    sheet.parse("RyPushButton:hover { color: h } RyPushButton#b { color: o }");
    bool flag = false;
    // The flag records that a state rule was taken along the way, not that it won: the hover rule
    // sets it, then #b outranks that rule with o and the flag stays true.
    EXPECT_EQ(sheet.lookup(kButtonNames, "b", 1, "color", &flag), "o");
    EXPECT_TRUE(flag);
    EXPECT_TRUE(sheet.hasValue(kButtonNames, "b", 1, "color"));
    // The #b rule sets color with no state at all, yet the answer is false: hasValue follows the
    // state flag here, not whether a value is found.
    EXPECT_FALSE(sheet.hasValue(kButtonNames, "b", 0, "color"));
    // Preset to true so the check proves that lookup writes false itself.
    flag = true;
    EXPECT_EQ(sheet.lookup(kButtonNames, "b", 0, "margin", &flag), "");
    EXPECT_FALSE(flag);
}

TEST(RyStyleSheetTest, OwnSheetsFollowDefaultSheetsInTheEffectiveSheet)
{
    RyStyleSheet parentDefault, parentOwn, childDefault, childOwn;
    parentDefault.parse("RyPushButton { color: pd; margin: pd }");
    parentOwn.parse("RyPushButton { color: po; padding: po }");
    childDefault.parse("RyPushButton { color: cd; margin: cd; padding: cd }");
    childOwn.parse("RyPushButton { border-color: co }");
    RyStyleSheet effective;
    effective.parse("Stale { x: 1 }");
    // Pairs run from the outermost ancestor to the widget, each as default then own sheet. The
    // defaults go in first and the own sheets after them, so color passes through pd, cd and po,
    // margin through pd and cd, padding through cd and po.
    buildEffectiveStyleSheet(effective, {{&parentDefault, &parentOwn}, {&childDefault, &childOwn}});
    // An ancestor's own sheet beats the widget's default sheet; the widget's
    // default beats its ancestor's default.
    EXPECT_EQ(effective.lookup(kButtonNames, "", 0, "color"), "po");
    EXPECT_EQ(effective.lookup(kButtonNames, "", 0, "margin"), "cd");
    EXPECT_EQ(effective.lookup(kButtonNames, "", 0, "padding"), "po");
    EXPECT_EQ(effective.valueFor("RyPushButton", "color"), "po");
    EXPECT_EQ(effective.valueFor("Stale", "x"), "");
    EXPECT_EQ(effective.rules().size(), 4u);

    RyStyleSheet layered;
    // A null pointer in either place means that level has no such sheet and is passed over.
    buildEffectiveStyleSheet(layered, {{nullptr, &parentOwn}, {&childDefault, nullptr}});
    EXPECT_EQ(layered.lookup(kButtonNames, "", 0, "color"), "po");
}

TEST(RyStyleSheetTest, ValueForFallsBackToTheAlias)
{
    RyStyleSheet sheet;
    sheet.parse("QScrollBar { width: q; height: q } RyScrollBar { width: ry; grip: g } RyScrollBar#v { width: obj }"
                " Ry { x: 1 } Q { y: 1 }");
    struct Row {
        const char* name;
        const char* selector;
        const char* property;
        const char* expected;
    };
    // The alias is tried per property, not per entry: RyScrollBar has width itself but takes
    // height from QScrollBar. Q needs no text after it to be swapped, while Ry does, so Q finds x
    // under Ry but Ry does not find y under Q.
    const Row rows[] = {
        {"own entry", "RyScrollBar", "width", "ry"},
        {"alias entry for a missing property", "RyScrollBar", "height", "q"},
        {"asked form wins", "QScrollBar", "width", "q"},
        {"Q form reaches the Ry entry", "QScrollBar", "grip", "g"},
        {"neither form has it", "QScrollBar", "x", ""},
        {"object rules not found by class", "RyScrollBar", "missing", ""},
        {"object rule by its own text", "RyScrollBar#v", "width", "obj"},
        {"two characters have no alias", "Ry", "y", ""},
        {"Q alone aliases to Ry", "Q", "x", "1"},
        {"empty selector", "", "x", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sheet.valueFor(row.selector, row.property), row.expected);
        EXPECT_EQ(sheet.classProperty(row.selector, row.property), row.expected);
    }
}

TEST(RyStyleSheetTest, ClassNameFormsAndAliases)
{
    struct Row {
        const char* name;
        const char* alias;
        const char* normalized;
    };
    // The alias switches between the two prefixes, while normalizing only goes towards Ry. Names
    // with neither prefix come back unchanged from both.
    const Row rows[] = {
        {"RyPushButton", "QPushButton", "RyPushButton"}, {"QPushButton", "RyPushButton", "RyPushButton"},
        {"Ry", "Ry", "Ry"},                              {"Q", "Ry", "Ry"},
        {"", "", ""},                                    {"Label", "Label", "Label"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(aliasStyleClassName(row.name), row.alias);
        EXPECT_EQ(normalizeStyleClassName(row.name), row.normalized);
    }
    // Each name is followed by its alias, and empty or repeated entries are left out: QPushButton
    // is already there as the alias of RyPushButton, so four names remain.
    const RyList<RyString> aliases = styleSelectorAliases({"RyPushButton", "", "QPushButton", "RyWidget"});
    EXPECT_EQ(std::vector<RyString>(aliases.begin(), aliases.end()),
              (std::vector<RyString>{"RyPushButton", "QPushButton", "RyWidget", "QWidget"}));
}

TEST(RyStyleSheetTest, BuiltInTagFollowsTheWinningRule)
{
    RyStyleSheet builtIn;
    builtIn.parse("RyPushButton { color: a } RyPushButton:hover { background-color-pressed: p }", RyStyleOrigin::BuiltIn);
    RyStyleSheet theme;
    theme.parse("RyPushButton:hover { color: t }");
    for (const RyStyleRule& rule : builtIn.rules())
        EXPECT_TRUE(rule.builtIn);
    EXPECT_FALSE(theme.rules().front().builtIn);

    RyStyleSheet effective;
    buildEffectiveStyleSheet(effective, {{&builtIn, &theme}});
    const RyStyleMatch plain = effective.match(kButtonNames, "", 0, "color");
    EXPECT_EQ(plain.value, "a");
    EXPECT_TRUE(plain.builtIn);
    EXPECT_EQ(plain.specificity, 106);
    // With hover on, the theme's hover rule outranks the built-in plain rule, so the value a and
    // the built-in mark give way together.
    const RyStyleMatch hovered = effective.match(kButtonNames, "", 1, "color");
    EXPECT_EQ(hovered.value, "t");
    EXPECT_FALSE(hovered.builtIn);
    EXPECT_TRUE(hovered.stateRuleTaken);
    // The affix's state rule carries the tag too.
    EXPECT_TRUE(effective.match(kButtonNames, "", 3, "background-color").builtIn);
    // The tag changes no value.
    EXPECT_EQ(effective.lookup(kButtonNames, "", 1, "color"), "t");
    const RyStyleMatch none = effective.match(kButtonNames, "", 0, "margin");
    EXPECT_FALSE(none.builtIn);
    EXPECT_EQ(none.specificity, -1);
}

TEST(RyStyleSheetTest, DeclarationsSplitOutsideQuotesAndBrackets)
{
    // Pieces are trimmed as a whole, but the blanks around the colon stay, so the first name keeps
    // its trailing blank and its value the leading one. The colon inside 'q:r' does not split the
    // name, and nocolon and the empty piece vanish.
    const auto pairs = parseStyleDeclarations(" a : 1 ; b:url(x:y) ; nocolon ; 'q:r': s ;; c: 'd;e'");
    std::vector<std::string> got;
    for (const auto& [name, value] : pairs)
        got.push_back(name.toStdString() + "=" + value.toStdString());
    EXPECT_EQ(got, (std::vector<std::string>{"a = 1", "b=url(x:y)", "'q:r'= s", "c= 'd;e'"}));

    RyList<std::pair<RyString, RyString>> list;
    EXPECT_TRUE(appendStyleDeclaration(list, "  x:y  "));
    EXPECT_FALSE(appendStyleDeclaration(list, "xy"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, "x");
    EXPECT_EQ(list[0].second, "y");
}

TEST(RyStyleSheetTest, OneWalkAnswersLikeOneLookupPerName)
{
    RyStyleSheet sheet;
    sheet.parse("* { color: star; margin: star } RyWidget { color: w; padding: w } RyPushButton:hover { color: h }"
                " RyPushButton { padding: b; border: 1px solid red } #ok { margin: o } QPushButton { zz: q }");
    const RyList<RyString> aliases = styleSelectorAliases(kButtonNames);
    std::vector<RyString> names{"border-color", "border-width", "color", "margin", "missing", "padding", "zz"};
    for (const RyString& objectName : {RyString(""), RyString("ok")}) {
        for (int mask : {0, 1, 3}) {
            SCOPED_TRACE(objectName.toStdString() + " " + std::to_string(mask));
            // Candidates are gathered once per object name and mask and then answer the whole name
            // list; match is asked again for each name and serves as the reference. candidates
            // takes the alias list, match the plain class names.
            const RyStyleSheet::Candidates candidates = sheet.candidates(aliases, objectName, mask);
            std::vector<RyStyleMatch> many;
            RyStyleSheet::matchCandidates(candidates, names, many);
            ASSERT_EQ(many.size(), names.size());
            for (std::size_t i = 0; i < names.size(); ++i) {
                const RyStyleMatch one = sheet.match(kButtonNames, objectName, mask, names[i]);
                EXPECT_EQ(many[i].value, one.value) << names[i].toStdString();
                EXPECT_EQ(many[i].stateRuleTaken, one.stateRuleTaken) << names[i].toStdString();
                EXPECT_EQ(many[i].specificity, one.specificity) << names[i].toStdString();
            }
        }
    }
    // Fixed answers on top of the comparison, since two paths that fail alike would still agree.
    EXPECT_EQ(sheet.lookup(kButtonNames, "ok", 1, "margin"), "o");
    EXPECT_EQ(sheet.lookup(kButtonNames, "", 1, "color"), "h");
}
