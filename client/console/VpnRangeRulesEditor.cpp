/*
 * Keeps a list of allow and block rules in step with two comma-separated text fields and lets the
 * user search, add, edit and delete them in a table. A change of a text field goes through
 * loadRangeTexts into the model; the model's reset or data change then runs onRulesChanged_, which
 * writes the texts back, rebuilds the summary and refreshes the delete button. The flag
 * syncingRangeTexts_ stops that write-back from starting another load. The table shows the filter
 * proxy and not the model, so rows must be mapped between the two before they are used.
 */
#include "client/console/VpnRangeRulesEditor.h"

#include "client/console/ConsoleTheme.h"
#include "client/console/VpnRangeRules.h"
#include "client/console/VpnRangeRulesDelegate.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RySortFilterProxyModel.h"
#include "core/gui/itemviews/RyTableView.h"
#include "core/gui/layout/RyHorizontalLayout.h"
#include "core/gui/layout/RyVerticalLayout.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyPushButton.h"

#include <algorithm>

namespace {

constexpr const char* kRulesTableStyle = "\n"
                                         "        RyTableView {\n"
                                         "            background-color: rgb(11, 24, 31);\n"
                                         "            border-color: rgb(47, 72, 82);\n"
                                         "            border-width: 1px;\n"
                                         "            border-radius: 12px;\n"
                                         "        }\n"
                                         "    ";

constexpr const char* kRulesHeaderStyle = "\n"
                                          "        RyHeaderView {\n"
                                          "            background-color: rgb(15, 29, 37);\n"
                                          "            border-color: rgb(47, 72, 82);\n"
                                          "            border-width: 1px;\n"
                                          "            border-radius: 10px;\n"
                                          "            color: rgb(238, 242, 243);\n"
                                          "            font-size: 11px;\n"
                                          "            font-weight: 700;\n"
                                          "        }\n"
                                          "    ";

// Mode 0 has no case of its own and takes the default sentence.
const char* modeSentence(int mode)
{
    switch (mode) {
    case 1:
        return "Allow Only listed: allow rules apply now, block rules stay stored.";
    case 2:
        return "Block Only listed: block rules apply now, allow rules stay stored.";
    default:
        return "Allow All: the rule list is kept for later, but not applied right now.";
    }
}

// Leaves a widget alone when it is already in the wanted state, so the frequent calls from
// updateDeleteButton cost no needless state change.
void setEnabledOnChange(RyWidget* widget, bool enabled)
{
    if (widget != nullptr && widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

// The minimum height of 18 holds the summary's line open even though that label is created with an
// empty text.
RyLabel* makeRulesLabel(const RyString& text, RyWidget* parent)
{
    auto* label = new RyLabel(text, parent);
    applyStyleSheet(label, labelStyleSheet(147, 167, 174, 11));
    label->resize(label->width(), std::max(label->height(), 18));
    label->setMinimumSize(0, 18);
    return label;
}

}  // namespace

// The order of construction matters: the model and the proxy exist before the table that shows
// them, and the signals are connected after all widgets are made, so no slot meets a null member.
// The two updates at the end fill in what no signal has announced yet.
VpnRangeRulesEditor::VpnRangeRulesEditor(RyWidget* parent) : RyWidget(parent)
{
    setFocusPolicy(static_cast<FocusPolicyEnum>(2));
    applyStyleSheet(this, transparentContainerStyle());

    rulesModel_ = new VpnRangeRulesModel(this);
    rulesProxy_ = new RySortFilterProxyModel(this);
    rulesProxy_->setFilterRole(VpnRangeRulesModel::kSearchRole);
    rulesProxy_->setFilterKeyColumn(-1);
    rulesProxy_->setFilterCaseSensitivity(RyCaseSensitivity::Insensitive);
    // The proxy hears the model's reset before the editor's own slots do,
    // so its mapping is renewed by the time they map cells.
    rulesProxy_->setSourceModel(rulesModel_);

    auto* layout = new RyVerticalLayout();
    layout->setMargin(0);
    layout->setSpacing(8);
    setLayout(layout);

    summaryLabel_ = makeRulesLabel(RyString(), this);

    auto* toolRow = new RyWidget(this);
    applyStyleSheet(toolRow, transparentContainerStyle());
    auto* toolLayout = new RyHorizontalLayout();
    toolLayout->setMargin(0);
    toolLayout->setSpacing(8);
    toolRow->setLayout(toolLayout);
    searchEdit_ = new RyLineEdit(RyString("Search a CIDR, an IP, or Allow / Block"), toolRow);
    applyStyleSheet(searchEdit_, darkLineEditStyle());
    newAllowButton_ = new RyPushButton(RyString("New Allow"), toolRow);
    applyStyleSheet(newAllowButton_, secondaryButtonStyle());
    newBlockButton_ = new RyPushButton(RyString("New Block"), toolRow);
    applyStyleSheet(newBlockButton_, secondaryButtonStyle());
    deleteButton_ = new RyPushButton(RyString("Delete"), toolRow);
    applyStyleSheet(deleteButton_, dangerButtonStyleSheet());
    toolLayout->addWidget(searchEdit_, 1, 280);
    toolLayout->addWidget(newAllowButton_, 0, 110);
    toolLayout->addWidget(newBlockButton_, 0, 110);
    toolLayout->addWidget(deleteButton_, 0, 106);

    rulesTable_ = new RyTableView(this);
    // Its parent is the table, so the table's destruction takes the delegate with it.
    delegate_ = new VpnRangeRulesDelegate(rulesTable_);
    rulesTable_->setItemDelegate(delegate_);
    rulesTable_->setModel(rulesProxy_);
    // Equal to the height the delegate's sizeHint returns.
    rulesTable_->setRowHeight(38);
    rulesTable_->setHeaderHeight(32);
    rulesTable_->setAlternatingRowColors(false);
    rulesTable_->setShowGrid(false);
    rulesTable_->setSortingEnabled(false);
    rulesTable_->setDefaultColumnWidth(160);
    if (RyHeaderView* header = rulesTable_->horizontalHeader()) {
        header->setSortIndicatorShown(false);
        header->setStretchLastSection(false);
        applyStyleSheet(header, RyString(kRulesHeaderStyle));
    }
    // The columns are the kind, the range and the state, in the order in which the delegate tells
    // them apart by number.
    rulesTable_->setColumnWidth(0, 120);
    rulesTable_->setColumnWidth(1, 520);
    rulesTable_->setColumnWidth(2, 140);
    applyStyleSheet(rulesTable_, RyString(kRulesTableStyle));

    hintLabel_ = makeRulesLabel(RyString("Double-click a cell to edit. A single IPv4 is normalized as /32."), this);

    layout->addWidget(summaryLabel_, 0);
    layout->addWidget(toolRow, 0, 32);
    layout->addWidget(rulesTable_, 1);
    layout->addWidget(hintLabel_, 0);

    // A reset covers rules being replaced or added, dataChanged an edit in a cell; both need the
    // same three refreshes.
    RyObject::connectWithContext(rulesModel_, &RyAbstractItemModel::modelReset, this, [this] { onRulesChanged_(); });
    RyObject::connectWithContext(rulesModel_, &RyAbstractItemModel::dataChanged, this,
                                 [this](const RyModelIndex&, const RyModelIndex&) { onRulesChanged_(); });
    if (RyItemSelectionModel* selection = rulesTable_->selectionModel()) {
        RyObject::connectWithContext(selection, &RyItemSelectionModel::currentChanged, this,
                                     [this](const RyModelIndex&, const RyModelIndex&) { updateDeleteButton(); });
    }
    // Filtering can take the current cell out of the table, so the delete button is checked again
    // after the new filter is set.
    RyObject::connectWithContext(searchEdit_, &RyLineEdit::TextChanged, this, [this](const RyString& text) {
        rulesProxy_->setFilterText(text.trimmed());
        updateDeleteButton();
    });
    RyObject::connectWithContext(newAllowButton_, &RyPushButton::clicked, this, [this] { newRule(true); });
    RyObject::connectWithContext(newBlockButton_, &RyPushButton::clicked, this, [this] { newRule(false); });
    RyObject::connectWithContext(deleteButton_, &RyPushButton::clicked, this, [this] { deleteSelectedRule(); });

    updateSummary();
    updateDeleteButton();
}

VpnRangeRulesEditor::~VpnRangeRulesEditor() = default;

void VpnRangeRulesEditor::onRulesChanged_()
{
    // The texts go first because writing them runs the listeners of the range edits; the summary
    // and the button then reflect whatever state those listeners leave.
    syncRangeTexts();
    updateSummary();
    updateDeleteButton();
}

void VpnRangeRulesEditor::setRangeEdits(RyLineEdit* allowEdit, RyLineEdit* blockEdit)
{
    // Runs before the two members are overwritten, so a field that is being replaced no longer
    // reloads the rules when its text changes.
    for (RyLineEdit* old : {allowRangesEdit_.data(), blockRangesEdit_.data()}) {
        if (old != nullptr)
            RyObject::disconnect(old, this);
    }
    allowRangesEdit_ = allowEdit;
    blockRangesEdit_ = blockEdit;
    for (RyLineEdit* edit : {allowEdit, blockEdit}) {
        if (edit == nullptr)
            continue;
        edit->hide();
        RyObject::connectWithContext(edit, &RyLineEdit::TextChanged, this, [this](const RyString&) {
            // Without this test a table edit could undo itself: syncRangeTexts writes the allow
            // text first, and a load at that point would rebuild the rows from the new allow text
            // and the old block text.
            if (!syncingRangeTexts_)
                loadRangeTexts();
        });
    }
    loadRangeTexts();
}

void VpnRangeRulesEditor::setRangeMode(int mode)
{
    // A mode of 5 becomes 2 and -3 becomes 0. The comparison below uses the clamped value, so
    // asking for 5 while in mode 2 raises no reset.
    const int clamped = std::clamp(mode, 0, 2);
    if (clamped == rulesModel_->rangeMode())
        return;
    // The mode is stored before the reset is raised, since updateSummary reads it back from the
    // model while the reset is being handled.
    rulesModel_->setRangeMode(clamped);
    rulesModel_->modelReset();
}

void VpnRangeRulesEditor::setEditingEnabled(bool enabled)
{
    // Set before the commit: writing the open editor's value can reach updateDeleteButton through
    // onRulesChanged_, and that must already see editing as off.
    editingEnabled_ = enabled;
    if (!enabled)
        rulesTable_->commitEditor(true);
    setEnabledOnChange(searchEdit_, enabled);
    setEnabledOnChange(newAllowButton_, enabled);
    setEnabledOnChange(newBlockButton_, enabled);
    setEnabledOnChange(rulesTable_, enabled);
    updateDeleteButton();
}

void VpnRangeRulesEditor::syncRangeTexts()
{
    RyLineEdit* allowEdit = allowRangesEdit_.data();
    RyLineEdit* blockEdit = blockRangesEdit_.data();
    if (allowEdit == nullptr || blockEdit == nullptr)
        return;
    syncingRangeTexts_ = true;
    // Both texts are taken before either is written, so they describe the same set of rules even
    // if a listener of the first write changes the model.
    const RyString allowText = rulesModel_->joinedRanges(true);
    const RyString blockText = rulesModel_->joinedRanges(false);
    // Writing only a differing text spares the field's listeners a change signal when the text is
    // already in its normalised form.
    if (allowEdit->getText() != allowText)
        allowEdit->setText(allowText);
    // The allow edit's listeners may have run anything; look again.
    blockEdit = blockRangesEdit_.data();
    if (blockEdit != nullptr && blockEdit->getText() != blockText)
        blockEdit->setText(blockText);
    syncingRangeTexts_ = false;
}

void VpnRangeRulesEditor::loadRangeTexts()
{
    RyLineEdit* allowEdit = allowRangesEdit_.data();
    RyLineEdit* blockEdit = blockRangesEdit_.data();
    if (allowEdit == nullptr || blockEdit == nullptr)
        return;
    // Both lists are parsed together even if one text changed, because setRules replaces all rows.
    // The reset that follows brings the normalised texts back into the fields through
    // onRulesChanged_.
    rulesModel_->setRules(allowEdit->getText(), blockEdit->getText());
}

void VpnRangeRulesEditor::updateSummary()
{
    // The counts come from the model and not the proxy, so a search that hides rows does not lower
    // them.
    const RyString summary = RyString(modeSentence(rulesModel_->rangeMode())) + "  |  Allow: " +
                             RyString::number(rulesModel_->countRules(true)) + "  |  Block: " +
                             RyString::number(rulesModel_->countRules(false));
    if (summaryLabel_->getText() != summary)
        summaryLabel_->setText(summary);
}

void VpnRangeRulesEditor::updateDeleteButton()
{
    const RyItemSelectionModel* selection = rulesTable_->selectionModel();
    const bool enabled = editingEnabled_ && selection != nullptr && selection->currentIndex().isValid();
    setEnabledOnChange(deleteButton_, enabled);
}

void VpnRangeRulesEditor::newRule(bool allow)
{
    if (!editingEnabled_)
        return;
    // An active filter could hide the new rule, and editRule would then open nothing. Clearing the
    // field resets the filter through its change signal before the row is added.
    if (!searchEdit_->getText().trimmed().isEmpty())
        searchEdit_->setText(RyString());
    // The returned row counts in the model, which is the numbering editRule expects.
    const int row = rulesModel_->addRule(allow);
    editRule(row, 1);
}

// Takes model coordinates and turns them into the table's cell through the proxy; the selection,
// the scrolling and the editor all work on that mapped cell.
void VpnRangeRulesEditor::editRule(int row, int column)
{
    RyItemSelectionModel* selection = rulesTable_->selectionModel();
    if (selection == nullptr)
        return;
    const RyModelIndex source = rulesModel_->index(row, column);
    if (!source.isValid())
        return;
    // mapFromSource renews the proxy's mapping when a reset invalidated it,
    // so a rule added a moment ago is found; a rule the filter hides maps to
    // nothing and gets no editor.
    const RyModelIndex cell = rulesProxy_->mapFromSource(source);
    if (!cell.isValid())
        return;
    const RyModelIndex rowIndex = rulesProxy_->index(cell.row(), 0);
    RyList<RyModelIndex> selected;
    if (rowIndex.isValid())
        selected.append(rowIndex);
    selection->setSelectedIndexes(selected);
    selection->setCurrentIndex(cell, false, false);
    selection->setAnchorIndex(rowIndex);
    // Scrolled first, so that the editor, which the delegate places on the cell's rectangle, opens
    // on a cell in view.
    rulesTable_->ensureVisible(cell);
    (void)rulesTable_->edit(cell);
}

void VpnRangeRulesEditor::deleteSelectedRule()
{
    if (!editingEnabled_)
        return;
    // Without a current cell the method ends here, before the commit, and leaves an open editor as
    // it is.
    const RyModelIndex source = currentSourceIndex();
    if (!source.isValid())
        return;
    // Taken before the commit: writing the editor's value may reset the
    // proxy and move the current cell.
    const int row = source.row();
    rulesTable_->commitEditor(true);
    // The commit may have changed the number of rules. With row 4 taken from five rows and four
    // left afterwards, 4 < 4 fails and nothing is removed.
    if (row < rulesModel_->rowCount())
        (void)rulesModel_->removeRow(row);
}

// The table's row is a proxy row: with the model's rows 0 and 1 filtered out, the table's row 0
// maps back to row 2. Code that touches the model must use this index and not the table's own.
RyModelIndex VpnRangeRulesEditor::currentSourceIndex() const
{
    const RyItemSelectionModel* selection = rulesTable_->selectionModel();
    if (selection == nullptr || !selection->currentIndex().isValid())
        return RyModelIndex();
    return rulesProxy_->mapToSource(selection->currentIndex());
}
