/*
 * Answers the item-view model interface from a tree of heap items under a hidden root. An index is
 * a row, a column and a raw item pointer: index() builds one from the item it finds, and later
 * calls turn it back into that item. Two lookups do this: itemFromIndex() maps an invalid index to
 * the root, for walking the tree, while ownItem_() maps it to null, so the root is never read or
 * written as a cell. Structural changes are complete before modelReset() runs, because its
 * listeners may query the model at once.
 */
#include "core/gui/itemviews/RyStandardItemModel.h"

#include <vector>

RyStandardItemModel::RyStandardItemModel(int rows, int columns, RyObject* parent)
    : RyAbstractItemModel(parent), root_(new RyStandardItem()), columnCount_(columns > 0 ? columns : 1)
{
    // Null cells are enough, since appendRowItems() turns each into an empty item: (2, 3) gives
    // two rows of three items. A negative row count never enters the loop.
    for (int row = 0; row < rows; ++row)
        root_->appendRowItems(RyStandardItem::Row(static_cast<std::size_t>(columnCount_), nullptr));
}

RyStandardItemModel::~RyStandardItemModel()
{
    delete root_;
}

void RyStandardItemModel::appendRow(RyStandardItem* item)
{
    // The row is padded to the model's width, which is at least 1, so cells[0] exists even for a
    // default model.
    RyStandardItem::Row cells(static_cast<std::size_t>(columnCount_), nullptr);
    cells[0] = item;
    root_->appendRowItems(std::move(cells));
    modelReset();
}

void RyStandardItemModel::clear()
{
    delete root_;
    // The new root must be in place before the reset goes out: a listener that asks for rowCount()
    // then reads a live, empty root and not the deleted one.
    root_ = new RyStandardItem();
    modelReset();
}

void RyStandardItemModel::setHorizontalHeaderLabels(const RyList<RyString>& labels)
{
    headerLabels_ = labels;
}

RyStandardItem* RyStandardItemModel::itemFromIndex(const RyModelIndex& index) const
{
    if (!index.isValid())
        return root_;
    if (index.model() != this)
        return nullptr;
    return static_cast<RyStandardItem*>(index.internalPointer());
}

RyStandardItem* RyStandardItemModel::ownItem_(const RyModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    return static_cast<RyStandardItem*>(index.internalPointer());
}

RyString RyStandardItemModel::sortText(const RyStandardItem::Row& row, int column)
{
    if (column < 0 || column >= static_cast<int>(row.size()))
        return RyString();
    const RyStandardItem* item = row[static_cast<std::size_t>(column)];
    return item ? item->text() : RyString();
}

RyModelIndex RyStandardItemModel::index(int row, int column, const RyModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= columnCount_)
        return RyModelIndex();
    // A parent of another model gives null here and so an invalid index. The upper row bound is
    // left to child(), which also answers null for a row shorter than columnCount_.
    RyStandardItem* parentItem = itemFromIndex(parent);
    if (parentItem == nullptr)
        return RyModelIndex();
    RyStandardItem* item = parentItem->child(row, column);
    if (item == nullptr)
        return RyModelIndex();
    return RyModelIndex(row, column, item, this);
}

RyModelIndex RyStandardItemModel::parent(const RyModelIndex& index) const
{
    const RyStandardItem* item = ownItem_(index);
    // Top-level items report an invalid parent, which keeps the root hidden from views.
    // itemFromIndex() maps that invalid index back to the root, so a walk up and down the tree
    // agrees.
    if (item == nullptr || item->parent() == nullptr || item->parent() == root_)
        return RyModelIndex();
    RyStandardItem* parentItem = item->parent();
    return RyModelIndex(parentItem->row(), 0, parentItem, this);
}

int RyStandardItemModel::rowCount(const RyModelIndex& parent) const
{
    const RyStandardItem* item = itemFromIndex(parent);
    return item ? item->rowCount() : 0;
}

int RyStandardItemModel::columnCount(const RyModelIndex& /*parent*/) const
{
    return columnCount_;
}

RyAny RyStandardItemModel::data(const RyModelIndex& index, int role) const
{
    const RyStandardItem* item = ownItem_(index);
    if (item == nullptr)
        return RyAny();
    switch (role) {
    case RyItemRole::Display:
        return RyAny(item->text());
    case RyItemRole::Image:
        return item->image();
    case RyItemRole::Edit:
        return RyAny(item->editText());
    case RyItemRole::ToolTip:
        return RyAny(item->toolTip());
    default:
        return RyAny();
    }
}

bool RyStandardItemModel::setData(const RyModelIndex& index, const RyAny& value, int role)
{
    RyStandardItem* item = ownItem_(index);
    if (item == nullptr ||
        (role != RyItemRole::Display && role != RyItemRole::Edit && role != RyItemRole::ToolTip))
        return false;
    // The editable flag guards the Edit role alone; Display and ToolTip can be written on a
    // read-only item.
    if (role == RyItemRole::Edit && !item->isEditable())
        return false;
    if (!value.canConvert<RyString>())
        return false;
    const RyAny converted = value.convert<RyString>();
    // The converted value is checked again because get() below needs it to hold a RyString; a
    // conversion that ended in another type changes nothing.
    if (converted.typeName() != ry::plat::typeNameOf<RyString>())
        return false;
    const RyString& text = converted.get<RyString>();
    if (role == RyItemRole::Display)
        item->setText(text);
    else if (role == RyItemRole::Edit)
        item->setEditText(text);
    else
        item->setToolTip(text);
    dataChanged(index, index);
    return true;
}

RyAny RyStandardItemModel::headerData(int section, int orientation, int role) const
{
    if (orientation != RyOrientation::Horizontal || role != RyItemRole::Display || section < 0 ||
        section >= static_cast<int>(headerLabels_.size()))
        return RyAny();
    return RyAny(headerLabels_.at(static_cast<std::size_t>(section)));
}

void RyStandardItemModel::sort(int column, int order)
{
    if (root_ == nullptr || column < 0 || column >= columnCount_)
        return;
    const auto less = [column, order](const RyStandardItem::Row& a, const RyStandardItem::Row& b) {
        const int result = sortText(a, column).compare(sortText(b, column), RyCaseSensitivity::Insensitive);
        // Equal texts answer false in both directions, so the stable sort keeps their earlier
        // order when descending too; negating the ascending test would break that.
        return order == RySortOrder::Ascending ? result < 0 : result > 0;
    };
    // Each item's rows sort independently of the others, so the visiting
    // order does not change the result; a work list keeps deep trees off the
    // fiber stack.
    std::vector<RyStandardItem*> pending{root_};
    while (!pending.empty()) {
        RyStandardItem* item = pending.back();
        pending.pop_back();
        item->sortChildRows(less);
        for (const RyStandardItem::Row& cells : item->childRows()) {
            for (RyStandardItem* cell : cells) {
                if (cell != nullptr && cell->rowCount() > 0)
                    pending.push_back(cell);
            }
        }
    }
    modelReset();
}

int RyStandardItemModel::flags(const RyModelIndex& index) const
{
    const RyStandardItem* item = ownItem_(index);
    if (item == nullptr)
        return 0;
    int bits = RyItemFlag::Valid | RyItemFlag::Enabled;
    if (item->isEditable())
        bits |= RyItemFlag::Editable;
    return bits;
}
