// FlatNullPointerModel: a flat table whose every index carries a null
// internal pointer, shaped like the console's rule model: rows of texts, one
// editable column, a role-100 text per row ("row<N>"), and setData that
// emits "dataChanged"(cell, cell) and never a reset. setRows replaces the
// texts and emits "modelReset".
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"

#include <vector>

class FlatNullPointerModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(FlatNullPointerModel, RyAbstractItemModel)

    // rows[r][c] is the Display text of (r, c); every row has `columns`
    // cells (missing ones read empty). Column `editableColumn` is editable.
    FlatNullPointerModel(std::vector<std::vector<RyString>> rows, int columns, int editableColumn = 1);

    void setRows(std::vector<std::vector<RyString>> rows);
    const RyString& text(int row, int column) const;

    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;
    bool setData(const RyModelIndex& index, const RyAny& value, int role = RyItemRole::Edit) override;
    int flags(const RyModelIndex& index) const override;

private:
    bool owns(const RyModelIndex& index) const;

    std::vector<std::vector<RyString>> rows_;
    int columns_;
    int editableColumn_;
};
