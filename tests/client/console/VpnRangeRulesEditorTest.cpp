/*
 * Checks the range rules editor by driving it without a real window. Two line edits hold
 * comma-separated ranges, the editor turns them into model rows and writes normalised text back,
 * and the tests read the model, the proxy and both texts to see that the three agree. Row
 * arguments to the editor count model rows, while the table and its selection work with proxy
 * indexes that a search can shift. The later tests skip the editor and paint its delegate on an
 * in-memory image, comparing pixels with expected colours.
 */
#include "client/console/VpnRangeRulesEditor.h"

#include "client/console/ConsoleMain.h"
#include "client/console/FilterPusher.h"
#include "client/console/VpnRangeRules.h"
#include "client/console/VpnRangeRulesDelegate.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RySortFilterProxyModel.h"
#include "core/gui/itemviews/RyTableView.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/PinnedFonts.h"
#include "../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The editor with its two range edits attached, headless, 800 x 400.
struct RulesEditorHarness {
    explicit RulesEditorHarness(const char* allowText = "", const char* blockText = "")
    {
        allowEdit.setText(RyString(allowText));
        blockEdit.setText(RyString(blockText));
        editor.resize(800, 400);
        editor.setRangeEdits(&allowEdit, &blockEdit);
    }
    RyTableView* table() const { return editor.rulesTable(); }
    RyItemSelectionModel* selection() const { return table()->selectionModel(); }
    VpnRangeRulesModel* model() const { return editor.rulesModel(); }
    std::string allowText() const { return allowEdit.getText().toStdString(); }
    std::string blockText() const { return blockEdit.getText().toStdString(); }
    std::string summary() const { return editor.summaryLabel()->getText().toStdString(); }
    // The texts of the rows the proxy shows, column 1.
    std::vector<std::string> shownRanges() const
    {
        std::vector<std::string> out;
        RySortFilterProxyModel* proxy = editor.rulesProxy();
        for (int r = 0; r < proxy->rowCount(); ++r)
            out.push_back(proxy->data(proxy->index(r, 1), 0).toString().toStdString());
        return out;
    }
    // Null has two meanings here: no cell editor is open, or the open one is not a line edit, such
    // as the Allow/Block combo of column 0.
    RyLineEdit* openLineEditor() const { return dynamic_cast<RyLineEdit*>(table()->editor()); }

    // Members are built in this order and destroyed in reverse. The application and platform must
    // exist before the first widget, and the editor must go before the two edits it was given
    // pointers to.
    RyCoreApplication app;
    FakeGuiPlatform platform;
    RyLineEdit allowEdit;
    RyLineEdit blockEdit;
    VpnRangeRulesEditor editor;
};

TEST(VpnRangeRulesEditorTest, LoadsTextsAndWritesThemBackNormalised)
{
    // One allow entry plus two block entries give three rows. The empty entry between the commas
    // makes no row and the blanks before "bad" are dropped. Allow rows come first, so "bad" is row
    // 2; it is invalid but stays in the block text.
    RulesEditorHarness h("10.0.0.1", "192.168.1.0/24,,  bad");
    EXPECT_EQ(h.model()->rowCount(), 3);
    EXPECT_EQ(h.allowText(), "10.0.0.1/32");
    EXPECT_EQ(h.blockText(), "192.168.1.0/24, bad");
    EXPECT_FALSE(h.allowEdit.isVisible());
    // The editor has rewritten both edits itself by now, so its syncing flag has to be down again.
    EXPECT_FALSE(h.editor.isSyncingRangeTexts());
    EXPECT_TRUE(h.model()->ruleAt(0)->allow);
    EXPECT_FALSE(h.model()->ruleAt(2)->valid);

    // A text set from outside reloads the rows; a table edit rewrites it.
    h.allowEdit.setText(RyString("10.44.0.5/24 , 1.2.3.4"));
    EXPECT_EQ(h.model()->rowCount(), 4);
    EXPECT_EQ(h.allowText(), "10.44.0.0/24, 1.2.3.4/32");
    EXPECT_TRUE(h.model()->setData(h.model()->index(1, 0), RyAny(1), 2));
    EXPECT_EQ(h.allowText(), "10.44.0.0/24");
    EXPECT_EQ(h.blockText(), "1.2.3.4/32, 192.168.1.0/24, bad");
}

