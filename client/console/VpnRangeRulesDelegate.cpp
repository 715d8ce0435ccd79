/*
 * Draws the cells of a rules table and supplies their editors. Painting asks the model for a
 * rule's roles: the kind and the state become pills sized from their measured text, and the range
 * becomes one line of text. Editing passes through createEditor, setEditorData,
 * updateEditorGeometry and setModelData, where the widget's type decides how a value is read or
 * written. Nothing is kept between calls, so a repaint shows what the model answers at that
 * moment.
 */
#include "client/console/VpnRangeRulesDelegate.h"

#include "client/console/ConsoleTheme.h"
#include "client/console/VpnRangeRules.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLineEdit.h"

#include <algorithm>

namespace {

// DrawText flags: centred both ways on one line (37), left and vertically
// centred on one line (36).
constexpr int kPillTextFlags = 37;
constexpr int kRangeTextFlags = 36;

// Shared by rulePillRect, which measures with it, and drawRulePill, which draws with it; two
// different fonts would give a pill that does not fit its text.
RyFont pillFont()
{
    return RyFont(RyString("Segoe UI"), 9, 600);
}

// Uses the model without a check, so a caller must have ruled out a null one first, as paint and
// setEditorData do.
RyString roleText(const RyModelIndex& index, int role)
{
    return index.model()->data(index, role).toString();
}

struct PillColours {
    RyPaintColor fill;
    RyPaintColor border;
};

// Compares a lowered copy, so "ALLOW" and "Allow" look the same; any other kind, an empty one
// included, takes the second pair.
PillColours kindColours(const RyString& kind)
{
    RyString lower = kind;
    lower.toLowerInPlace();
    if (lower == "allow")
        return {RyPaintColor(51, 123, 147), RyPaintColor(83, 160, 186)};
    return {RyPaintColor(132, 74, 74), RyPaintColor(182, 104, 104)};
}

// Compares the state as spelled, without the lowering that kindColours does; an unknown state
// falls through to the last pair.
PillColours stateColours(const RyString& state)
{
    if (state == "Active")
        return {RyPaintColor(40, 108, 86), RyPaintColor(66, 152, 122)};
    if (state == "Invalid")
        return {RyPaintColor(123, 59, 59), RyPaintColor(182, 96, 96)};
    if (state == "Draft")
        return {RyPaintColor(101, 84, 47), RyPaintColor(165, 130, 67)};
    return {RyPaintColor(60, 75, 84), RyPaintColor(78, 96, 107)};
}

}  // namespace

RyRect rulePillRect(const RyRect& cell, const RyString& text)
{
    // In a cell of 120 x 38 at (0, 0) with a text 30 wide, the height is max(26, 24) = 26, the
    // width min(108, max(50, 72)) = 72 and the top (38 - 26) / 2 = 6. Short words thus share the
    // width 72, and a long one stops at the cell's width less 12.
    const int height = std::max(cell.height - 12, 24);
    const int textWidth = fontTextWidth(pillFont(), text);
    const int width = std::min(std::max(cell.width - 12, 0), std::max(textWidth + 20, 72));
    return RyRect{cell.x + 6, cell.y + (cell.height - height) / 2, width, height};
}

void drawRulePill(RyPainter* painter, const RyRect& cell, const RyString& text, const RyPaintColor& fill,
                  const RyPaintColor& border)
{
    if (painter == nullptr)
        return;
    const RyRect pill = rulePillRect(cell, text);
    painter->fillRoundedRect(pill, pill.height / 2, fill, border, 1);
    RyFont font = pillFont();
    painter->drawText(pill, text, kPillTextFlags, RyPaintColor(244, 247, 248), font);
}

VpnRangeRulesDelegate::VpnRangeRulesDelegate(RyObject* parent) : RyStyledItemDelegate(parent) {}

VpnRangeRulesDelegate::~VpnRangeRulesDelegate() = default;

