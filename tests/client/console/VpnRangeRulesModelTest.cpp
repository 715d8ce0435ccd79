/*
 * Checks how comma-separated address ranges become rows of a three-column table model and go back
 * to text. The free functions come first: parseRangeText turns one typed range into a normalised
 * CIDR, and the split and join helpers handle whole lists. The model tests then share
 * RulesModelFixture, which counts the modelReset and dataChanged signals next to the model, so a
 * test can check both the new contents and how the change was announced. Rows are allow or block
 * rules, and the range mode decides which kind reads as Active. Tests that count signals clear the
 * recorder after setup where the setup itself emits.
 */
#include "client/console/VpnRangeRules.h"

#include "../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line of input with the expected parse. The cidr is compared for refused inputs as well, so
// the empty string there requires that a failed parse leaves no CIDR behind.
struct RulesRangeCase {
    const char* name;
    const char* input;
    bool valid;
    const char* cidr;
};

TEST(VpnRangeRulesModelTest, ParseRangeTextTable)
{
    const RulesRangeCase cases[] = {
        {"single address", "10.0.0.1", true, "10.0.0.1/32"},
        {"network", "10.0.0.0/8", true, "10.0.0.0/8"},
        {"host bits cleared", " 10.44.0.7/24 ", true, "10.44.0.0/24"},
        {"three parts", "1.2.3", false, ""},
        {"five parts", "1.2.3.4.5", false, ""},
        {"part above 255", "256.0.0.1", false, ""},
        {"prefix 33", "1.2.3.4/33", false, ""},
        {"prefix -1", "1.2.3.4/-1", false, ""},
        {"empty prefix", "1.2.3.4/", false, ""},
        {"letter prefix", "1.2.3.4/x", false, ""},
        {"letters", "a.b.c.d", false, ""},
        {"blank inside", "1. 2.3.4", false, ""},
        {"ipv6", "::1", false, ""},
        {"everything", "0.0.0.0/0", true, "0.0.0.0/0"},
        {"prefix 0 clears all", "192.168.1.1/0", true, "0.0.0.0/0"},
        {"blanks around slash", "10.0.0.0 / 8", true, "10.0.0.0/8"},
        {"leading zeros", "010.001.000.009", true, "10.1.0.9/32"},
        {"empty part", "1..2.3", false, ""},
        {"two slashes", "1.2.3.4/8/8", false, ""},
        // The prefix is decimal only: the framework's conversion alone would
        // read "08" as octal 0 and accept "8x" and "0x8" as 8.
        {"prefix 8", "10.0.0.0/8", true, "10.0.0.0/8"},
        {"prefix blanks", "10.0.0.0/ 8 ", true, "10.0.0.0/8"},
        {"prefix 08 decimal", "10.0.0.0/08", true, "10.0.0.0/8"},
        {"prefix 010 decimal", "10.0.0.0/010", true, "10.0.0.0/10"},
        {"prefix +8 as the conversion reads it", "10.0.0.0/+8", true, "10.0.0.0/8"},
        {"prefix 8x", "10.0.0.0/8x", false, ""},
        {"prefix 0x8", "10.0.0.0/0x8", false, ""},
        {"prefix 0b1000", "10.0.0.0/0b1000", false, ""},
        {"prefix 1_6", "10.0.0.0/1_6", false, ""},
        {"prefix huge", "10.0.0.0/99999999999", false, ""},
    };
    for (const RulesRangeCase& c : cases) {
        // The checks below do not stop at a failure, so the trace is what tells which row of the
        // table failed.
        SCOPED_TRACE(c.name);
        const ParsedRange parsed = parseRangeText(RyString(c.input));
        EXPECT_EQ(parsed.valid, c.valid);
        EXPECT_EQ(parsed.cidr.toStdString(), c.cidr);
        // No row in the table is blank, so even a refused input must not be reported as empty.
        EXPECT_FALSE(parsed.empty);
    }
    // Blank input is a result of its own: empty, yet not valid. Tabs and line ends count as blanks
    // here, not only spaces.
    const ParsedRange blank = parseRangeText(RyString(" \t\r\n"));
    EXPECT_TRUE(blank.empty);
    EXPECT_FALSE(blank.valid);
    EXPECT_TRUE(blank.text.isEmpty());
    // The text field keeps what was typed apart from the outer blanks, so the host part 7 survives
    // here although the CIDR drops it.
    EXPECT_EQ(parseRangeText(RyString(" 10.44.0.7/24\n")).text.toStdString(), "10.44.0.7/24");
}