TEST(VpnRangeRulesEditorTest, SummaryCountsInvalidRulesButNoDrafts)
{
    RulesEditorHarness h("10.0.0.1, bad", "192.168.1.0/24");
    h.model()->addRule(false);
    h.model()->addRule(true);
    EXPECT_EQ(h.summary(),
              "Allow All: the rule list is kept for later, but not applied right now.  |  Allow: 2  |  Block: 1");
    h.editor.setRangeMode(2);
    EXPECT_EQ(h.summary(), "Block Only listed: block rules apply now, allow rules stay stored.  |  Allow: 2  |  Block: 1");
    // Modes are clamped to 0..2 instead of being refused: -3 gives 0 and 7 gives 2.
    h.editor.setRangeMode(-3);
    EXPECT_EQ(h.model()->rangeMode(), 0);
    h.editor.setRangeMode(7);
    EXPECT_EQ(h.model()->rangeMode(), 2);
    EXPECT_EQ(h.summary(), "Block Only listed: block rules apply now, allow rules stay stored.  |  Allow: 2  |  Block: 1");
    SignalRecorder recorder;
    // Attached after the earlier mode changes so that their resets are not counted. The mode is 2
    // at this point.
    recorder.record(h.model(), "modelReset", &RyAbstractItemModel::modelReset);
    h.editor.setRangeMode(2);
    EXPECT_EQ(recorder.count("modelReset"), 0) << "the current mode again emits nothing";
    h.editor.setRangeMode(1);
    EXPECT_EQ(recorder.count("modelReset"), 1);
    EXPECT_EQ(h.summary(), "Allow Only listed: allow rules apply now, block rules stay stored.  |  Allow: 2  |  Block: 1");
}

