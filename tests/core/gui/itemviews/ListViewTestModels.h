// Small models and delegates for the list-view suites: a flat model of
// numbered rows whose size and texts a test sets, and a delegate answering
// chosen row heights.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"

#include <string>
#include <vector>

// Rows "row 0", "row 1", ... unless texts are given; tool tips "tip N".
class CountedRowsModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(CountedRowsModel, RyAbstractItemModel)

    explicit CountedRowsModel(int rows = 0, int columns = 1) : rows_(rows), columns_(columns) {}

    // The row count follows the texts while the column count stays. modelReset comes last, so a
    // listener that reads the model during the signal finds the new rows.
    void setTexts(std::vector<RyString> texts)
    {
        texts_ = std::move(texts);
        rows_ = static_cast<int>(texts_.size());
        modelReset();
    }
    void resetTo(int rows)
    {
        rows_ = rows;
        // Without this the old texts would still answer for the first rows instead of "row N".
        texts_.clear();
        modelReset();
    }

    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override
    {
        // In a flat list a valid parent has no children, so it gives an invalid index just as a
        // position outside the size does.
        if (parent.isValid() || row < 0 || column < 0 || row >= rows_ || column >= columns_)
            return {};
        return RyModelIndex(row, column, nullptr, this);
    }
    RyModelIndex parent(const RyModelIndex&) const override { return {}; }
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override
    {
        return parent.isValid() ? 0 : columns_;
    }
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override
    {
        // An index made before the model shrank can still arrive: one with row 5 after resetTo(3)
        // gets an empty value.
        if (!index.isValid() || index.model() != this || index.row() >= rows_)
            return {};
        if (role == RyItemRole::Display) {
            if (static_cast<std::size_t>(index.row()) < texts_.size())
                return RyAny(texts_[static_cast<std::size_t>(index.row())]);
            return RyAny(RyString("row " + std::to_string(index.row())));
        }
        if (role == RyItemRole::ToolTip)
            return RyAny(RyString("tip " + std::to_string(index.row())));
        return {};
    }
    int flags(const RyModelIndex& index) const override
    {
        if (!index.isValid())
            return 0;
        return disabledRow == index.row() ? RyItemFlag::Valid : RyItemFlag::Valid | RyItemFlag::Enabled;
    }

    // The start value -1 matches no row of a valid index, so nothing is disabled at first.
    // Changing it emits no signal.
    int disabledRow = -1;

private:
    int rows_;
    int columns_;
    std::vector<RyString> texts_;
};

// Answers heights[row] (the last one for rows beyond the list).
class ChosenHeightDelegate : public RyStyledItemDelegate {
public:
    explicit ChosenHeightDelegate(std::vector<int> heights, RyObject* parent = nullptr)
        : RyStyledItemDelegate(parent), heights_(std::move(heights))
    {
    }
    RySize sizeHint(const RyItemPaintOption&, const RyModelIndex& index) override
    {
        ++asked;
        if (!index.isValid() || heights_.empty())
            return {0, 0};
        // Rows past the list use its last height: with heights {20, 30}, row 5 becomes min(5, 1) =
        // 1 and answers 30. An empty list has returned above, so size() - 1 cannot wrap.
        const std::size_t row = std::min(static_cast<std::size_t>(index.row()), heights_.size() - 1);
        return {50, heights_[row]};
    }
    // Raised at each sizeHint call, those answered {0, 0} too, so a test can tell how often the
    // delegate was asked.
    int asked = 0;

private:
    std::vector<int> heights_;
};

#include "core/gui/itemviews/RyListView.h"

// Opens the switches nothing in the system turns on.
class OpenListView : public RyListView {
public:
    using RyListView::RyListView;
    void setIconMode()
    {
        viewMode_ = RyListViewMode::IconMode;
        // The mode is written straight to the member, so the layout made for the old mode has to
        // be dropped here.
        invalidateLayout();
    }
    void setAlternating(bool on)
    {
        alternatingRows_ = on;
        update();
    }
    // Turns dragging on whatever the arguments are; they decide only about drops and the drop
    // indicator.
    void enableDrags(bool drops, bool indicator)
    {
        dragEnabled_ = true;
        dropEnabled_ = drops;
        dropIndicatorShown_ = indicator;
    }
};