TEST(VpnRangeRulesModelTest, SplitAndJoin)
{
    // Copies into standard strings so that a whole list can be compared in one check and printed
    // if it differs.
    auto toStd = [](const RyList<RyString>& list) {
        std::vector<std::string> out;
        for (const RyString& s : list)
            out.push_back(s.toStdString());
        return out;
    };
    // The commas give four pieces, two of them blank. Blank pieces are dropped and the others
    // trimmed, which leaves two ranges.
    EXPECT_EQ(toStd(VpnRangeRulesModel::splitRanges(RyString(" 10.0.0.0/8, ,192.168.1.5 ,"))),
              (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
    // Only a comma separates. The piece is not checked as an address either; splitting hands on
    // whatever text it finds.
    EXPECT_EQ(toStd(splitRangeList(RyString("a;b"))), (std::vector<std::string>{"a;b"}));
    EXPECT_EQ(toStd(splitRangeList(RyString("\t1.2.3.4\r\n"))), (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_TRUE(splitRangeList(RyString(",, ,")).isEmpty());
    // Joining trims each entry and skips blank ones before it places the separators, so the blank
    // middle entry leaves no doubled comma.
    EXPECT_EQ(VpnRangeRulesModel::joinTrimmed({RyString("a"), RyString(" "), RyString(" b ")}).toStdString(), "a, b");
    EXPECT_TRUE(joinRangeList({}).isEmpty());
}

// A model with a recorder connected to its two change signals. The model is declared first, so it
// is built before the recorder and outlives it on destruction.
struct RulesModelFixture {
    RulesModelFixture()
    {
        recorder.record(&model, "modelReset", &RyAbstractItemModel::modelReset);
        recorder.record(&model, "dataChanged", &RyAbstractItemModel::dataChanged);
    }
    // Both counts run from construction or from the last recorder.clear(), so a test that wants
    // the effect of one call must clear first or compare with the earlier count.
    int resets() const { return recorder.count("modelReset"); }
    int changes() const { return recorder.count("dataChanged"); }
    // Reads a cell through index() and data(), the way a view would, so a wrong index also shows
    // up as wrong text.
    RyString text(int row, int column, int role = RyItemRole::Display) const
    {
        return model.data(model.index(row, column), role).toString();
    }
    VpnRangeRulesModel model;
    SignalRecorder recorder;
};

TEST(VpnRangeRulesModelTest, StateTextByMode)
{
    // The allow list fills the first rows and the block list follows: row 0 is a valid allow rule,
    // row 1 an invalid one, row 2 a valid block rule and row 3 a draft without text.
    RulesModelFixture f;
    f.model.setRules(RyString("10.0.0.1, bad"), RyString("192.168.0.0/16"));
    f.model.addRule(true);  // a draft, row 3
    struct RulesModeCase {
        int mode;
        std::vector<std::string> states;  // rows 0..3
    };
    // Mode 1 activates valid allow rules, mode 2 valid block rules and mode 0 neither. Invalid and
    // Draft take precedence over the mode, so rows 1 and 3 read the same in all three cases.
    const RulesModeCase cases[] = {
        {0, {"Stored", "Invalid", "Stored", "Draft"}},
        {1, {"Active", "Invalid", "Stored", "Draft"}},
        {2, {"Stored", "Invalid", "Active", "Draft"}},
    };
    for (const RulesModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // The same model goes through all three modes, so a state left over from the previous mode
        // would fail the next case.
        f.model.setRangeMode(c.mode);
        for (int row = 0; row < 4; ++row) {
            // The state is read in three ways that must agree: stateText, the text of column 2,
            // and the in-force role, which is true just for Active rows.
            EXPECT_EQ(f.model.stateText(row).toStdString(), c.states[static_cast<std::size_t>(row)]) << row;
            EXPECT_EQ(f.text(row, 2).toStdString(), c.states[static_cast<std::size_t>(row)]);
            EXPECT_EQ(f.model.data(f.model.index(row, 1), VpnRangeRulesModel::kInForceRole).toBool(),
                      c.states[static_cast<std::size_t>(row)] == "Active");
        }
    }
}

TEST(VpnRangeRulesModelTest, DataRolesAndHeaders)
{
    // Three rows cover the three kinds of content: a valid allow rule that mode 1 makes Active, an
    // invalid block rule, and a block draft with no text.
    RulesModelFixture f;
    f.model.setRules(RyString(" 10.44.0.7/24 "), RyString("bad"));
    f.model.addRule(false);
    f.model.setRangeMode(1);
    EXPECT_EQ(f.text(0, 0).toStdString(), "Allow");
    // The range column shows the normalised CIDR when there is one and falls back to the typed
    // text when the range is invalid, so the user still sees what to correct.
    EXPECT_EQ(f.text(0, 1).toStdString(), "10.44.0.0/24");
    EXPECT_EQ(f.text(0, 2).toStdString(), "Active");
    EXPECT_EQ(f.text(1, 1).toStdString(), "bad");
    // The tool tip depends on the condition of the row: the CIDR for a valid rule, a notation hint
    // for an invalid one, an editing hint for a draft.
    EXPECT_EQ(f.text(0, 2, RyItemRole::ToolTip).toStdString(), "10.44.0.0/24");
    EXPECT_EQ(f.text(1, 0, RyItemRole::ToolTip).toStdString(),
              "Invalid IPv4 or CIDR notation. Example: 10.44.0.0/24 or 192.168.10.12");
    EXPECT_EQ(f.text(2, 1, RyItemRole::ToolTip).toStdString(),
              "Draft rule. Double-click the destination range to enter a CIDR.");
    // Role 100 joins kind, state, typed text and CIDR with single blanks and leaves out empty
    // parts. The invalid row has no CIDR and the draft has neither text nor CIDR, and no trailing
    // blank remains.
    EXPECT_EQ(f.text(0, 1, 100).toStdString(), "Allow Active 10.44.0.7/24 10.44.0.0/24");
    EXPECT_EQ(f.text(1, 1, 100).toStdString(), "Block Invalid bad");
    EXPECT_EQ(f.text(2, 1, 100).toStdString(), "Block Draft");
    // Roles 105 and 106 return the two forms of the range separately, the typed one and the
    // normalised one, and they do so even when asked on the State column.
    EXPECT_EQ(f.text(0, 2, 105).toStdString(), "10.44.0.7/24");
    EXPECT_EQ(f.text(0, 2, 106).toStdString(), "10.44.0.0/24");
    EXPECT_TRUE(f.model.data(f.model.index(0, 0), 103).toBool());
    EXPECT_FALSE(f.model.data(f.model.index(1, 0), 103).toBool());
    EXPECT_TRUE(f.model.data(f.model.index(0, 0), 99).isEmpty());
    EXPECT_TRUE(f.model.data(f.model.index(0, 0), RyItemRole::Edit).isEmpty()) << "the cell editors read 101 and 105";
    // This index is built by hand for row 5 of a three-row model, so data() has to check the row
    // itself and cannot rely on index() having refused it.
    EXPECT_TRUE(f.model.data(RyModelIndex(5, 0, nullptr, &f.model), 0).isEmpty());

    // The rows are 0 to 2, so 3 is the first one out of range.
    EXPECT_FALSE(f.model.index(3, 0).isValid());
    // Flat: no rows under a row (a proxy walking the tree must end).
    EXPECT_EQ(f.model.rowCount(f.model.index(0, 0)), 0);
    EXPECT_FALSE(f.model.index(0, 0, f.model.index(1, 0)).isValid());
    EXPECT_FALSE(f.model.parent(f.model.index(1, 0)).isValid());
    EXPECT_FALSE(f.model.index(0, 3).isValid());
    EXPECT_EQ(f.model.columnCount(), 3);
    // The State column differs from the other two by one bit: 7 is 4+2+1 and 5 is 4+1. It is also
    // the column whose write setData refuses in the table of the next test. An invalid index gets
    // no flags at all.
    EXPECT_EQ(f.model.flags(f.model.index(0, 0)), 7);
    EXPECT_EQ(f.model.flags(f.model.index(0, 1)), 7);
    EXPECT_EQ(f.model.flags(f.model.index(0, 2)), 5);
    EXPECT_EQ(f.model.flags(RyModelIndex()), 0);
    EXPECT_EQ(f.model.headerData(0, 0).toString().toStdString(), "Rule");
    EXPECT_EQ(f.model.headerData(1, 0).toString().toStdString(), "Destination range");
    EXPECT_EQ(f.model.headerData(2, 0).toString().toStdString(), "State");
    // Column titles exist for orientation 0 and the default role; another orientation or role 3
    // gives an empty value.
    EXPECT_TRUE(f.model.headerData(0, 1).isEmpty());
    EXPECT_TRUE(f.model.headerData(0, 0, 3).isEmpty());
    EXPECT_TRUE(f.model.classHierarchy().size() >= 3);
    EXPECT_EQ(f.model.className().toStdString(), "VpnRangeRulesModel");
}

// One write to a row that starts as allow. The changed field is used twice, as the expected return
// value of setData and as the expected number of dataChanged signals.
struct RulesSetDataCase {
    const char* name;
    int column;
    RyAny value;
    int role;
    bool changed;
    bool allowAfter;
};

TEST(VpnRangeRulesModelTest, SetDataKindTable)
{
    // Numbers and words are read differently: 0 means allow and 1 means block, also when the 1
    // arrives as text, while the word true means allow and false means block. Words are trimmed
    // and compared without regard to case. Roles 0 and 2 both write; an unknown word, another role
    // or the State column changes nothing.
    const RulesSetDataCase cases[] = {
        {"int 0 on allow", 0, RyAny(0), 2, false, true},
        {"int 1", 0, RyAny(1), 2, true, false},
        {"BLOCK with blanks", 0, RyAny(RyString(" BLOCK ")), 2, true, false},
        {"allow", 0, RyAny(RyString("allow")), 2, false, true},
        {"true", 0, RyAny(RyString("true")), 0, false, true},
        {"false", 0, RyAny(RyString("false")), 0, true, false},
        {"text 1", 0, RyAny(RyString("1")), 2, true, false},
        {"maybe", 0, RyAny(RyString("maybe")), 2, false, true},
        {"tool-tip role", 0, RyAny(1), 3, false, true},
        {"state column", 2, RyAny(RyString("Active")), 2, false, true},
    };
    for (const RulesSetDataCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh model, because a successful write flips the rule and would change
        // the starting point of the next one.
        RulesModelFixture f;
        f.model.setRules(RyString("10.0.0.1"), RyString());
        // setRules emits a reset of its own, which must not be counted against the write below.
        f.recorder.clear();
        EXPECT_EQ(f.model.setData(f.model.index(0, c.column), c.value, c.role), c.changed);
        EXPECT_EQ(f.model.ruleAt(0)->allow, c.allowAfter);
        // Writing the value a rule already has returns false and stays silent; only a real change
        // emits, and then dataChanged instead of a reset.
        EXPECT_EQ(f.changes(), c.changed ? 1 : 0);
        EXPECT_EQ(f.resets(), 0);
    }
    // The table starts from allow throughout, so the turn from block to allow is checked here.
    RulesModelFixture f;
    f.model.setRules(RyString(), RyString("10.0.0.1"));
    EXPECT_TRUE(f.model.setData(f.model.index(0, 0), RyAny(0), 2));
    EXPECT_TRUE(f.model.ruleAt(0)->allow);
    // Stops the test if the signal did not come, since the lines below read its arguments.
    ASSERT_EQ(f.changes(), 1);
    const auto& args = f.recorder.argsOf("dataChanged");
    // The signal covers columns 0 to 2 and not just the edited cell, because the kind of a rule
    // also affects the state shown in the last column.
    EXPECT_EQ(std::any_cast<RyModelIndex>(args[0]), f.model.index(0, 0));
    EXPECT_EQ(std::any_cast<RyModelIndex>(args[1]), f.model.index(0, 2));
}

TEST(VpnRangeRulesModelTest, SetDataRange)
{
    RulesModelFixture f;
    f.model.setRules(RyString("10.0.0.1"), RyString());
    f.recorder.clear();
    // The new text is trimmed before it is compared, so added blanks alone are no change.
    EXPECT_FALSE(f.model.setData(f.model.index(0, 1), RyAny(RyString(" 10.0.0.1 ")), 2)) << "same text";
    EXPECT_EQ(f.changes(), 0);
    EXPECT_TRUE(f.model.setData(f.model.index(0, 1), RyAny(RyString("10.44.0.5/24")), 2));
    EXPECT_EQ(f.model.ruleAt(0)->cidr.toStdString(), "10.44.0.0/24");
    // An unreadable range is still a successful edit: the row takes the text, turns invalid and
    // loses the CIDR of the earlier value.
    EXPECT_TRUE(f.model.setData(f.model.index(0, 1), RyAny(RyString("nope")), 0));
    EXPECT_FALSE(f.model.ruleAt(0)->valid);
    EXPECT_TRUE(f.model.ruleAt(0)->cidr.isEmpty());
    // Two of the three writes so far changed the row, and each emitted once.
    EXPECT_EQ(f.changes(), 2);
    EXPECT_EQ(f.resets(), 0);
    // The model has one row, so index(1, 1) is invalid and setData must refuse it.
    EXPECT_FALSE(f.model.setData(f.model.index(1, 1), RyAny(RyString("1.2.3.4")), 2));
}

TEST(VpnRangeRulesModelTest, JoinedRangesAndCounts)
{
    // The four rows are a valid allow rule, an allow draft, an invalid allow rule and a block
    // draft, so drafts sit both between real rules and alone on their side.
    RulesModelFixture f;
    f.model.appendRulesFromText(RyString("10.0.0.1"), true);
    f.model.addRule(true);
    f.model.appendRulesFromText(RyString("bad"), true);
    f.model.addRule(false);
    // Valid rules are joined in CIDR form and invalid ones as typed, so an entry with a mistake is
    // not lost. Drafts are skipped, which leaves the block side empty.
    EXPECT_EQ(f.model.joinedRanges(true).toStdString(), "10.0.0.1/32, bad");
    EXPECT_TRUE(f.model.joinedRanges(false).isEmpty());
    // Counting follows the same rule as joining: the invalid rule counts and the draft does not,
    // so 2 of the 3 allow rows remain.
    EXPECT_EQ(f.model.countRules(true), 2);
    EXPECT_EQ(f.model.countRules(false), 0);
}

TEST(VpnRangeRulesModelTest, RowOperations)
{
    RulesModelFixture f;
    // addRule returns the row of the new draft, which goes at the end, and emits one reset per
    // call.
    EXPECT_EQ(f.model.addRule(true), 0);
    EXPECT_EQ(f.resets(), 1);
    EXPECT_EQ(f.model.addRule(false), 1);
    EXPECT_EQ(f.resets(), 2);
    const RangeRule* rule = f.model.ruleAt(1);
    // Stops here on null, because the next lines read through the pointer. Rows outside the range
    // give null on both sides, as the checks for 2 and -1 show.
    ASSERT_NE(rule, nullptr);
    EXPECT_FALSE(rule->allow);
    EXPECT_TRUE(rule->text.isEmpty());
    EXPECT_FALSE(rule->valid);
    EXPECT_EQ(f.model.ruleAt(2), nullptr);
    EXPECT_EQ(f.model.ruleAt(-1), nullptr);

    // setRules replaces the contents, so both drafts are gone and a single block rule remains,
    // announced by one reset.
    f.model.setRules(RyString(), RyString("10.1.2.3"));
    EXPECT_EQ(f.resets(), 3);
    EXPECT_EQ(f.model.rowCount(), 1);
    EXPECT_FALSE(f.model.ruleAt(0)->allow);

    // Rows 0 to 2 are now allow rules and rows 3 and 4 block rules.
    f.model.setRules(RyString("1.1.1.1,2.2.2.2,3.3.3.3"), RyString("4.4.4.4,5.5.5.5"));
    f.recorder.clear();
    // A row out of range is refused without a signal, for negative numbers too.
    EXPECT_FALSE(f.model.removeRow(5));
    EXPECT_FALSE(f.model.removeRow(-1));
    EXPECT_EQ(f.resets(), 0);
    EXPECT_TRUE(f.model.removeRow(1));
    EXPECT_EQ(f.resets(), 1);
    EXPECT_EQ(f.model.rowCount(), 4);
    EXPECT_EQ(f.model.ruleAt(1)->text.toStdString(), "3.3.3.3");

    // Four rows are left, so the appended ones land at 4 and 5. The second argument is a number
    // here: 1 adds an allow rule and 0 a block rule.
    f.model.appendRules(RyString("6.6.6.6"), 1);
    f.model.appendRules(RyString("7.7.7.7"), 0);
    EXPECT_TRUE(f.model.ruleAt(4)->allow);
    EXPECT_FALSE(f.model.ruleAt(5)->allow);
    EXPECT_EQ(f.resets(), 1) << "appending emits nothing";
}

TEST(VpnRangeRulesModelTest, PolicyModeClampsAndSignalsOnChange)
{
    RulesModelFixture f;
    // The mode is held within 0 to 2, so 5 is stored as 2, and the change emits one reset.
    f.model.setPolicyMode(5);
    EXPECT_EQ(f.model.rangeMode(), 2);
    EXPECT_EQ(f.resets(), 1);
    // The comparison uses the limited value: 7 also becomes 2, which is already set, so nothing is
    // emitted.
    f.model.setPolicyMode(7);
    EXPECT_EQ(f.resets(), 1);
    f.model.setPolicyMode(-3);
    EXPECT_EQ(f.model.rangeMode(), 0);
    EXPECT_EQ(f.resets(), 2);
    // setRangeMode applies the same limits but emits no reset, even though the mode goes from 0 to
    // 2 here.
    f.model.setRangeMode(9);
    EXPECT_EQ(f.model.rangeMode(), 2);
    EXPECT_EQ(f.resets(), 2);
}

}  // namespace
