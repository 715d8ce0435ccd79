/*
 * Backs a flat table with one heap-allocated token per row, whose address becomes the internal
 * pointer of that row's indexes. Cell texts are computed from the position on each read, so sort
 * moves tokens between rows while the shown texts stay as they were, and setData collects its
 * writes in a separate map. An index passed to data, setData or flags must equal the one index()
 * would make now for the same cell.
 */
#include "GridTestModel.h"

#include <algorithm>
#include <string>

GridTestModel::GridTestModel(int rows, int columns) : columns_(columns)
{
    // Held by unique_ptr so that a token keeps its address when the vector grows or sort reorders
    // it; indexes and rowToken hand that address out.
    for (int r = 0; r < rows; ++r)
        rows_.push_back(std::make_unique<RowToken>(RowToken{r}));
}

GridTestModel::~GridTestModel() = default;

void GridTestModel::setShape(int rows, int columns)
{
    // Rows go from the end of the current order: 5 rows sorted descending and then cut to 3 keep
    // the tokens numbered 4, 3 and 2.
    while (static_cast<int>(rows_.size()) > rows)
        rows_.pop_back();
    while (static_cast<int>(rows_.size()) < rows)
        rows_.push_back(std::make_unique<RowToken>(RowToken{static_cast<int>(rows_.size())}));
    columns_ = columns;
    modelReset();
}

void GridTestModel::setHeaderText(int section, int role, const RyString& text)
{
    // No signal goes out, so a view sees the text when it next asks headerData. A second call for
    // the same section and role replaces the first.
    header_[{section, role}] = text;
}

void* GridTestModel::rowToken(int row) const
{
    return rows_.at(static_cast<std::size_t>(row)).get();
}

RyModelIndex GridTestModel::index(int row, int column, const RyModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= static_cast<int>(rows_.size()) || column >= columns_)
        return RyModelIndex();
    return RyModelIndex(row, column, rows_[static_cast<std::size_t>(row)].get(), this);
}

RyModelIndex GridTestModel::parent(const RyModelIndex&) const
{
    return RyModelIndex();
}

int GridTestModel::rowCount(const RyModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int GridTestModel::columnCount(const RyModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns_;
}

RyAny GridTestModel::data(const RyModelIndex& index, int role) const
{
    // An index that index() can't reproduce, such as one beyond a shrunken shape, gets an empty
    // value.
    if (index.model() != this || this->index(index.row(), index.column()) != index)
        return RyAny();
    const std::string cell = std::to_string(index.row()) + "," + std::to_string(index.column());
    if (role == RyItemRole::Display || role == RyItemRole::Edit)
        return RyAny(RyString(cell));
    if (role == RyItemRole::ToolTip)
        return RyAny(RyString("tip " + cell));
    return RyAny();
}

bool GridTestModel::setData(const RyModelIndex& index, const RyAny& value, int role)
{
    if (role != RyItemRole::Edit || index.model() != this || this->index(index.row(), index.column()) != index)
        return false;
    // Keyed by position, not by token, so an entry does not follow its row through sort; data
    // still answers "r,c" afterwards.
    written[{index.row(), index.column()}] = value.toString();
    dataChanged(index, index);
    return true;
}

RyAny GridTestModel::headerData(int section, int orientation, int role) const
{
    // Counted before the orientation check, so vertical requests, which get an empty value, count
    // too.
    ++headerDataCalls;
    if (orientation != RyOrientation::Horizontal)
        return RyAny();
    const auto found = header_.find({section, role});
    return found == header_.end() ? RyAny() : RyAny(found->second);
}

void GridTestModel::sort(int column, int order)
{
    ++sortCalls;
    lastSortColumn = column;
    lastSortOrder = order;
    // The column is only recorded; the order depends on the token numbers alone. Swapping the
    // unique_ptrs leaves the tokens in place: 3 new rows sorted descending carry 2, 1, 0.
    std::stable_sort(rows_.begin(), rows_.end(), [order](const auto& a, const auto& b) {
        // Any order other than Descending sorts ascending.
        return order == RySortOrder::Descending ? a->original > b->original : a->original < b->original;
    });
    modelReset();
}

int GridTestModel::flags(const RyModelIndex& index) const
{
    if (index.model() != this || this->index(index.row(), index.column()) != index)
        return 0;
    int f = RyItemFlag::Valid | RyItemFlag::Enabled;
    if (index.column() == editableColumn_)
        f |= RyItemFlag::Editable;
    return f;
}
