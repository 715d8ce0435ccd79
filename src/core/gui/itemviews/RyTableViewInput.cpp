// The table view's mouse and keyboard handling: row selection, the current
// cell, row-height drags, cell drags, tool tips and navigation keys.
#include "core/gui/itemviews/RyTableView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"

#include <algorithm>
#include <cstdlib>

namespace {

// These codes are compared with the event's key() in keyPressEvent, and a key that matches none of
// its branches leaves the event as it came.
constexpr int kTableKeyEnter = 13;
constexpr int kTableKeyA = 65;
constexpr int kTableKeyEnd = 35;
constexpr int kTableKeyHome = 36;
constexpr int kTableKeyLeft = 37;
constexpr int kTableKeyUp = 38;
constexpr int kTableKeyRight = 39;
constexpr int kTableKeyDown = 40;

// Both far edges count as inside: with x 10 and width 5, the points 10 to 15 all pass. The sums
// are made in 64 bits so that a rectangle near the int limit cannot wrap.
bool tableInside(const RyRect& r, int x, int y)
{
    return x >= r.x && y >= r.y && static_cast<long long>(x) <= static_cast<long long>(r.x) + r.width &&
           static_cast<long long>(y) <= static_cast<long long>(r.y) + r.height;
}

}  // namespace

// Does nothing without a selection model, so it can be called after a slot has taken the model
// away. Slots may run here, which is why callers check their guard afterwards.
void RyTableView::setCurrent_(const RyModelIndex& index)
{
    if (selectionModel_ != nullptr)
        selectionModel_->setCurrentIndex(index, false, false);
}

// Returns the fixed end of a Shift range and needs a selection model. With no anchor, the current
// cell in row 4 and a Shift click on row 7, the anchor becomes row 4 and rowRange_ then covers 4
// to 7.
int RyTableView::shiftAnchorRow_(const RyModelIndex& fallbackRow)
{
    const RyModelIndex anchor = selectionModel_->anchorIndex();
    if (ownsIndex_(anchor))
        return anchor.row();
    // No anchor of this model yet: the current row becomes it (else the
    // clicked row), so the next Shift step extends from the same place.
    const RyModelIndex current = selectionModel_->currentIndex();
    // The current cell is reduced to its row's column 0 index, the form in which rows are selected
    // and anchored throughout this view.
    const RyModelIndex start = ownsIndex_(current) ? rowIndex_(current) : fallbackRow;
    selectionModel_->setAnchorIndex(start);
    return start.isValid() ? start.row() : fallbackRow.row();
}

// Builds the list of rows between two ends given in either order, each row standing as its column
// 0 index. Ends are clamped to the model: 7 and 3 give 3 to 7, while 2 and 9 in a five-row model
// give 2 to 4. With no rows, hi is -1 and the loop adds nothing.
RyList<RyModelIndex> RyTableView::rowRange_(int first, int last, bool extend) const
{
    RyList<RyModelIndex> list;
    // Extending starts from the existing selection, because setSelectedIndexes is handed the
    // complete list and not just the additions.
    if (extend)
        list = selectionModel_->selectedIndexes();
    const int lo = std::max(0, std::min(first, last));
    const int hi = std::min(std::max(first, last), rowCount() - 1);
    for (int r = lo; r <= hi; ++r) {
        const RyModelIndex row = model_->index(r, 0, RyModelIndex());
        if (!row.isValid())
            continue;
        // This row already came in with selectedIndexes(), so adding it again would put a
        // duplicate in the list.
        if (extend && selectionModel_->isSelected(row))
            continue;
        list.append(row);
    }
    return list;
}

