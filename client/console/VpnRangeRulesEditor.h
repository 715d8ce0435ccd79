// VpnRangeRulesEditor: the "DESTINATION RANGES" card of the "Filtering" tab.
// A summary line, a search field with "New Allow", "New Block" and "Delete",
// a table of the rules (VpnRangeRulesModel through a filter proxy, painted
// and edited by VpnRangeRulesDelegate) and a hint line.
//
// The rules and the two comma-separated range edits (allowRangesEdit,
// blockRangesEdit, attached by setRangeEdits and hidden) stay in step both
// ways: a text set from outside is parsed into rows (allow rules first,
// each list in text order) and written back normalised; a change in the
// table rewrites both texts at once. The filter push sends those texts.
//
// Editing: while editingEnabled is false (the agent is not connected or
// filtering is off) the search field, the buttons and the table are
// disabled and every action does nothing; the rules stay listed and the
// texts keep them, so switching filtering on again brings them back.
//
// Opening a rule's cell (editRule) first brings the proxy's mapping up to
// date (the mapping call does so after the reset a new rule raises) and
// opens nothing for a rule the search filter hides.
//
// Deleting: the row under the current cell is taken first, then an open
// cell editor is committed and closed, then that row is removed when it is
// still below the row count; a reset raised by the commit does not move
// the removal to another row.
//
// Ownership: every child widget, the model and the proxy belong to the
// editor; the range edits do not. GUI thread only.
#pragma once

#include "core/gui/itemviews/RyModelIndex.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"

class RyLabel;
class RyLineEdit;
class RyPushButton;
class RySortFilterProxyModel;
class RyTableView;
class VpnRangeRulesDelegate;
class VpnRangeRulesModel;

class VpnRangeRulesEditor : public RyWidget {
public:
    RY_OBJECT_CLASS(VpnRangeRulesEditor, RyWidget)

    explicit VpnRangeRulesEditor(RyWidget* parent = nullptr);
    ~VpnRangeRulesEditor() override;

    // ---- parts ---------------------------------------------------------------
    VpnRangeRulesModel* rulesModel() const noexcept { return rulesModel_; }
    RySortFilterProxyModel* rulesProxy() const noexcept { return rulesProxy_; }
    RyTableView* rulesTable() const noexcept { return rulesTable_; }
    RyLabel* summaryLabel() const noexcept { return summaryLabel_; }
    RyLineEdit* searchEdit() const noexcept { return searchEdit_; }
    RyPushButton* newAllowButton() const noexcept { return newAllowButton_; }
    RyPushButton* newBlockButton() const noexcept { return newBlockButton_; }
    RyPushButton* deleteButton() const noexcept { return deleteButton_; }
    RyLabel* hintLabel() const noexcept { return hintLabel_; }
    RyLineEdit* allowRangesEdit() const noexcept { return allowRangesEdit_.data(); }
    RyLineEdit* blockRangesEdit() const noexcept { return blockRangesEdit_.data(); }
    bool editingEnabled() const noexcept { return editingEnabled_; }
    bool isSyncingRangeTexts() const noexcept { return syncingRangeTexts_; }

    // ---- operations ------------------------------------------------------------
    // Stores both (either may be null), hides the given ones, reloads the
    // rules whenever one's text changes from outside, and loads once.
    void setRangeEdits(RyLineEdit* allowEdit, RyLineEdit* blockEdit);
    // Clamped to 0..2; on a change the model's mode and its "modelReset".
    void setRangeMode(int mode);
    // Disabling commits and closes an open cell editor first. Sets the
    // enabled state of the search field, the two "New" buttons and the
    // table, then the delete button's.
    void setEditingEnabled(bool enabled);
    // With both edits attached: the texts from the rows (written only where
    // they differ), guarded so the edits' change does not reload.
    void syncRangeTexts();
    // With both edits attached: the rows from the texts, one "modelReset".
    void loadRangeTexts();
    // "<mode sentence>  |  Allow: <n>  |  Block: <n>".
    void updateSummary();
    // Enabled while editing is on and the table has a current cell.
    void updateDeleteButton();
    // While editing: clears a non-blank search, adds a draft rule and opens
    // its range cell.
    void newRule(bool allow);
    // The same with kind 1 for allow, anything else block.
    void newRule(int kind) { newRule(kind == 1); }
    // Selects the source cell's row (column 0 selected, the cell current,
    // the anchor on column 0), scrolls the cell into view and opens its
    // editor. Nothing without a selection model, for an invalid cell or a
    // rule the filter hides.
    void editRule(int row, int column);
    void selectAndEditCell(int row, int column) { editRule(row, column); }
    void selectAndEdit(int row, int column) { editRule(row, column); }
    // See the header comment. Nothing while editing is off.
    void deleteSelectedRule();
    // The source index of the table's current cell; invalid without one.
    RyModelIndex currentSourceIndex() const;

private:
    void onRulesChanged_();

    VpnRangeRulesModel* rulesModel_ = nullptr;
    RySortFilterProxyModel* rulesProxy_ = nullptr;
    RyLabel* summaryLabel_ = nullptr;
    RyLineEdit* searchEdit_ = nullptr;
    RyPushButton* newAllowButton_ = nullptr;
    RyPushButton* newBlockButton_ = nullptr;
    RyPushButton* deleteButton_ = nullptr;
    RyTableView* rulesTable_ = nullptr;
    VpnRangeRulesDelegate* delegate_ = nullptr;
    RyLabel* hintLabel_ = nullptr;
    RyPointer<RyLineEdit> allowRangesEdit_;
    RyPointer<RyLineEdit> blockRangesEdit_;
    bool syncingRangeTexts_ = false;
    bool editingEnabled_ = true;
};
