// RyStandardItemModel: the general-purpose tree model, made of
// RyStandardItem rows under an invisible root item.
//
// Each index carries its item as the internal pointer, which proxies use to
// map rows back. One column count (at least 1) holds for the whole tree.
// Every structural change (appendRow, clear, sort) emits one "modelReset";
// setData emits "dataChanged"(index, index), also when the text is unchanged.
//
// Ownership: the model owns every item; appendRow takes the item it is
// given. Indexes hold raw item pointers: after clear() earlier indexes name
// deleted items, after sort() they name the right items at stale rows, so
// holders find their cells again on "modelReset". An index of another model
// is answered empty (data), 0 (flags) and false (setData). Deep trees are
// sorted and deleted with work lists, not recursion. GUI thread only.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyStandardItem.h"
#include "core/types/RyList.h"

class RyStandardItemModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(RyStandardItemModel, RyAbstractItemModel)

    // `rows` rows of `columns` empty items (columns <= 0 gives 1); emits
    // nothing.
    explicit RyStandardItemModel(int rows = 0, int columns = 1, RyObject* parent = nullptr);
    ~RyStandardItemModel() override;

    // A new top-level row: `item` (owned from now on; null gives an empty
    // item) in column 0, empty items in the other columns. One "modelReset".
    void appendRow(RyStandardItem* item);
    // Deletes every item; the column count and header labels stay. One
    // "modelReset".
    void clear();
    // Stores the horizontal header labels by section; emits nothing.
    void setHorizontalHeaderLabels(const RyList<RyString>& labels);

    RyStandardItem* invisibleRootItem() const noexcept { return root_; }
    // The root for an invalid index, the index's item when it belongs to this
    // model, null for an index of another model.
    RyStandardItem* itemFromIndex(const RyModelIndex& index) const;
    // The text of row[column]; empty for a negative column, one outside the
    // row or a missing item. The sort key of sort().
    static RyString sortText(const RyStandardItem::Row& row, int column);

    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    // Display: text; Image: the image value; Edit: the edit text, else the
    // text; ToolTip: the tool tip; anything else empty.
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;
    // Display, Edit (editable items only) and ToolTip. The value must convert
    // to text through RyAny's converters, else nothing changes and the answer
    // is false.
    bool setData(const RyModelIndex& index, const RyAny& value, int role = RyItemRole::Edit) override;
    // The label of `section` for Horizontal + Display; otherwise empty.
    RyAny headerData(int section, int orientation, int role = RyItemRole::Display) const override;
    // Stable sort of every item's child rows by the ASCII lower-cased text at
    // `column`, compared as signed bytes (so bytes 0x80 and above sort before
    // the ASCII letters). A column outside the model does nothing and emits
    // nothing; otherwise one "modelReset", even for a single row.
    void sort(int column, int order = RySortOrder::Ascending) override;
    // 5 for a valid index of this model, 7 when its item is editable; else 0.
    int flags(const RyModelIndex& index) const override;

private:
    RyStandardItem* ownItem_(const RyModelIndex& index) const;

    RyStandardItem* root_;
    int columnCount_;
    RyList<RyString> headerLabels_;
};
