// VpnRangeRulesDelegate: paints and edits the cells of the rules table.
//
// Painting (nothing without a painter or for an invalid index):
// - column 0, the kind as a pill: "Allow" fill rgb(51, 123, 147) border
//   rgb(83, 160, 186); anything else fill rgb(132, 74, 74) border
//   rgb(182, 104, 104);
// - column 2, the state as a pill: "Active" rgb(40, 108, 86) / rgb(66, 152,
//   122), "Invalid" rgb(123, 59, 59) / rgb(182, 96, 96), "Draft" rgb(101,
//   84, 47) / rgb(165, 130, 67), anything else rgb(60, 75, 84) / rgb(78, 96,
//   107);
// - column 1, the range: the cidr of a valid rule, else its text, or
//   "Double-click to add a CIDR range" for a draft, one line in {x + 12, y,
//   max(w - 24, 0), h}, "Segoe UI" 10 pt weight 500 (400 for the
//   placeholder), in the colour of its case and of the row's selection.
//
// Editors: column 0 a combo box with "Allow" and "Block", column 1 an empty
// line edit with the placeholder "10.44.0.0/24 or 192.168.10.12", column 2
// none. The combo box writes its index as an int, the line edit its text,
// both with role 2; the model validates. Editors sit at (x + 6, y + 4) with
// size (max(w - 12, 0), max(h - 8, 0)).
//
// No state. GUI thread only.
#pragma once

#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/painting/RyPaintColor.h"

// One pill in `cell`: height max(h - 12, 24), vertically centred; x + 6;
// width min(max(w - 12, 0), max(text width + 20, 72)) with the text
// measured in "Segoe UI" 9 pt weight 600; radius height / 2, border 1; the
// text centred (flags 37) in rgb(244, 247, 248). Nothing for a null painter.
void drawRulePill(RyPainter* painter, const RyRect& cell, const RyString& text, const RyPaintColor& fill,
                  const RyPaintColor& border);
// The rectangle drawRulePill fills for `cell` and `text`.
RyRect rulePillRect(const RyRect& cell, const RyString& text);

class VpnRangeRulesDelegate : public RyStyledItemDelegate {
public:
    RY_OBJECT_CLASS(VpnRangeRulesDelegate, RyStyledItemDelegate)

    explicit VpnRangeRulesDelegate(RyObject* parent = nullptr);
    ~VpnRangeRulesDelegate() override;

    void paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index) override;
    // 0 x 38.
    RySize sizeHint(const RyItemPaintOption& option, const RyModelIndex& index) override;
    RyWidget* createEditor(RyWidget* parent, const RyItemPaintOption& option, const RyModelIndex& index) override;
    // A combo box: index 1 for "block" (any case), else 0. A line edit: the
    // rule's text as entered, all selected, the cursor at its end.
    void setEditorData(RyWidget* editor, const RyModelIndex& index) override;
    void setModelData(RyWidget* editor, RyAbstractItemModel* model, const RyModelIndex& index) override;
    void updateEditorGeometry(RyWidget* editor, const RyItemPaintOption& option, const RyModelIndex& index) override;
};
