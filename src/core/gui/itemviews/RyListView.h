// RyListView: the rows of one column of an item model, as full-width rows
// (list mode) or a grid of fixed cells (icon mode), each drawn by an item
// delegate. The current index and the selection live in an item selection
// model the view makes with its first model; a vertical RyScrollBar child
// scrolls; child widgets can sit over rows (index widgets).
//
// Geometry (W, H the widget's size, m the viewport margin): the content area
// is the widget inset by m on every side, less the bar's width on the right
// while the bar is shown. Rows are uniform (the row height) unless uniform
// row heights are switched off; then each row's height is the delegate's
// size-hint height (0 takes the row height, clamped 18..10000) and the view
// keeps one offset per row, rebuilt lazily after anything invalidated it.
// Varying rows are meant for small models: the table holds one entry per
// row and asks the delegate once per row on every rebuild.
//
// All row arithmetic (row x height, running sums, grid rows x step) is done
// in 64 bits; the row count, the content height and the scroll range are
// clamped to 2^30, so no model size wraps a position (rows below 2^30
// pixels of content are out of reach of the bar).
//
// Following the model: "modelReset" drops the index widgets and relayouts,
// "dataChanged" relayouts. The view does not map its selection or current
// index across a reset: callers that keep row numbers (the console's flat
// lists) rely on them staying, and the key handling tolerates a current row
// beyond the new count. Every connection has the view as receiver.
//
// Signals (by name, then by member key): "activated"(index) on Return with a
// valid current index and after "doubleClicked"; "clicked"(index) after a
// left press on a row; "doubleClicked"(index); "contextMenuRequested"(index,
// x, y) on a right press on a row; "dragStarted"(source),
// "dragMoved"(source, x, y) and "dragDropped"(source, target) for row drags.
// Any slot may reset the model or delete the view: each handler stops after
// an emission that deleted it. The "activated" that follows "doubleClicked"
// carries the index as it was before "doubleClicked": after a reset made by
// a "doubleClicked" slot it may name another row or none.
//
// Removed index widgets go through disposeItemWidget (deleted on the next
// loop turn), never deleted at once.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyModelIndex.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"

#include <cstdint>
#include <vector>


namespace RyListViewMode {
enum : int {
    ListMode = 0,
    IconMode = 1,
};
}

// RyScrollBarPolicy is shared with the table view (RyItemEnums.h).

class RyListView : public RyWidget {
public:
    RY_OBJECT_CLASS(RyListView, RyWidget)

    // Row count and scroll range never exceed this.
    static constexpr std::int32_t kMaxRows = 1 << 30;

    explicit RyListView(RyWidget* parent = nullptr);
    ~RyListView() override;

    // ---- model and delegate ------------------------------------------------------
    // See the header comment; the same model again refreshes the layout and
    // keeps selection and index widgets.
    void setModel(RyAbstractItemModel* model);
    RyAbstractItemModel* model() const noexcept { return model_.data(); }
    // Null before the first setModel.
    RyItemSelectionModel* selectionModel() const noexcept { return selectionModel_.data(); }
    // A delegate without a parent becomes the view's child; null brings a
    // fresh default delegate. The previous delegate is not deleted.
    void setItemDelegate(RyStyledItemDelegate* delegate);
    // The delegate in force; a default one when the set delegate was deleted.
    RyStyledItemDelegate* itemDelegate();
    RyScrollBar* verticalScrollBar() const noexcept { return bar_.data(); }

    // ---- settings (each acts only on a change) -----------------------------------
    void setRowHeight(int height);           // at least 18
    void setSpacing(int spacing);            // 0..64
    void setViewportMargin(int margin);      // 0..64
    void setUniformRowHeights(bool uniform);
    void setVerticalScrollBarPolicy(int policy);
    int rowHeight() const noexcept { return rowHeight_; }
    int spacing() const noexcept { return spacing_; }
    int viewportMargin() const noexcept { return viewportMargin_; }
    bool uniformRowHeights() const noexcept { return uniformRowHeights_; }
    int verticalScrollBarPolicy() const noexcept { return scrollBarPolicy_; }
    int viewMode() const noexcept { return viewMode_; }
    int scrollBarWidth() const noexcept { return scrollBarWidth_; }
    int hoverRow() const noexcept { return hoverRow_; }

