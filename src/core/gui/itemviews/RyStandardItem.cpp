/*
 * Keeps a tree of items as rows of owned child pointers, with each child storing its parent, row
 * and column. Adding a row sets those positions, and renumberChildren_() rewrites them from where
 * the cells now stand. Clearing frees a whole subtree with a loop, and the destructor relies on
 * it.
 */
#include "core/gui/itemviews/RyStandardItem.h"

#include <utility>

RyStandardItem::RyStandardItem(const RyString& text) : text_(text) {}

RyStandardItem::~RyStandardItem()
{
    clearChildren();
}

void RyStandardItem::setEditText(const RyString& text)
{
    editText_ = text;
    // The flag tells an edit text that was set to empty from one that was never set.
    editTextSet_ = true;
}

void RyStandardItem::setPosition(RyStandardItem* parent, int row, int column) noexcept
{
    parent_ = parent;
    row_ = row;
    column_ = column;
}

RyStandardItem* RyStandardItem::child(int row, int column) const noexcept
{
    if (row < 0 || row >= rowCount())
        return nullptr;
    const Row& cells = children_[static_cast<std::size_t>(row)];
    if (column < 0 || column >= static_cast<int>(cells.size()))
        return nullptr;
    return cells[static_cast<std::size_t>(column)];
}

void RyStandardItem::appendRowItems(Row items)
{
    const int row = rowCount();
    for (std::size_t column = 0; column < items.size(); ++column) {
        // Gaps are filled with empty items because clearChildren() and renumberChildren_() use
        // each cell without a null check.
        if (items[column] == nullptr)
            items[column] = new RyStandardItem();
        items[column]->setPosition(this, row, static_cast<int>(column));
    }
    children_.push_back(std::move(items));
}

void RyStandardItem::clearChildren()
{
    // Each item is emptied of its children before it is deleted, so no
    // destructor below this one ever has a subtree left to walk.
    std::vector<RyStandardItem*> pending;
    for (Row& cells : children_)
        pending.insert(pending.end(), cells.begin(), cells.end());
    children_.clear();
    while (!pending.empty()) {
        RyStandardItem* item = pending.back();
        pending.pop_back();
        for (Row& cells : item->children_)
            pending.insert(pending.end(), cells.begin(), cells.end());
        // These children are already in pending; left in the list, they would be deleted a second
        // time by the item's destructor.
        item->children_.clear();
        delete item;
    }
}

void RyStandardItem::renumberChildren_() noexcept
{
    for (std::size_t row = 0; row < children_.size(); ++row) {
        Row& cells = children_[row];
        for (std::size_t column = 0; column < cells.size(); ++column)
            cells[column]->setPosition(this, static_cast<int>(row), static_cast<int>(column));
    }
}