// Offers the press first to child widgets, then to the header band, the row-resize handle and
// finally the cells, where the button and modifiers choose the selection. What is recorded here is
// picked up by mouseMoveEvent and mouseReleaseEvent.
void RyTableView::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    const int x = event->x();
    const int y = event->y();
    // Committing an editor, changing the selection or emitting a signal can run slots that delete
    // this view. Once gone() is true no member may be touched, so the handler returns at once.
    RyAliveGuard alive(this);
    // A press away from the body ends editing first, then takes the default handling and stays
    // ignored. The base lambda below does the same without committing.
    const auto outside = [&] {
        if (editingIndex_.isValid()) {
            commitEditor(true);
            if (alive.gone())
                return;
        }
        RyWidget::mousePressEvent(event);
        event->ignore();
    };
    const auto base = [&] {
        RyWidget::mousePressEvent(event);
        event->ignore();
    };
    if (!containsPoint(x, y)) {
        outside();
        return;
    }
    // The child gets its own copy of the event, mapped to its coordinates and starting as ignored,
    // so isAccepted() reflects the child's answer. A press the child declines goes on to the table
    // itself.
    if (RyWidget* child = childAt(x, y)) {
        MouseEvent mapped(*event, this, child);
        mapped.ignore();
        RyObject::sendEvent(child, &mapped);
        if (alive.gone())
            return;
        if (mapped.isAccepted()) {
            event->accept();
            return;
        }
    }
    if (model_ == nullptr || selectionModel_ == nullptr) {
        base();
        return;
    }
    const RyRect v = viewport();
    if (!tableInside(v, x, y)) {
        outside();
        return;
    }
    // Capping the band at the viewport height keeps it from reaching past a very low view.
    const int band = std::min(v.height, headerHeight_);
    // A press in the header band that no child took is swallowed, otherwise it would be resolved
    // to a row scrolled beneath the header.
    if (y < v.y + band) {
        event->accept();
        return;
    }
    // The handle is tested before the cell lookup so that starting a height drag leaves the
    // selection alone. The start position and height are kept because mouseMoveEvent computes each
    // new height from them.
    if (event->button() == RyMouseButton::Left && isOnRowResizeHandle(x, y)) {
        rowResizing_ = true;
        rowResizeStartY_ = y;
        rowResizeStartHeight_ = rowHeight_;
        dragArmed_ = dragging_ = false;
        event->accept();
        return;
    }
    // Reads the scroll values and the model afresh on each call, which lets the same point be
    // resolved again after an editor commit.
    const auto cellAt = [&]() -> RyModelIndex {
        if (rowHeight_ <= 0 || model_ == nullptr)
            return {};
        // Scroll offset plus distance below the header band, divided by the row height: scrolled
        // by 45, a point 20 below the band with rows of 30 gives 65 / 30, row 2.
        const long long row = (static_cast<long long>(scrollValue_(vbar_)) + y - v.y - band) / rowHeight_;
        const long long contentX = static_cast<long long>(scrollValue_(hbar_)) + x - v.x;
        const int column = contentX < 0 ? -1 : header_->sectionAtPosition(ry::gui::satClamp(contentX));
        // The row is still 64 bits wide here and must fit an int before the cast below.
        if (row < 0 || row > 2147483647LL || column < 0)
            return {};
        return model_->index(static_cast<int>(row), column, RyModelIndex());
    };
    RyModelIndex cell = cellAt();
    if (!cell.isValid()) {
        base();
        return;
    }
    // A press inside the cell being edited does not commit its editor; a press on another cell
    // does.
    if (editingIndex_.isValid() && editingIndex_ != cell) {
        // The commit can make the model reset (a proxy re-filtering on the
        // written value); the cell computed before would then name another
        // row, so it is found again from the point.
        const std::uint64_t resets = resetCount_;
        commitEditor(true);
        if (alive.gone())
            return;
        if (resets != resetCount_) {
            // The commit may also have removed either model, in which case there is no cell left
            // to act on and the press ends in the default handling.
            cell = model_ != nullptr && selectionModel_ != nullptr ? cellAt() : RyModelIndex();
            if (!cell.isValid()) {
                base();
                return;
            }
        }
    }
    const RyModelIndex row = rowIndex_(cell);
    if (event->button() == RyMouseButton::Right) {
        // A right click on a selected row keeps a multi-row selection intact for the context menu.
        // On an unselected row it selects that row alone first.
        if (!row.isValid() || !selectionModel_->isSelected(row)) {
            if (!selectSingleRow_(row, cell))
                return;
        } else {
            setCurrent_(cell);
            if (alive.gone())
                return;
        }
        ensureVisible(cell);
        if (alive.gone())
            return;
        update();
        event->accept();
        // Emitted last, with nothing of the view used afterwards, so no guard check has to follow.
        contextMenuRequested(cell, x, y);
        return;
    }
    if (event->button() != RyMouseButton::Left) {
        base();
        return;
    }
    if (event->shift() && row.isValid()) {
        // The anchor is settled before the range is taken, so a Shift click
        // without one extends from the current row.
        const int anchorRow = shiftAnchorRow_(row);
        selectionModel_->setSelectedIndexes(rowRange_(anchorRow, cell.row(), event->ctrl()));
        if (alive.gone())
            return;
        setCurrent_(cell);
    } else if (event->ctrl() && row.isValid()) {
        // Ctrl toggles this one row and leaves the others. The anchor then moves here, so a later
        // Shift click extends from the toggled row.
        selectionModel_->select(row, !selectionModel_->isSelected(row));
        if (alive.gone())
            return;
        setCurrent_(cell);
        if (alive.gone())
            return;
        selectionModel_->setAnchorIndex(row);
    } else if (!selectSingleRow_(row, cell)) {
        return;
    }
    if (alive.gone())
        return;
    ensureVisible(cell);
    if (alive.gone())
        return;
    // The press only arms a drag; mouseMoveEvent starts it once the pointer has travelled far
    // enough from the stored point. This state is complete before clicked() is emitted, since a
    // slot may react to it.
    dragArmed_ = dragEnabled_;
    dragging_ = false;
    pressX_ = x;
    pressY_ = y;
    pressedIndex_ = cell;
    dragIndex_ = dropTarget_ = RyModelIndex();
    event->accept();
    clicked(cell);
    if (alive.gone())
        return;
    update();
}

