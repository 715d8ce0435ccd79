// RyStyledItemDelegate: the delegate every list and table view starts with.
// A cell is a rounded, state-coloured background with its display text in
// one vertically centred line; no editor is offered.
//
// Background, first that applies: selected rgb(219, 234, 254), hovered
// rgb(248, 250, 252), alternate rgb(250, 251, 252), else none; radius 10,
// no border. Text rgb(30, 64, 175) when selected, else rgb(15, 23, 42), in
// the cell narrowed by 12 on each side (width not below 0). The enabled and
// focus flags do not change the look. The painter clips text to its
// rectangle, so a cell too narrow for any text still draws none outside it.
//
// Size hint: text width + 24 by max(line height + 12, 28); 0 x 0 for an
// invalid index.
//
// Derived delegates replace painting, sizing and the editor operations.
// Threads: the GUI thread.
#pragma once

#include "core/gui/itemviews/RyItemPaintOption.h"
#include "core/gui/itemviews/RyModelIndex.h"
#include "core/gui/widgets/RySize.h"
#include "core/object/RyObject.h"

class RyAbstractItemModel;
class RyPainter;
class RyWidget;

class RyStyledItemDelegate : public RyObject {
public:
    RY_OBJECT_CLASS(RyStyledItemDelegate, RyObject)

    explicit RyStyledItemDelegate(RyObject* parent = nullptr);
    ~RyStyledItemDelegate() override;

    // Nothing for a null painter or an invalid index.
    virtual void paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index);
    virtual RySize sizeHint(const RyItemPaintOption& option, const RyModelIndex& index);
    // Null: no editor.
    virtual RyWidget* createEditor(RyWidget* parent, const RyItemPaintOption& option, const RyModelIndex& index);
    virtual void setEditorData(RyWidget* editor, const RyModelIndex& index);
    virtual void setModelData(RyWidget* editor, RyAbstractItemModel* model, const RyModelIndex& index);
    virtual void updateEditorGeometry(RyWidget* editor, const RyItemPaintOption& option, const RyModelIndex& index);

    // The cell's Display data as text; empty for an invalid index.
    static RyString displayText(const RyModelIndex& index);
    // The rectangle the text is drawn in: x + 12, width - 24 (at least 0).
    static RyRect textRect(const RyRect& cell);
};