    // ---- geometry -----------------------------------------------------------------
    // The model's top-level rows clamped to 0..2^30; 0 without a model.
    int rowCount() const;
    int viewportHeight() const;
    int availableWidth() const;
    using RyWidget::contentsRect;
    // `rect` inset by the margin, less the bar's width while it is shown.
    RyRect contentsRect(const RyRect& rect) const;
    // `rect` inset by the margin.
    RyRect viewportRect(const RyRect& rect) const;
    int iconCellWidth() const;
    int iconCellHeight() const;
    int iconStepX() const;
    int iconStepY() const;
    int iconColumnCount(int width) const;
    // Clamped to 0..2^30, the longest scroll range.
    int contentHeight();
    int iconContentHeight(int width) const;
    void ensureRowOffsets();
    void invalidateRowOffsets() noexcept { rowOffsetsValid_ = false; }
    // Complete and valid (tests).
    const std::vector<std::int64_t>& rowOffsets() const noexcept { return rowOffsets_; }
    // The bar's value, 0 without a bar.
    int scrollValue() const;

    // ---- scrolling ----------------------------------------------------------------
    void relayoutScrollBars();
    void updateScrollBarVisibility();
    void ensureVisible(int row);

    // ---- hit testing (view coordinates) -------------------------------------------
    int rowAt(int x, int y);
    RyModelIndex indexAt(int x, int y);

    // ---- index widgets ------------------------------------------------------------
    // Puts `widget` over the row of `index` (column 0 of the view's model):
    // it becomes the view's child and is laid out at once. A widget already
    // listed for that index is disposed of first; null just removes it.
    void setIndexWidget(const RyModelIndex& index, RyWidget* widget);
    RyWidget* indexWidget(const RyModelIndex& index) const;
    void updateIndexWidgets();
    // Every listed widget through disposeItemWidget; the list empties.
    void clearIndexWidgets();
    int indexWidgetCount() const noexcept { return static_cast<int>(indexWidgets_.size()); }

    // ---- drag ---------------------------------------------------------------------
    // Ends any press or drag silently; hides the overlay first when asked
    // and a drag is running.
    void resetDragState(bool hideFeedback);
    bool isDragging() const noexcept { return dragging_; }
    bool isDragArmed() const noexcept { return dragArmed_; }
    int dropRow() const noexcept { return dropRow_; }

    // ---- signals ------------------------------------------------------------------
    void activated(const RyModelIndex& index);
    void clicked(const RyModelIndex& index);
    void doubleClicked(const RyModelIndex& index);
    void contextMenuRequested(const RyModelIndex& index, int x, int y);
    void dragStarted(const RyModelIndex& source);
    void dragMoved(const RyModelIndex& source, int x, int y);
    void dragDropped(const RyModelIndex& source, const RyModelIndex& target);

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseDoubleClickEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

    void paintItems(RyPainter* painter, const RyRect& rect);

    // Invalid offsets, relayoutScrollBars, updateIndexWidgets, update.
    void invalidateLayout();

    // Nothing in the system switches these; derived views and tests may.
    int viewMode_ = RyListViewMode::ListMode;
    int iconWidth_ = 72;
    int iconHeight_ = 72;
    bool alternatingRows_ = false;
    bool dragEnabled_ = false;
    bool dropEnabled_ = false;
    bool dropIndicatorShown_ = false;

private:
    struct IndexWidget {
        RyModelIndex index;
        RyPointer<RyWidget> widget;
    };

    void setupView_();
    void ensureDelegate_();
    void connectModel_(RyAbstractItemModel* model);
    void onModelReset_();
    void onDataChanged_();
    std::int64_t contentHeight64_();
    bool barShown_() const;
    void paintItem_(RyPainter* painter, int row, const RyRect& cell);
    void fillOption_(RyItemPaintOption& option, const RyModelIndex& index, int row, const RyRect& cell);
    RyRect dropIndicatorRect_(const RyRect& content);
    // Moves the current index alone (selection and anchor untouched).
    void moveCurrent_(const RyModelIndex& index);
    // Answers false when the view died on the way.
    bool selectRange_(const RyModelIndex& target, bool keepSelection, bool fromMouse);
    bool belongsToModel_(const RyModelIndex& index) const;
    void setBarValue_(std::int64_t value);

    RyPointer<RyAbstractItemModel> model_;
    RyPointer<RyItemSelectionModel> selectionModel_;
    RyPointer<RyStyledItemDelegate> delegate_;
    RyPointer<RyScrollBar> bar_;
    int scrollBarPolicy_ = RyScrollBarPolicy::ScrollBarAsNeeded;
    std::vector<IndexWidget> indexWidgets_;
    int spacing_ = 6;
    int viewportMargin_ = 6;
    int rowHeight_ = 34;
    int scrollBarWidth_ = 14;
    bool uniformRowHeights_ = true;
    bool rowOffsetsValid_ = false;
    std::vector<std::int64_t> rowOffsets_;
    std::int64_t totalHeight_ = 0;
    int hoverRow_ = -1;
    bool dragArmed_ = false;
    bool dragging_ = false;
    int pressX_ = 0;
    int pressY_ = 0;
    RyModelIndex pressedIndex_;
    RyModelIndex dragSourceIndex_;
    RyModelIndex dropIndex_;
    int dropRow_ = -1;
};