// Selects the cell's row alone, opens the editor if the cell allows it, then emits doubleClicked
// before activated. A point without a valid cell goes to the base class and stays ignored.
void RyTableView::mouseDoubleClickEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    RyAliveGuard alive(this);
    const RyModelIndex cell =
        containsPoint(event->x(), event->y()) && model_ != nullptr && selectionModel_ != nullptr
            ? indexAt(event->x(), event->y())
            : RyModelIndex();
    if (!cell.isValid()) {
        RyWidget::mouseDoubleClickEvent(event);
        event->ignore();
        return;
    }
    const RyModelIndex row = rowIndex_(cell);
    // The order of the tests matters: false means the view is deleted, and the short circuit then
    // keeps selectionModel_ from being read.
    if (!selectSingleRow_(row, cell) || selectionModel_ == nullptr)
        return;
    ensureVisible(cell);
    if (alive.gone())
        return;
    // A slot may have dropped the model by now; flags of 0 then skip editing.
    const int flags = model_ != nullptr ? model_->flags(cell) : 0;
    if ((flags & RyItemFlag::Enabled) != 0 && (flags & RyItemFlag::Editable) != 0) {
        edit(cell);
        if (alive.gone())
            return;
    }
    event->accept();
    doubleClicked(cell);
    if (alive.gone())
        return;
    activated(cell);
    if (alive.gone())
        return;
    update();
}

// With show set it puts the label up at the pointer, otherwise it just moves the overlay, so the
// cell's text is read once per drag and not on each move.
void RyTableView::updateDragFeedback_(int x, int y, bool show)
{
    // The overlay lives in window coordinates.
    const int px = ry::gui::satAdd(windowX(), x);
    const int py = ry::gui::satAdd(windowY(), y);
    if (!show) {
        dragFeedbackOverlay().moveTo(px, py);
        return;
    }
    const RyString label = dragIndex_.isValid() && dragIndex_.model() != nullptr
                               ? dragIndex_.model()->data(dragIndex_, RyItemRole::Display).toString()
                               : RyString();
    dragFeedbackOverlay().show(nativeWindow(), label.isEmpty() ? RyString("Cell") : label, font(), px, py, true,
                               true);
}

