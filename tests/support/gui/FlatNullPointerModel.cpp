/*
 * Serves a rectangular grid of texts through the item model interface. The constructor and setRows
 * both bring each row to exactly columns_ cells, and later reads and writes depend on that,
 * because owns compares an index with the row count and columns_ and not with the length of a row.
 * Indexes carry a position and no row identity, so one kept across setRows addresses whatever text
 * now sits there.
 */
#include "FlatNullPointerModel.h"

#include <string>
#include <utility>

FlatNullPointerModel::FlatNullPointerModel(std::vector<std::vector<RyString>> rows, int columns, int editableColumn)
    : rows_(std::move(rows)), columns_(columns), editableColumn_(editableColumn)
{
    // resize also cuts: with 3 columns, a row of 2 texts gains an empty one and a row of 5 loses
    // its last two.
    for (auto& row : rows_)
        row.resize(static_cast<std::size_t>(columns_));
}

void FlatNullPointerModel::setRows(std::vector<std::vector<RyString>> rows)
{
    rows_ = std::move(rows);
    for (auto& row : rows_)
        row.resize(static_cast<std::size_t>(columns_));
    // Emitted only after the new rows have their full width, so a slot that reads the model back
    // finds every cell present.
    modelReset();
}

const RyString& FlatNullPointerModel::text(int row, int column) const
{
    // Unlike data, which answers an empty value for a foreign index, at() throws
    // std::out_of_range; a negative number becomes huge in the cast and throws too.
    return rows_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(column));
}

bool FlatNullPointerModel::owns(const RyModelIndex& index) const
{
    return index.isValid() && index.model() == this && index.row() < static_cast<int>(rows_.size()) &&
           index.column() < columns_;
}

RyModelIndex FlatNullPointerModel::index(int row, int column, const RyModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= static_cast<int>(rows_.size()) || column >= columns_)
        return RyModelIndex();
    return RyModelIndex(row, column, nullptr, this);
}

RyModelIndex FlatNullPointerModel::parent(const RyModelIndex& /*index*/) const
{
    return RyModelIndex();
}

int FlatNullPointerModel::rowCount(const RyModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FlatNullPointerModel::columnCount(const RyModelIndex& /*parent*/) const
{
    return columns_;
}

RyAny FlatNullPointerModel::data(const RyModelIndex& index, int role) const
{
    if (!owns(index))
        return RyAny();
    if (role == RyItemRole::Display || role == RyItemRole::Edit)
        return RyAny(text(index.row(), index.column()));
    // The column plays no part, so each cell of row 2 answers "row2".
    if (role == RyItemRole::ModelSpecific)
        return RyAny(RyString("row" + std::to_string(index.row())));
    return RyAny();
}

bool FlatNullPointerModel::setData(const RyModelIndex& index, const RyAny& value, int role)
{
    // A refused write leaves the text alone and emits nothing. Edit and Display are both accepted
    // because they read the same stored text.
    if (!owns(index) || index.column() != editableColumn_ ||
        (role != RyItemRole::Edit && role != RyItemRole::Display) || !value.canConvert<RyString>())
        return false;
    // Stored before dataChanged, so a slot that calls data gets the new text.
    rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())] = value.toString();
    dataChanged(index, index);
    return true;
}

int FlatNullPointerModel::flags(const RyModelIndex& index) const
{
    if (!owns(index))
        return 0;
    int bits = RyItemFlag::Valid | RyItemFlag::Enabled;
    if (index.column() == editableColumn_)
        bits |= RyItemFlag::Editable;
    return bits;
}
