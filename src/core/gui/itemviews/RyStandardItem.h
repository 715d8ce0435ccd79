// RyStandardItem: one cell of a RyStandardItemModel and the parent of the
// rows below it.
//
// An item holds a display text, an edit text (answered for the Edit role once
// set, the display text until then), a tool tip, an image value (role 1, kept
// as a plain RyAny), an editable flag, its place (parent, row, column) and its
// child rows. It owns its children: destroying an item or clearChildren()
// deletes the whole subtree, walking it with a work list so a deep tree never
// deepens the stack (GUI code runs on small fiber stacks). Stored cells are
// never null. Not copyable; used on the GUI thread only.
#pragma once

#include "core/types/RyAny.h"
#include "core/types/RyString.h"

#include <vector>

class RyStandardItem {
public:
    using Row = std::vector<RyStandardItem*>;

    explicit RyStandardItem(const RyString& text = RyString());
    ~RyStandardItem();

    RyStandardItem(const RyStandardItem&) = delete;
    RyStandardItem& operator=(const RyStandardItem&) = delete;

    const RyString& text() const noexcept { return text_; }
    void setText(const RyString& text) { text_ = text; }
    // The Edit role's value: the edit text once set, else the display text.
    const RyString& editText() const noexcept { return editTextSet_ ? editText_ : text_; }
    bool hasEditText() const noexcept { return editTextSet_; }
    void setEditText(const RyString& text);
    const RyString& toolTip() const noexcept { return toolTip_; }
    void setToolTip(const RyString& text) { toolTip_ = text; }
    // A copy of the image value (empty until set).
    RyAny image() const { return image_; }
    void setImage(const RyAny& image) { image_ = image; }
    bool isEditable() const noexcept { return editable_; }
    void setEditable(bool editable) noexcept { editable_ = editable; }

    RyStandardItem* parent() const noexcept { return parent_; }
    int row() const noexcept { return row_; }
    int column() const noexcept { return column_; }
    void setPosition(RyStandardItem* parent, int row, int column) noexcept;

    int rowCount() const noexcept { return static_cast<int>(children_.size()); }
    // The child at (row, column); null for a negative or too large row or
    // column.
    RyStandardItem* child(int row, int column) const noexcept;
    const std::vector<Row>& childRows() const noexcept { return children_; }

    // Takes ownership of `items` as one new child row at the end. Each null
    // cell becomes a new item with empty text; every cell gets this item as
    // parent, the new row number and its position in the list.
    void appendRowItems(Row items);
    // Deletes every descendant; this item stays.
    void clearChildren();
    // Reorders the child rows with `less` (stable) and renumbers every child.
    // Used by the model's sort, which visits the items itself.
    template <typename Less>
    void sortChildRows(Less less);

private:
    void renumberChildren_() noexcept;

    RyString text_;
    RyString editText_;
    RyString toolTip_;
    RyAny image_;
    bool editable_ = false;
    bool editTextSet_ = false;
    RyStandardItem* parent_ = nullptr;
    int row_ = -1;
    int column_ = -1;
    std::vector<Row> children_;
};

#include <algorithm>

template <typename Less>
void RyStandardItem::sortChildRows(Less less)
{
    if (children_.size() < 2)
        return;
    std::stable_sort(children_.begin(), children_.end(), less);
    renumberChildren_();
}