// A running row resize comes first, then an armed cell drag, and only then hover, tool tip and
// cursor handling.
void RyTableView::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    RyAliveGuard alive(this);
    RyWidget::mouseMoveEvent(event);
    if (alive.gone())
        return;
    const int x = event->x();
    const int y = event->y();
    if (rowResizing_) {
        // Worked out from the press and not from the last move: start height 24, pressed at y 100,
        // now at 110 gives 34. Pulling past the minimum and back therefore returns to the same
        // height.
        const long long wanted = static_cast<long long>(rowResizeStartHeight_) + y - rowResizeStartY_;
        const int height = ry::gui::satClamp(std::max<long long>(kMinimumRowHeight, wanted));
        if (height != rowHeight_) {
            rowHeight_ = height;
            relayoutScrollBars();
            if (alive.gone())
                return;
            updateIndexWidgets();
            if (alive.gone())
                return;
            update();
        }
        event->accept();
        return;
    }
    if (dragEnabled_ && dragArmed_) {
        setToolTips(RyString());
        if (alive.gone())
            return;
        // If the model was exchanged since the press, the stored index no longer belongs to it, no
        // drag starts and the move is treated as hovering.
        if (ownsIndex_(pressedIndex_)) {
            if (!dragging_) {
                // Horizontal and vertical distance are added, so 3 right and 4 down count as 7.
                // The drag starts only when the sum exceeds the threshold, which keeps a slightly
                // shaky click a click.
                if (std::llabs(static_cast<long long>(x) - pressX_) + std::llabs(static_cast<long long>(y) - pressY_) <=
                    kDragThreshold) {
                    event->ignore();
                    return;
                }
                dragging_ = true;
                dragIndex_ = pressedIndex_;
                updateDragFeedback_(x, y, true);
                dragStarted(dragIndex_);
                if (alive.gone())
                    return;
            }
            updateDragFeedback_(x, y, false);
            dragMoved(dragIndex_, x, y);
            if (alive.gone())
                return;
            if (dropEnabled_ && showDropIndicator_) {
                const RyModelIndex target = indexAt(x, y);
                // Repaints only when the target cell changes, not for each pixel moved within it.
                if (target != dropTarget_) {
                    dropTarget_ = target;
                    update();
                }
            }
            event->accept();
            return;
        }
    }
    const RyRect headerBox = header_->geometry();
    if (header_->isVisible() && tableInside(headerBox, x, y)) {
        setToolTips(RyString());
        return;
    }
    if (model_ != nullptr) {
        const RyModelIndex target = indexAt(x, y);
        // The tip is fetched from the model only on entering another cell, so moves inside one
        // cell cost no data() call.
        if (target != hoverIndex_) {
            hoverIndex_ = target;
            const RyString tip = target.isValid() ? model_->data(target, RyItemRole::ToolTip).toString() : RyString();
            if (tip != getToolTips()) {
                setToolTips(tip);
                if (alive.gone())
                    return;
            }
        }
    } else {
        hoverIndex_ = RyModelIndex();
        if (!getToolTips().isEmpty()) {
            setToolTips(RyString());
            if (alive.gone())
                return;
        }
    }
    if (isOnRowResizeHandle(x, y)) {
        setCursor(CursorType::SizeNS);
        if (alive.gone())
            return;
        event->accept();
        return;
    }
    if (getCursor() != CursorType::Arrow)
        setCursor(CursorType::Arrow);
}

// Ends whichever gesture the press began: a row resize, a drag, or an armed press that never
// became a drag.
void RyTableView::mouseReleaseEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    RyAliveGuard alive(this);
    RyWidget::mouseReleaseEvent(event);
    if (alive.gone())
        return;
    if (rowResizing_) {
        rowResizing_ = false;
        event->accept();
        return;
    }
    // The drag state is copied and cleared before dragDropped() is emitted, so a slot finds the
    // view already idle and the signal still gets its indexes.
    const RyModelIndex dragged = dragIndex_;
    const bool wasDragging = dragging_;
    const RyModelIndex target = dropTarget_;
    dragArmed_ = dragging_ = false;
    pressedIndex_ = dragIndex_ = dropTarget_ = RyModelIndex();
    if (!wasDragging) {
        event->ignore();
        return;
    }
    dragFeedbackOverlay().hide();
    event->accept();
    if (dropEnabled_) {
        dragDropped(dragged, target);
        if (alive.gone())
            return;
    }
    update();
}

