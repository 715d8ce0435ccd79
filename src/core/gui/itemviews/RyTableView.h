// RyTableView: a model shown as a grid of rows of one height and columns
// whose widths come from its horizontal header.
//
// Geometry: a 6-pixel frame on every side; inside it the viewport, less a
// scroll bar's thickness for each visible bar; at the viewport's top the
// header band (hh = min(viewport height, header height)) and below it the
// body, where row r is drawn at y = 6 + hh + r x row height - vertical value
// and column c at x = 6 + column position - horizontal value. The vertical
// range counts the header height, so the last row can be scrolled up to the
// viewport's bottom. Content sizes are worked out in 64 bits and clamped to
// 2147483647, so a huge row count gives a full scroll range instead of a
// wrapped one.
//
// Selection is by rows: the selection model holds one column-0 index per
// selected row; the current index is the cell last clicked or moved to.
//
// Editing: edit() asks the delegate for an editor over an Enabled and
// Editable cell; the editor is kept in the index-widget list. Its value goes
// back through the delegate on every line-edit keystroke and combo-box index
// change, and once more when it closes (a press elsewhere, another edit,
// loss of focus after a zero-delay shot, a combo activation or check-box
// toggle, a model reset, Return). Escape puts back the value the editor
// opened with, writes it and closes the editor. After a close by Return or
// Escape the view has the keyboard again. Every widget the view lets go of (editors, cell
// widgets) goes through disposeItemWidget: hidden at once, deleted on the
// next loop turn, so a reset raised from inside an editor's own handler
// never deletes the editor under its own stack.
//
// Model tracking: the models announce structural changes as "modelReset";
// the view then finds its current index, selection, cell widgets and editor
// again by internal pointer (own column first). A null pointer is never
// found: over a flat model a reset clears them all. "dataChanged" only
// re-places an open editor and repaints.
//
// Signals (by name, then by member key): "clicked"(index), "doubleClicked"
// (index), "activated"(index), "contextMenuRequested"(index, x, y),
// "dragStarted"(index), "dragMoved"(index, x, y), "dragDropped"(dragged,
// target). Every handler stops once a slot deleted the view.
//
// Ownership: header, scroll bars, the default delegate and the selection
// model are children of the view; cell widgets and the editor become its
// children. The model is never owned. GUI thread only.
#pragma once

#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/itemviews/RyItemPaintOption.h"
#include "core/gui/itemviews/RyModelIndex.h"
#include "core/gui/base/RyWidget.h"

#include <cstdint>
#include <vector>

class RyAbstractItemModel;
class RyHeaderView;
class RyItemSelectionModel;
class RyScrollBar;
class RyStyledItemDelegate;

class RyTableView : public RyWidget {
public:
    RY_OBJECT_CLASS(RyTableView, RyWidget)

    // The view's own sheet, byte for byte (a transparent widget box: the
    // view paints its own frame).
    static constexpr const char* kOwnStyleSheet =
        "\n            RyTableView { background-color: rgba(0,0,0,0); border-width: 0px; }\n        ";
    static constexpr int kFrame = 6;
    static constexpr int kMinimumRowHeight = 18;
    static constexpr int kMinimumHeaderHeight = 24;
    static constexpr int kMinimumColumnWidth = 24;
    // Manhattan distance a press must travel before it becomes a drag.
    static constexpr int kDragThreshold = 5;

    struct IndexWidget {
        RyModelIndex index;
        RyWidget* widget = nullptr;
    };

    // The own sheet, a default delegate, the horizontal header (dividers =
    // show grid, default section size = default column width, sort
    // indicator shown) and both scroll bars, hidden.
    explicit RyTableView(RyWidget* parent = nullptr);
    ~RyTableView() override;

    // ---- model, delegate, parts ------------------------------------------------
    RyAbstractItemModel* model() const noexcept { return model_; }
    // The same model: scroll bars and a repaint only. Another: the open
    // editor committed and closed, every cell widget let go, the old model
    // disconnected, sorting reset to none, the header and the selection
    // model (made on first use) moved to the new model, "modelReset" and
    // "dataChanged" connected, scroll ranges recomputed.
    void setModel(RyAbstractItemModel* model);
    RyItemSelectionModel* selectionModel() const noexcept { return selectionModel_; }
    RyStyledItemDelegate* itemDelegate() const noexcept { return delegate_; }
    // The same delegate does nothing; one without a parent becomes the
    // view's child; null brings back a fresh default delegate. Repaints.
    void setItemDelegate(RyStyledItemDelegate* delegate);
    RyHeaderView* horizontalHeader() const noexcept { return header_; }
    RyScrollBar* horizontalScrollBar() const noexcept { return hbar_; }
    RyScrollBar* verticalScrollBar() const noexcept { return vbar_; }
    // The model's counts of the root (below 0 read as 0); 0 without a model.
    int rowCount() const;
    int columnCount() const;

