// RyModelIndex: a plain snapshot naming one cell of an item model.
//
// Four fields: row, column, an untyped internal pointer the model chose for
// the cell (the standard model puts the item there; flat models may leave it
// null) and the model that made it. The default index is the invalid one
// (-1, -1, null, null), which stands for the invisible root when passed as a
// parent. An index is valid when its model is set and row and column are 0 or
// more, whatever its pointer. Equality compares all four fields.
//
// An index is never updated: after a "modelReset" its holder finds the cell
// again. Nobody owns an index; copy it freely on any thread, but use it only
// with its model's thread.
#pragma once

class RyAbstractItemModel;

class RyModelIndex {
public:
    RyModelIndex() = default;
    RyModelIndex(int row, int column, void* internalPointer, const RyAbstractItemModel* model) noexcept
        : row_(row), column_(column), internalPointer_(internalPointer), model_(model)
    {
    }

    int row() const noexcept { return row_; }
    int column() const noexcept { return column_; }
    void* internalPointer() const noexcept { return internalPointer_; }
    const RyAbstractItemModel* model() const noexcept { return model_; }

    bool isValid() const noexcept { return model_ != nullptr && row_ >= 0 && column_ >= 0; }

    friend bool operator==(const RyModelIndex& a, const RyModelIndex& b) noexcept
    {
        return a.row_ == b.row_ && a.column_ == b.column_ && a.internalPointer_ == b.internalPointer_ &&
               a.model_ == b.model_;
    }

private:
    int row_ = -1;
    int column_ = -1;
    void* internalPointer_ = nullptr;
    const RyAbstractItemModel* model_ = nullptr;
};