TEST(VpnRangeRulesEditorTest, SearchKeepsMatchingRulesInAnyCase)
{
    RulesEditorHarness h("10.0.0.1, 10.0.0.2", "192.168.1.0/24");
    // In mode 1 allow rules are Active and block rules Stored, so the state word alone separates
    // the two kinds in the search below.
    h.editor.setRangeMode(1);
    // The blanks around the word are trimmed and case is ignored. The match is on the State
    // column's word, not on the range.
    h.editor.searchEdit()->setText(RyString("  aCtIvE "));
    EXPECT_EQ(h.shownRanges(), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
    h.editor.searchEdit()->setText(RyString("block"));
    EXPECT_EQ(h.shownRanges(), (std::vector<std::string>{"192.168.1.0/24"}));
    // Both allow ranges start with "10.0.0.", so one row left shows that the whole search text
    // must match.
    h.editor.searchEdit()->setText(RyString("10.0.0.2"));
    EXPECT_EQ(h.shownRanges(), (std::vector<std::string>{"10.0.0.2/32"}));
}

TEST(VpnRangeRulesEditorTest, NewRuleClearsTheSearchAndOpensTheRangeCell)
{
    RulesEditorHarness h("10.0.0.1", "");
    h.editor.searchEdit()->setText(RyString("10.0.0.1"));
    h.editor.newAllowButton()->clicked();
    EXPECT_TRUE(h.editor.searchEdit()->getText().isEmpty()) << "the search is cleared first";
    ASSERT_EQ(h.model()->rowCount(), 2);
    EXPECT_TRUE(h.model()->ruleAt(1)->allow);
    EXPECT_EQ(h.allowText(), "10.0.0.1/32") << "a draft adds nothing to the texts";
    ASSERT_NE(h.openLineEditor(), nullptr) << "the new draft's range cell is open";
    EXPECT_EQ(h.table()->editingIndex().row(), 1);
    EXPECT_EQ(h.table()->editingIndex().column(), 1);
    // currentSourceIndex() answers in model terms, so it is compared with a model index, while
    // editingIndex() above belongs to the proxy.
    EXPECT_EQ(h.editor.currentSourceIndex(), h.model()->index(1, 1));

    // Typing the range writes it through at once.
    h.openLineEditor()->setText(RyString("10.9.0.0/16"));
    EXPECT_EQ(h.allowText(), "10.0.0.1/32, 10.9.0.0/16");

    // Blanks only: the search stays; a block draft opens.
    h.editor.searchEdit()->setText(RyString("   "));
    // 0 asks for a block rule. A search of blanks is trimmed to nothing and hides no row, so it
    // need not be cleared for the draft to show.
    h.editor.newRule(0);
    EXPECT_EQ(h.editor.searchEdit()->getText().toStdString(), "   ");
    ASSERT_EQ(h.model()->rowCount(), 3);
    EXPECT_FALSE(h.model()->ruleAt(2)->allow);
    EXPECT_EQ(h.table()->editingIndex().row(), 2);
}

TEST(VpnRangeRulesEditorTest, SelectAndEditCellSelectsTheRowAndOpensTheCell)
{
    RulesEditorHarness h("1.1.1.1, 2.2.2.2, 3.3.3.3", "");
    SignalRecorder recorder;
    recorder.record(h.selection(), "selectionChanged", &RyItemSelectionModel::selectionChanged);
    recorder.record(h.selection(), "currentChanged", &RyItemSelectionModel::currentChanged);
    h.editor.selectAndEditCell(1, 1);
    const RyModelIndex cell = h.editor.rulesProxy()->index(1, 1);
    // The selection stands for the whole row through its column 0 index, while the current cell is
    // the one in the column being edited. The two therefore differ for a range cell.
    const RyModelIndex rowIndex = h.editor.rulesProxy()->index(1, 0);
    ASSERT_EQ(h.selection()->selectedIndexes().size(), 1u);
    EXPECT_EQ(h.selection()->selectedIndexes()[0], rowIndex);
    EXPECT_EQ(h.selection()->anchorIndex(), rowIndex);
    EXPECT_EQ(h.selection()->currentIndex(), cell);
    EXPECT_EQ(h.table()->editingIndex(), cell);
    EXPECT_NE(h.openLineEditor(), nullptr);
    EXPECT_EQ(h.openLineEditor()->getText().toStdString(), "2.2.2.2") << "the text as entered";
    EXPECT_EQ(recorder.count("selectionChanged"), 1);
    EXPECT_EQ(recorder.count("currentChanged"), 1);
    EXPECT_TRUE(h.editor.deleteButton()->isEnabled());

    // The current cell is already (1, 1), so currentChanged stays at 1 while selectionChanged goes
    // from 1 to 2.
    h.editor.selectAndEdit(1, 1);
    EXPECT_EQ(recorder.count("selectionChanged"), 2) << "emitted even when the row was the only one selected";
    EXPECT_EQ(recorder.count("currentChanged"), 1);
}

TEST(VpnRangeRulesEditorTest, SelectAndEditCellScrollsTheCellIntoView)
{
    std::string many;
    for (int i = 1; i <= 40; ++i)
        many += "10.0.0." + std::to_string(i) + ",";
    // The list ends with a comma. The empty entry after it makes no row, so the count is 40, not
    // 41.
    RulesEditorHarness h(many.c_str(), "");
    ASSERT_EQ(h.model()->rowCount(), 40);
    // Forty rows of 38 px take 1520 px in a widget 400 px high, so at scroll position 0 the last
    // row is out of view and the call below has to scroll.
    EXPECT_EQ(h.table()->verticalScrollBar()->value(), 0);
    h.editor.selectAndEditCell(39, 1);
    EXPECT_GT(h.table()->verticalScrollBar()->value(), 0);
    const RyRect cell = h.table()->visualRect(h.editor.rulesProxy()->index(39, 1));
    const RyRect viewport = h.table()->viewport();
    // The cell must lie in the viewport from top to bottom; a partly visible row would fail one of
    // the two checks.
    EXPECT_GE(cell.y, viewport.y);
    EXPECT_LE(cell.y + cell.height, viewport.y + viewport.height);
    EXPECT_NE(h.openLineEditor(), nullptr);
}

TEST(VpnRangeRulesEditorTest, SelectAndEditCellOfAFilteredRuleChangesNothing)
{
    RulesEditorHarness h("1.1.1.1, 2.2.2.2", "");
    h.editor.selectAndEditCell(0, 1);
    // Closes the editor opened above. Otherwise the null check on the table's editor further down
    // could not tell an old editor from one opened by the call under test.
    h.table()->commitEditor(true);
    h.editor.searchEdit()->setText(RyString("2.2.2.2"));
    // Taken after the search is set, because filtering may itself move the selection or the
    // current cell. What follows then measures the call alone.
    const RyList<RyModelIndex> selectedBefore = h.selection()->selectedIndexes();
    const RyModelIndex currentBefore = h.selection()->currentIndex();
    const int scrollBefore = h.table()->verticalScrollBar()->value();
    SignalRecorder recorder;
    recorder.record(h.selection(), "selectionChanged", &RyItemSelectionModel::selectionChanged);
    h.editor.selectAndEditCell(0, 1);  // 1.1.1.1, hidden by the search
    EXPECT_EQ(recorder.count("selectionChanged"), 0);
    EXPECT_EQ(h.selection()->selectedIndexes().size(), selectedBefore.size());
    EXPECT_EQ(h.selection()->currentIndex(), currentBefore);
    EXPECT_EQ(h.table()->verticalScrollBar()->value(), scrollBefore);
    EXPECT_EQ(h.table()->editor(), nullptr);
    // The model has two rows, so row 7 does not exist; the call is ignored in the same way.
    h.editor.selectAndEditCell(7, 1);
    EXPECT_EQ(h.table()->editor(), nullptr);
}

TEST(VpnRangeRulesEditorTest, DeleteCommitsTheOpenEditorThenRemovesTheRowTakenFirst)
{
    // `row` is a model row and `typed` is what the open editor holds when the delete comes.
    // `rowsAfter` lists texts as entered, `allowAfter` the normalised ones.
    struct DeleteCase {
        const char* name;
        const char* search;
        int row;
        std::string typed;
        std::vector<std::string> rowsAfter;
        std::string allowAfter;
    };
    const DeleteCase cases[] = {
        {"plain", "", 1, "9.9.9.9", {"1.1.1.1", "3.3.3.3"}, "1.1.1.1/32, 3.3.3.3/32"},
        // The commit makes the row fall out of the search: the proxy resets
        // and the table loses its current cell, yet the row taken first goes.
        {"the commit resets the proxy", "1.1.1.1", 0, "9.9.9.9", {"2.2.2.2", "3.3.3.3"}, "2.2.2.2/32, 3.3.3.3/32"},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        RulesEditorHarness h("1.1.1.1, 2.2.2.2, 3.3.3.3", "");
        h.editor.searchEdit()->setText(RyString(c.search));
        h.editor.editRule(c.row, 1);
        RyLineEdit* line = h.openLineEditor();
        ASSERT_NE(line, nullptr);
        // Cut the editor's write-through so its value reaches the model only
        // through the commit the delete makes.
        RyObject::disconnect(line, h.table());
        line->setText(RyString(c.typed));
        // Shows that the cut worked. Had the typed value already reached the model, the order of
        // signals checked below would prove nothing about the commit.
        ASSERT_NE(h.model()->ruleAt(c.row)->text.toStdString(), c.typed);
        SignalRecorder recorder;
        recorder.record(h.model(), "modelReset", &RyAbstractItemModel::modelReset);
        recorder.record(h.model(), "dataChanged", &RyAbstractItemModel::dataChanged);
        h.editor.deleteSelectedRule();
        EXPECT_EQ(recorder.names(), (std::vector<RyString>{RyString("dataChanged"), RyString("modelReset")}))
            << "the editor's value is written first, then the row goes";
        std::vector<std::string> rows;
        for (const RangeRule& rule : h.model()->rules())
            rows.push_back(rule.text.toStdString());
        EXPECT_EQ(rows, c.rowsAfter);
        EXPECT_EQ(h.allowText(), c.allowAfter);
        EXPECT_EQ(h.table()->editor(), nullptr);
    }
}

TEST(VpnRangeRulesEditorTest, DisabledEditingDoesNothingAndKeepsTheRules)
{
    RulesEditorHarness h("1.1.1.1", "2.2.2.2");
    EXPECT_EQ(h.editor.currentSourceIndex(), RyModelIndex()) << "no current cell";
    EXPECT_FALSE(h.editor.deleteButton()->isEnabled());
    h.editor.editRule(0, 1);
    ASSERT_NE(h.openLineEditor(), nullptr);
    EXPECT_TRUE(h.editor.deleteButton()->isEnabled());

    // Called with a cell editor open on purpose: an edit in progress has to be finished, not left
    // behind on a disabled table.
    h.editor.setEditingEnabled(false);
    EXPECT_EQ(h.table()->editor(), nullptr) << "disabling commits and closes the cell editor";
    EXPECT_FALSE(h.editor.searchEdit()->isEnabled());
    EXPECT_FALSE(h.editor.newAllowButton()->isEnabled());
    EXPECT_FALSE(h.editor.newBlockButton()->isEnabled());
    EXPECT_FALSE(h.table()->isEnabled());
    // Disabling does not drop the current cell, so the Delete button has to depend on the editing
    // state as well as on a current row.
    EXPECT_TRUE(h.selection()->currentIndex().isValid());
    EXPECT_FALSE(h.editor.deleteButton()->isEnabled()) << "even with a current row";
    // Both methods are called directly, past the disabled buttons, so they need their own check of
    // the editing state.
    h.editor.newRule(true);
    h.editor.deleteSelectedRule();
    EXPECT_EQ(h.model()->rowCount(), 2) << "the rules stay";
    EXPECT_EQ(h.allowText(), "1.1.1.1/32");
    EXPECT_EQ(h.blockText(), "2.2.2.2/32");

    // The current cell was kept, so Delete comes back without a new selection.
    h.editor.setEditingEnabled(true);
    EXPECT_TRUE(h.editor.deleteButton()->isEnabled());
    EXPECT_TRUE(h.editor.searchEdit()->isEnabled());
}

TEST(VpnRangeRulesEditorTest, DeleteWhileDisabledLeavesAnOpenEditorOpen)
{
    RulesEditorHarness h("1.1.1.1", "");
    h.editor.setEditingEnabled(false);
    // An editor opened on the table directly while editing is off.
    ASSERT_TRUE(h.table()->edit(h.editor.rulesProxy()->index(0, 1)));
    // Gives the delete a current row to work on, so that only the disabled state can be what stops
    // it.
    h.selection()->setCurrentIndex(h.editor.rulesProxy()->index(0, 1), false, false);
    h.editor.deleteSelectedRule();
    // The check for disabled editing has to come before the commit. If the delete committed first,
    // this editor would be closed even though no row is removed.
    EXPECT_NE(h.table()->editor(), nullptr);
    EXPECT_EQ(h.model()->rowCount(), 1);
}

// Unchecking "Filtering active": the console disables editing, resets the
// rest of the form under its reset flag and pushes once. The range edits and
// the rules stay; the push sends empty lists while filtering is off, and the
// rules go out again once it is back on.
TEST(VpnRangeRulesEditorTest, RulesSurviveFilteringSwitchedOff)
{
    RulesEditorHarness h("10.0.0.0/8", "192.168.0.0/16");
    RyCheckBox active;
    active.setChecked(true);
    FilterFormWidgets widgets;
    widgets.filteringActiveCheck = &active;
    widgets.allowRangesEdit = &h.allowEdit;
    widgets.blockRangesEdit = &h.blockEdit;
    int identity = 0;
    // The pusher gets this through a lambda that captures it by reference, so a flag changed later
    // in the test counts from the next push on.
    FilterPusher::LinkState link{&identity, 1, true, false};
    std::vector<std::pair<std::string, std::string>> sent;
    FilterPusher pusher([&link] { return link; },
                        [&sent](const RyString& key, const RyString& value) {
                            // Keeps the keys that begin with "vpn/" but leaves out vpn/full_mode,
                            // which reduces a push to the mode and the two range lists.
                            if (key.view().substr(0, 4) == "vpn/" && key.view() != "vpn/full_mode")
                                sent.emplace_back(key.toStdString(), value.toStdString());
                        },
                        widgets);
    // A rewrite of the allow text pushes as well, so an unexpected write-back outside the reset
    // would add entries to `sent`.
    RyObject::connectWithContext(&h.allowEdit, &RyLineEdit::TextChanged, &h.editor,
                                 [&pusher](const RyString&) { pusher.pushFilterSettings(); });

    // What the console does when the box is unchecked.
    ConsoleUi ui;
    ui.filteringActiveCheck = &active;
    ui.allowRangesEdit = &h.allowEdit;
    ui.blockRangesEdit = &h.blockEdit;
    ui.rangeRulesEditor = &h.editor;
    active.setChecked(false);
    h.editor.setEditingEnabled(false);
    // Raised before the form is reset, so pushes caused by the reset send nothing, and lowered
    // before the push that is meant to go out.
    link.filterResetInProgress = true;
    resetFilterForm(ui);
    pusher.pushFilterSettings();  // a change notification during the reset
    link.filterResetInProgress = false;
    pusher.pushFilterSettings();  // the one push after it
    EXPECT_EQ(h.model()->rowCount(), 2) << "the rules stay listed";
    EXPECT_EQ(h.allowText(), "10.0.0.0/8");
    const std::vector<std::pair<std::string, std::string>> neutral = {
        {"vpn/range_mode", "0"}, {"vpn/allowed_ranges", ""}, {"vpn/blocked_ranges", ""}};
    // pushFilterSettings() ran twice, yet exactly one set of three entries is expected: the call
    // made under the reset flag sent nothing.
    EXPECT_EQ(sent, neutral);

    sent.clear();
    active.setChecked(true);
    h.editor.setEditingEnabled(true);
    pusher.pushFilterSettings();
    // Mode 0 applies neither list, but with filtering on both are still sent; the lists are
    // emptied by the filtering switch, not by the mode.
    const std::vector<std::pair<std::string, std::string>> rules = {
        {"vpn/range_mode", "0"}, {"vpn/allowed_ranges", "10.0.0.0/8"}, {"vpn/blocked_ranges", "192.168.0.0/16"}};
    EXPECT_EQ(sent, rules);
}

TEST(VpnRangeRulesEditorTest, LayoutSettings)
{
    RulesEditorHarness h;
    RyTableView* table = h.table();
    EXPECT_EQ(table->rowHeight(), 38);
    EXPECT_EQ(table->headerHeight(), 32);
    EXPECT_FALSE(table->alternatingRowColors());
    EXPECT_FALSE(table->showGrid());
    EXPECT_FALSE(table->isSortingEnabled());
    EXPECT_EQ(table->columnWidth(0), 120);
    EXPECT_EQ(table->columnWidth(1), 520);
    EXPECT_EQ(table->columnWidth(2), 140);
    EXPECT_NE(dynamic_cast<VpnRangeRulesDelegate*>(table->itemDelegate()), nullptr);
    // The search has to find range, action and state words alike, so the filter uses its own role
    // and is tied to no single column.
    EXPECT_EQ(h.editor.rulesProxy()->filterRole(), 100);
    EXPECT_EQ(h.editor.rulesProxy()->filterKeyColumn(), -1);
    EXPECT_EQ(h.editor.hintLabel()->getText().toStdString(),
              "Double-click a cell to edit. A single IPv4 is normalized as /32.");
    EXPECT_EQ(h.editor.searchEdit()->getPlaceholder().toStdString(), "Search a CIDR, an IP, or Allow / Block");
    EXPECT_EQ(h.editor.deleteButton()->getText().toStdString(), "Delete");
}

TEST(VpnRangeRulesEditorTest, DelegateEditors)
{
    RulesEditorHarness h("1.1.1.1", "2.2.2.2");
    VpnRangeRulesDelegate delegate;
    RyItemPaintOption option;
    option.rect = RyRect(10, 40, 100, 30);
    // The height is the delegate's own 38 px, the same as the table's row height, and does not
    // follow the 30 px of the option.
    EXPECT_EQ(delegate.sizeHint(option, h.model()->index(0, 0)), (RySize{0, 38}));

    RyWidget parent;
    RyWidget* lineWidget = delegate.createEditor(&parent, option, h.model()->index(0, 1));
    auto* line = dynamic_cast<RyLineEdit*>(lineWidget);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->getPlaceholder().toStdString(), "10.44.0.0/24 or 192.168.10.12");
    delegate.updateEditorGeometry(line, option, h.model()->index(0, 1));
    // The editor is inset by 6 px at the sides and 4 px above and below: 10 + 6 = 16, 40 + 4 = 44,
    // 100 - 12 = 88, 30 - 8 = 22.
    EXPECT_EQ(line->geometry(), RyRect(16, 44, 88, 22));
    delegate.setEditorData(line, h.model()->index(0, 1));
    EXPECT_EQ(line->getText().toStdString(), "1.1.1.1");
    EXPECT_EQ(line->selectionAnchor(), 0u);
    EXPECT_EQ(line->cursorPosition(), 7u);
    line->setText(RyString("5.5.5.5/8"));
    delegate.setModelData(line, h.model(), h.model()->index(0, 1));
    EXPECT_EQ(h.model()->ruleAt(0)->cidr.toStdString(), "5.0.0.0/8");

    // The column decides the editor: a line edit for the range, a combo for Allow/Block. Row 1 is
    // the block rule, hence index 1 after setEditorData().
    auto* combo = dynamic_cast<RyComboBox*>(delegate.createEditor(&parent, option, h.model()->index(1, 0)));
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0).toStdString(), "Allow");
    EXPECT_EQ(combo->itemText(1).toStdString(), "Block");
    delegate.setEditorData(combo, h.model()->index(1, 0));
    EXPECT_EQ(combo->currentIndex(), 1);
    combo->setCurrentIndex(0);
    delegate.setModelData(combo, h.model(), h.model()->index(1, 0));
    EXPECT_TRUE(h.model()->ruleAt(1)->allow);
    // The state follows from the rule and the mode, so column 2 has nothing to edit and gets no
    // editor.
    EXPECT_EQ(delegate.createEditor(&parent, option, h.model()->index(0, 2)), nullptr);
}