    // ---- settings ----------------------------------------------------------------
    int rowHeight() const noexcept { return rowHeight_; }
    int headerHeight() const noexcept { return headerHeight_; }
    int defaultColumnWidth() const noexcept { return defaultColumnWidth_; }
    int scrollBarThickness() const noexcept { return scrollBarThickness_; }
    // At least 18 / 24; relayout and repaint even for an equal value.
    void setRowHeight(int height);
    void setHeaderHeight(int height);
    // At least 24 (the header's default section size at most 10000);
    // nothing for an equal value.
    void setDefaultColumnWidth(int width);
    // The header's resizeSection, then relayout and repaint.
    void setColumnWidth(int column, int width);
    bool alternatingRowColors() const noexcept { return alternatingRowColors_; }
    // When it changes: stored, repaint.
    void setAlternatingRowColors(bool on);
    void setAlternatingRows(bool on) { setAlternatingRowColors(on); }
    bool showGrid() const noexcept { return showGrid_; }
    // When it changes: stored, copied to the header's dividers, repaint.
    void setShowGrid(bool show);
    bool isSortingEnabled() const noexcept { return sortingEnabled_; }
    // When it changes: stored, syncSortIndicator, repaint.
    void setSortingEnabled(bool on);
    int sortColumn() const noexcept { return sortColumn_; }
    int sortOrder() const noexcept { return sortOrder_; }
    int horizontalScrollBarPolicy() const noexcept { return hpolicy_; }
    int verticalScrollBarPolicy() const noexcept { return vpolicy_; }
    // RyScrollBarPolicy values; when it changes: relayout, repaint.
    void setHorizontalScrollBarPolicy(int policy);
    void setVerticalScrollBarPolicy(int policy);
    bool dragEnabled() const noexcept { return dragEnabled_; }
    bool dropEnabled() const noexcept { return dropEnabled_; }
    bool showDropIndicator() const noexcept { return showDropIndicator_; }
    void setDragEnabled(bool on) { dragEnabled_ = on; }
    void setDropEnabled(bool on) { dropEnabled_ = on; }
    void setShowDropIndicator(bool on);

    // ---- geometry ----------------------------------------------------------------
    // With a header and column >= 0 the header's sectionSize, else the
    // default column width.
    int columnWidth(int column) const;
    // With a header and column > 0 the header's sectionOffset, else 0.
    int columnPosition(int column) const;
    // With a header and x >= 0 the header's sectionAtPosition, else -1.
    int columnAt(int x) const;
    int contentWidth() const;
    // rowCount x row height + header height, saturating.
    int contentHeight() const;
    // {r.x + 6, r.y + 6, vw, vh}: the frame and each visible bar taken off.
    RyRect viewportRect(const RyRect& rect) const;
    RyRect viewport() const { return viewportRect({0, 0, width(), height()}); }
    // min(viewport height, header height).
    int headerBand() const;
    void updateScrollBars();
    void relayoutScrollBars();
    void layoutChildren();
    // The cell under a point of the body; invalid elsewhere.
    RyModelIndex indexAt(int x, int y) const;
    // The cell in view coordinates; empty without a model, for an invalid
    // or foreign index, or an empty viewport.
    RyRect visualRect(const RyModelIndex& index) const;
    // Scrolls horizontally, then vertically, each only as far as needed.
    void ensureVisible(const RyModelIndex& index);
    // The last three pixel rows of a row in the body.
    bool isOnRowResizeHandle(int x, int y) const;

    // ---- painting ----------------------------------------------------------------
    // The option the delegate gets for `index` outside painting.
    RyItemPaintOption itemPaintOption(const RyModelIndex& index) const;

    // ---- editing -----------------------------------------------------------------
    // Opens (or refocuses) the editor of an Enabled and Editable cell of
    // this model; false otherwise, and when the delegate gives no editor.
    bool edit(const RyModelIndex& index);
    // Writes the editor's value back (ignored while a write is running);
    // with close the editor is let go as well.
    void commitEditor(bool close);
    void updateEditorGeometry(const RyModelIndex& index);
    RyWidget* editor() const noexcept { return editor_; }
    RyModelIndex editingIndex() const { return editingIndex_; }

    // ---- cell widgets ------------------------------------------------------------
    RyWidget* indexWidget(const RyModelIndex& index) const;
    // The view takes the widget; an invalid or foreign index disposes it. A
    // replaced widget is disposed; a widget moved from another cell is not.
    void setIndexWidget(const RyModelIndex& index, RyWidget* widget);
    void updateIndexWidgets();
    // Lets every listed widget go (the editor included) and repaints.
    void clearIndexWidgets();
    const std::vector<IndexWidget>& indexWidgets() const noexcept { return indexWidgets_; }

    // ---- sorting -----------------------------------------------------------------
    // With a model and a column in range, whether or not sorting is on.
    void sortByColumn(int column, int order);
    void syncSortIndicator();
    void validateSortColumn();