void VpnRangeRulesDelegate::paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index)
{
    if (painter == nullptr || !index.isValid() || index.model() == nullptr)
        return;
    const RyRect& cell = option.rect;
    if (index.column() == 0) {
        const RyString kind = roleText(index, VpnRangeRulesModel::kKindRole);
        const PillColours colours = kindColours(kind);
        drawRulePill(painter, cell, kind, colours.fill, colours.border);
        return;
    }
    if (index.column() == 2) {
        const RyString state = roleText(index, VpnRangeRulesModel::kStateRole);
        const PillColours colours = stateColours(state);
        drawRulePill(painter, cell, state, colours.fill, colours.border);
        return;
    }
    const bool valid = index.model()->data(index, VpnRangeRulesModel::kValidRole).toBool();
    const RyString text = roleText(index, VpnRangeRulesModel::kTextRole);
    // A draft is recognised by its blank text, not by its state, and is tested before validity
    // below, so an empty rule shows the placeholder and not the colour of an invalid one.
    const bool draft = text.trimmed().isEmpty();
    RyString shown = valid ? roleText(index, VpnRangeRulesModel::kCidrRole) : text;
    RyPaintColor colour = option.selected ? RyPaintColor(244, 247, 248) : RyPaintColor(224, 231, 233);
    if (draft) {
        shown = RyString("Double-click to add a CIDR range");
        colour = option.selected ? RyPaintColor(199, 209, 212) : RyPaintColor(135, 154, 160);
    } else if (!valid) {
        colour = option.selected ? RyPaintColor(255, 203, 203) : RyPaintColor(228, 126, 126);
    }
    RyFont font(RyString("Segoe UI"), 10, draft ? 400 : 500);
    // A cell 520 wide at x = 120 gives a text area 496 wide from x = 132; under 24 the width stays
    // at 0 instead of going negative.
    const RyRect area{cell.x + 12, cell.y, std::max(cell.width - 24, 0), cell.height};
    painter->drawText(area, shown, kRangeTextFlags, colour, font);
}

RySize VpnRangeRulesDelegate::sizeHint(const RyItemPaintOption& /*option*/, const RyModelIndex& /*index*/)
{
    // The same 38 that the rules editor sets as its table's row height; change both together.
    return RySize{0, 38};
}

RyWidget* VpnRangeRulesDelegate::createEditor(RyWidget* parent, const RyItemPaintOption& /*option*/,
                                              const RyModelIndex& index)
{
    if (!index.isValid())
        return nullptr;
    if (index.column() == 0) {
        auto* combo = new RyComboBox(parent);
        // The order matters: setEditorData selects these items by position, and setModelData hands
        // that position to the model, 0 for allow and 1 for block.
        combo->addItem(RyString("Allow"));
        combo->addItem(RyString("Block"));
        applyStyleSheet(combo, comboBoxStyleSheet());
        return combo;
    }
    if (index.column() == 1) {
        auto* edit = new RyLineEdit(RyString("10.44.0.0/24 or 192.168.10.12"), parent);
        applyStyleSheet(edit, darkLineEditStyle());
        return edit;
    }
    return nullptr;
}

void VpnRangeRulesDelegate::setEditorData(RyWidget* editor, const RyModelIndex& index)
{
    if (editor == nullptr || !index.isValid() || index.model() == nullptr)
        return;
    if (auto* combo = dynamic_cast<RyComboBox*>(editor)) {
        RyString kind = roleText(index, VpnRangeRulesModel::kKindRole);
        kind.toLowerInPlace();
        combo->setCurrentIndex(kind == "block" ? 1 : 0);
        return;
    }
    if (auto* edit = dynamic_cast<RyLineEdit*>(editor)) {
        const RyString text = roleText(index, VpnRangeRulesModel::kTextRole);
        edit->setText(text);
        // Selecting the whole text lets the first key typed replace the old range.
        edit->setSelection(0, text.size());
    }
}

void VpnRangeRulesDelegate::setModelData(RyWidget* editor, RyAbstractItemModel* model, const RyModelIndex& index)
{
    if (editor == nullptr || model == nullptr)
        return;
    // The result of setData is dropped here and below, so a value the model refuses is not
    // reported from this method.
    if (auto* combo = dynamic_cast<RyComboBox*>(editor)) {
        (void)model->setData(index, RyAny(combo->currentIndex()), RyItemRole::Edit);
        return;
    }
    if (auto* edit = dynamic_cast<RyLineEdit*>(editor))
        (void)model->setData(index, RyAny(edit->getText()), RyItemRole::Edit);
}

void VpnRangeRulesDelegate::updateEditorGeometry(RyWidget* editor, const RyItemPaintOption& option,
                                                 const RyModelIndex& /*index*/)
{
    if (editor == nullptr)
        return;
    const RyRect& cell = option.rect;
    // A cell of 120 x 38 at (0, 0) puts the editor at (6, 4) with size 108 x 30.
    editor->move(cell.x + 6, cell.y + 4);
    editor->resize(std::max(cell.width - 12, 0), std::max(cell.height - 8, 0));
    editor->show();
}