// ---- painting ------------------------------------------------------------------

using ry::plat::gui::CairoCanvas;

// A canvas with the painter begun on it; starts black.
class PillCanvas {
public:
    PillCanvas(int width, int height) : canvas_(CairoCanvas::createImage(width, height)), width_(width), height_(height)
    {
        // The painter receives the address of graphics_ and draws until the destructor runs, so it
        // is a member and not a local. The unique_ptr and the declared destructor rule out
        // implicit copies and moves, so that address stays valid.
        graphics_.canvas = canvas_.get();
        graphics_.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics_;
        target.clientSize = RyPlatformSize(width, height);
        painter_.begin(target);
    }
    ~PillCanvas() { painter_.end(); }
    RyPainter* painter() { return &painter_; }
    RyPaintColor at(int x, int y) const
    {
        // The pixel is packed as 0xRRGGBB with the top byte ignored: 0x3c4b54 gives 60, 75, 84.
        const std::uint32_t p = canvas_->pixel(x, y);
        return RyPaintColor(static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                            static_cast<int>(p & 0xff));
    }
    ::testing::AssertionResult near(int x, int y, const RyPaintColor& c, int tolerance = 2) const
    {
        const RyPaintColor p = at(x, y);
        // The distance is the largest difference in one channel, not the sum. With tolerance 2,
        // (62, 73, 84) still matches (60, 75, 84), while (63, 75, 84) does not.
        const int d = std::max({std::abs(p.red - c.red), std::abs(p.green - c.green), std::abs(p.blue - c.blue)});
        if (d <= tolerance)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << p.red << "," << p.green
                                             << "," << p.blue << ", wanted " << c.red << "," << c.green << ","
                                             << c.blue;
    }
    // Pixels inside `r` within `tolerance` of `c`.
    int count(const RyRect& r, const RyPaintColor& c, int tolerance) const
    {
        int n = 0;
        // `r` is clipped to the image, so a rectangle reaching past the edge yields fewer pixels
        // than its area. A check that a whole area is black must pass one that fits.
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height_); ++y) {
            for (int x = std::max(r.x, 0); x < std::min(r.x + r.width, width_); ++x) {
                const RyPaintColor p = at(x, y);
                if (std::max({std::abs(p.red - c.red), std::abs(p.green - c.green), std::abs(p.blue - c.blue)}) <=
                    tolerance)
                    ++n;
            }
        }
        return n;
    }
    // The pixel of `r` farthest from black (the text's full colour).
    RyPaintColor brightest(const RyRect& r) const
    {
        // Text edges are blended with the black background and come out darker, so the largest
        // channel sum belongs to a fully covered pixel. An area without text returns black. Unlike
        // count(), this does not clip `r`, which must lie inside the image.
        RyPaintColor best(0, 0, 0);
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                const RyPaintColor p = at(x, y);
                if (p.red + p.green + p.blue > best.red + best.green + best.blue)
                    best = p;
            }
        }
        return best;
    }