    // ---- model changes -----------------------------------------------------------
    RyModelIndex findIndexByInternalPointer(void* pointer, int column) const;
    void restoreCurrentIndex();
    void remapSelection();
    void remapIndexWidgets();
    void remapEditorIndex();
    void onModelReset();

    // ---- input state (tests) -----------------------------------------------------
    RyModelIndex hoverIndex() const { return hoverIndex_; }
    RyModelIndex dropTarget() const { return dropTarget_; }
    bool isDragging() const noexcept { return dragging_; }
    bool isRowResizing() const noexcept { return rowResizing_; }
    // How many resets the view has seen; a press compares it around the
    // editor commit it makes.
    std::uint64_t resetCount() const noexcept { return resetCount_; }

    // ---- signals -----------------------------------------------------------------
    void clicked(const RyModelIndex& index);
    void doubleClicked(const RyModelIndex& index);
    void activated(const RyModelIndex& index);
    void contextMenuRequested(const RyModelIndex& index, int x, int y);
    void dragStarted(const RyModelIndex& index);
    void dragMoved(const RyModelIndex& index, int x, int y);
    void dragDropped(const RyModelIndex& dragged, const RyModelIndex& target);

    // Return and Escape pressed in the open editor (see Editing above).
    bool eventFilter(RyObject* watched, RyEvent* event) override;

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseDoubleClickEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

private:
    void ensureDelegate_();
    void paintCells_(RyPainter* painter, const RyRect& viewport, int band);
    RyItemPaintOption cellOption_(const RyModelIndex& index, const RyRect& rect, bool selected,
                                  const RyFont& font) const;
    bool ownsIndex_(const RyModelIndex& index) const;
    RyModelIndex rowIndex_(const RyModelIndex& cell) const;
    bool rowSelected_(const RyModelIndex& row) const;
    // The anchor row for a Shift step, repairing the anchor as a Shift click
    // does; -1 when none can be found.
    int shiftAnchorRow_(const RyModelIndex& fallbackRow);
    // The column-0 indexes of rows first..last, added to the selection with
    // `extend`.
    RyList<RyModelIndex> rowRange_(int first, int last, bool extend) const;
    void setCurrent_(const RyModelIndex& index);
    bool selectSingleRow_(const RyModelIndex& row, const RyModelIndex& cell);
    void onHeaderClicked_(int section);
    void onSectionResized_();
    void onHorizontalValue_(int value);
    void onDataChanged_();
    void connectEditorSignals_(RyWidget* editor);
    // A zero-delay shot that closes `editor` while it is still the open
    // one; after a focus loss only when the focus has not come back.
    void closeEditorLater_(RyWidget* editor, bool focusLost, bool refocus = false);
    // The editor's value as it opened (line edit text, combo box index),
    // and putting it back.
    void rememberEditorValue_(RyWidget* editor);
    void restoreEditorValue_(RyWidget* editor);
    // Takes the entry at `position` out of the list and disposes its widget.
    void disposeEntry_(std::size_t position);
    void setHeaderGeometryState_();
    // Scrolls `bar` by `notches` steps of `step`; false without a bar or for
    // no notch, else whether the value changed.
    static bool scrollBy_(RyScrollBar* bar, int notches, int step);
    int scrollValue_(const RyScrollBar* bar) const;
    void updateDragFeedback_(int x, int y, bool show);

    RyAbstractItemModel* model_ = nullptr;
    RyItemSelectionModel* selectionModel_ = nullptr;
    RyStyledItemDelegate* delegate_ = nullptr;
    RyHeaderView* header_ = nullptr;
    RyScrollBar* hbar_ = nullptr;
    RyScrollBar* vbar_ = nullptr;
    bool alternatingRowColors_ = true;
    bool showGrid_ = true;
    bool sortingEnabled_ = true;
    int sortColumn_ = -1;
    int sortOrder_ = 0;
    int hpolicy_ = RyScrollBarPolicy::ScrollBarAsNeeded;
    int vpolicy_ = RyScrollBarPolicy::ScrollBarAsNeeded;
    int defaultColumnWidth_ = 160;
    int rowHeight_ = 26;
    int headerHeight_ = 32;
    int scrollBarThickness_ = 14;
    bool dragEnabled_ = false;
    bool dropEnabled_ = false;
    bool showDropIndicator_ = false;
    bool dragArmed_ = false;
    bool dragging_ = false;
    bool rowResizing_ = false;
    int pressX_ = 0;
    int pressY_ = 0;
    int rowResizeStartY_ = 0;
    int rowResizeStartHeight_ = 0;
    RyModelIndex pressedIndex_;
    RyModelIndex dragIndex_;
    RyModelIndex dropTarget_;
    RyModelIndex hoverIndex_;
    RyModelIndex editingIndex_;
    RyWidget* editor_ = nullptr;
    bool committing_ = false;
    RyString editorOpeningText_;
    int editorOpeningIndex_ = -1;
    std::vector<IndexWidget> indexWidgets_;
    std::uint64_t resetCount_ = 0;
};