// Acts only on a focused view with both models and at least one cell. Handled keys accept the
// event, others leave it untouched.
void RyTableView::keyPressEvent(KeyEvent* event)
{
    if (event == nullptr || event->isAccepted() || !hasFocus() || model_ == nullptr || selectionModel_ == nullptr ||
        rowCount() < 1 || columnCount() < 1)
        return;
    RyAliveGuard alive(this);
    const RyModelIndex current = selectionModel_->currentIndex();
    // Without a current cell, navigation counts from row 0 and column 0, so a first Down goes to
    // row 1 if there is one.
    const int r0 = current.isValid() ? current.row() : 0;
    const int c0 = current.isValid() ? current.column() : 0;
    const int key = event->key();

    // If the cell is not editable or no editor opens, Enter falls through to the switch, whose
    // default leaves the event unaccepted.
    if (key == kTableKeyEnter && ownsIndex_(current) && editor_ == nullptr) {
        const int flags = model_->flags(current);
        if ((flags & RyItemFlag::Enabled) != 0 && (flags & RyItemFlag::Editable) != 0) {
            const bool opened = edit(current);
            if (alive.gone())
                return;
            if (opened) {
                event->accept();
                return;
            }
        }
    }
    if (event->ctrl() && key == kTableKeyA) {
        RyList<RyModelIndex> all;
        for (int r = 0; r < rowCount(); ++r) {
            const RyModelIndex row = model_->index(r, 0, RyModelIndex());
            if (row.isValid())
                all.append(row);
        }
        selectionModel_->setSelectedIndexes(all);
        if (alive.gone())
            return;
        const RyModelIndex origin = model_ != nullptr ? model_->index(0, 0, RyModelIndex()) : RyModelIndex();
        // Select all keeps an existing current cell and uses the first cell only when there is
        // none.
        if (!current.isValid() && origin.isValid()) {
            setCurrent_(origin);
            if (alive.gone())
                return;
        }
        if (selectionModel_ == nullptr)
            return;
        selectionModel_->setAnchorIndex(origin);
        ensureVisible(current.isValid() ? current : origin);
        if (alive.gone())
            return;
        update();
        event->accept();
        return;
    }
    int r = r0;
    int c = c0;
    const int lastRow = rowCount() - 1;
    const int lastColumn = columnCount() - 1;
    // Steps stop at the edges: with ten rows, Down on row 9 stays on row 9 and is still accepted.
    // Home and End change the row and keep the column.
    switch (key) {
    case kTableKeyUp:
        r = std::max(0, r0 - 1);
        break;
    case kTableKeyDown:
        r = std::min(lastRow, r0 + 1);
        break;
    case kTableKeyLeft:
        c = std::max(0, c0 - 1);
        break;
    case kTableKeyRight:
        c = std::min(lastColumn, c0 + 1);
        break;
    case kTableKeyHome:
        r = 0;
        break;
    case kTableKeyEnd:
        r = lastRow;
        break;
    default:
        return;
    }
    const RyModelIndex target = model_->index(r, c, RyModelIndex());
    const RyModelIndex row = model_->index(r, 0, RyModelIndex());
    if (!target.isValid())
        return;
    // Shift extends from the anchor, and with Ctrl also keeps the old selection. A plain key
    // selects the new row alone, while Ctrl by itself moves the current cell and leaves the
    // selection as it is.
    if (event->shift() && row.isValid()) {
        const int anchorRow = shiftAnchorRow_(row);
        selectionModel_->setSelectedIndexes(rowRange_(anchorRow, r, event->ctrl()));
        if (alive.gone())
            return;
        setCurrent_(target);
    } else if (!event->shift() && !event->ctrl()) {
        if (!selectSingleRow_(row, target))
            return;
    } else {
        setCurrent_(target);
    }
    if (alive.gone())
        return;
    ensureVisible(target);
    if (alive.gone())
        return;
    update();
    event->accept();
}

// Selects `row` alone, makes `cell` current and anchors the selection at
// `row`; false once a slot of those signals deleted the view.
bool RyTableView::selectSingleRow_(const RyModelIndex& row, const RyModelIndex& cell)
{
    RyAliveGuard alive(this);
    // An invalid row clears the selection instead of putting an invalid index into it.
    selectionModel_->setSelectedIndexes(row.isValid() ? RyList<RyModelIndex>{row} : RyList<RyModelIndex>{});
    if (alive.gone())
        return false;
    setCurrent_(cell);
    if (alive.gone())
        return false;
    if (selectionModel_ != nullptr)
        selectionModel_->setAnchorIndex(row);
    return !alive.gone();
}