private:
    // Declared before graphics_ and painter_, so it is destroyed after them, and the destructor
    // can end the painter while the image still exists.
    std::unique_ptr<CairoCanvas> canvas_;
    RyNativeGraphics graphics_;
    RyCairoPainter painter_;
    int width_;
    int height_;
};

const RyPaintColor kPillText(244, 247, 248);

TEST(VpnRangeRulesEditorTest, PillColoursAndWidths)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    // The pill's width depends on its text, so the fonts are fixed to keep measurements and pixels
    // the same between machines.
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnRangeRulesModel model;
    model.setRules(RyString("10.0.0.1"), RyString("bad, 10.0.0.0/8"));
    model.addRule(true);
    // Mode 1 applies allow rules, which makes row 0 Active and row 2 Stored. Being invalid or a
    // draft takes precedence, so rows 1 and 3 keep those states.
    model.setRangeMode(1);
    // Rows: 0 Allow/Active, 1 Block/Invalid, 2 Block/Stored, 3 Allow/Draft.
    struct PillCase {
        const char* name;
        int row;
        int column;
        RyPaintColor fill;
    };
    const PillCase cases[] = {
        {"Allow", 0, 0, RyPaintColor(51, 123, 147)},   {"Block", 1, 0, RyPaintColor(132, 74, 74)},
        {"Active", 0, 2, RyPaintColor(40, 108, 86)},   {"Invalid", 1, 2, RyPaintColor(123, 59, 59)},
        {"Stored", 2, 2, RyPaintColor(60, 75, 84)},    {"Draft", 3, 2, RyPaintColor(101, 84, 47)},
    };
    VpnRangeRulesDelegate delegate;
    for (const PillCase& c : cases) {
        // The wide cell leaves room for the pill's minimum width of 72; the narrow one forces the
        // pill below it.
        for (const int width : {300, 50}) {
            SCOPED_TRACE(std::string(c.name) + " in a cell " + std::to_string(width) + " wide");
            // Leaves a margin of 10 px on both sides of the cell, so the pixels just beyond the
            // pill can be checked for black.
            PillCanvas canvas(width + 20, 60);
            RyItemPaintOption option;
            option.rect = RyRect(10, 10, width, 38);
            const RyString text = model.data(model.index(c.row, c.column), c.column == 0 ? 101 : 102).toString();
            const RyRect pill = rulePillRect(option.rect, text);
            // The pill starts 6 px into the cell and is centred in its height: 10 + 6 = 16 across
            // and 10 + (38 - 26) / 2 = 16 down.
            EXPECT_EQ(pill.x, 16);
            EXPECT_EQ(pill.height, 26);
            EXPECT_EQ(pill.y, 16);
            EXPECT_LE(pill.width, width - 12);
            // The cell's limit wins over the minimum: 50 - 12 = 38, although a pill is otherwise
            // at least 72 wide.
            if (width == 300)
                EXPECT_GE(pill.width, 72);
            else
                EXPECT_EQ(pill.width, 38);
            delegate.paint(canvas.painter(), option, model.index(c.row, c.column));
            const int mid = pill.y + pill.height / 2;
            if (width == 300) {
                // Beside the text; a narrow pill's text covers its ends.
                EXPECT_TRUE(canvas.near(pill.x + 4, mid, c.fill)) << "fill 3 px inside the left end";
                // The last column of the pill is x + width - 1, so -5 lies four pixels in from it,
                // mirroring the + 4 at the left end.
                EXPECT_TRUE(canvas.near(pill.x + pill.width - 5, mid, c.fill)) << "fill 3 px inside the right end";
            }
            // Close to the top edge the sample is above the text, so it can be taken at both
            // widths.
            EXPECT_TRUE(canvas.near(pill.x + pill.width / 2, pill.y + 3, c.fill)) << "fill 3 px below the top";
            EXPECT_TRUE(canvas.near(pill.x + pill.width + 2, mid, RyPaintColor(0, 0, 0))) << "nothing past the pill";
            EXPECT_TRUE(canvas.near(pill.x - 2, mid, RyPaintColor(0, 0, 0))) << "nothing before the pill";
            if (width == 300) {
                EXPECT_GT(canvas.count(pill, kPillText, 10), 0) << "the text is drawn in the pill";
            }
        }
    }
}

TEST(VpnRangeRulesEditorTest, RangeTextColours)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts fonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(fonts.started()) << fonts.error();
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnRangeRulesModel model;
    // Row 0 is valid and row 1 invalid; the draft added next is row 2 and shows the placeholder.
    model.setRules(RyString("10.0.0.1, bad"), RyString());
    model.addRule(true);
    struct TextCase {
        const char* name;
        int row;
        bool selected;
        RyPaintColor colour;
    };
    const TextCase cases[] = {
        {"valid", 0, false, RyPaintColor(224, 231, 233)},       {"valid selected", 0, true, RyPaintColor(244, 247, 248)},
        {"invalid", 1, false, RyPaintColor(228, 126, 126)},     {"invalid selected", 1, true, RyPaintColor(255, 203, 203)},
        {"placeholder", 2, false, RyPaintColor(135, 154, 160)}, {"placeholder selected", 2, true, RyPaintColor(199, 209, 212)},
    };
    VpnRangeRulesDelegate delegate;
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        PillCanvas canvas(340, 60);
        RyItemPaintOption option;
        option.rect = RyRect(10, 10, 300, 38);
        option.selected = c.selected;
        delegate.paint(canvas.painter(), option, model.index(c.row, 1));
        // The text area is inset by 12 px on each side: 10 + 12 = 22 and 300 - 24 = 276.
        const RyRect textArea{22, 10, 276, 38};
        const RyPaintColor full = canvas.brightest(textArea);
        EXPECT_NEAR(full.red, c.colour.red, 10);
        EXPECT_NEAR(full.green, c.colour.green, 10);
        EXPECT_NEAR(full.blue, c.colour.blue, 10);
        // The strip takes in the first 12 px of the cell and must be exactly black for selected
        // rows as well, so the delegate itself paints no selection background there.
        EXPECT_EQ(canvas.count(RyRect{0, 0, 22, 60}, RyPaintColor(0, 0, 0), 0), 22 * 60) << "nothing left of x + 12";
    }
    // A cell 20 px wide has no room for text.
    PillCanvas narrow(60, 60);
    RyItemPaintOption option;
    // Two insets of 12 px need 24 px, more than the 20 available, so the whole 60 x 60 image has
    // to stay black.
    option.rect = RyRect(10, 10, 20, 38);
    delegate.paint(narrow.painter(), option, model.index(0, 1));
    EXPECT_EQ(narrow.count(RyRect{0, 0, 60, 60}, RyPaintColor(0, 0, 0), 0), 60 * 60);
}

}  // namespace
