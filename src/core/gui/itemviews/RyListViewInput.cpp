// RyListView input: presses, double clicks, moves and releases (selection,
// context requests, row drags), the wheel and the keyboard. Every handler
// takes a guard at entry and stops after any step that may have deleted the
// view (a slot of its signals, of the selection model's, or of a child).
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

// A press turns into a drag only above this distance, which mouseMoveEvent sums over both axes: 3
// across and 2 down makes 5 and is still a click, 3 and 3 starts a drag.
constexpr int kListDragThreshold = 5;
constexpr int kListWheelNotch = 120;
constexpr std::int32_t kListKeyA = 0x41;

}  // namespace

// Moves the current index with both flags false, unlike a plain click, which passes true twice.
// Slots may run here, so callers check their guard before they touch the view again.
void RyListView::moveCurrent_(const RyModelIndex& index)
{
    RyItemSelectionModel* selection = selectionModel_.data();
    if (selection != nullptr && !(selection->currentIndex() == index))
        selection->setCurrentIndex(index, false, false);
}

// Selects the rows between the anchor and the target, then makes the target current. The result
// tells only whether the view is still alive: a missing or deleted selection model also gives
// true, so callers stop on false alone.
bool RyListView::selectRange_(const RyModelIndex& target, bool keepSelection, bool fromMouse)
{
    const RyAliveGuard self(this);
    RyItemSelectionModel* selection = selectionModel_.data();
    RyAbstractItemModel* model = model_.data();
    if (selection == nullptr || model == nullptr)
        return true;
    const int t = target.row();
    int a = t;
    const RyModelIndex anchor = selection->anchorIndex();
    const RyModelIndex current = selection->currentIndex();
    // A usable anchor stays put, so repeated Shift steps grow or shrink the range from the same
    // row. Without one, the mouse starts from the current row, or stores the target as anchor when
    // there is none; the keyboard stores the row it leaves. Shift+Down from row 2 thus anchors at
    // 2 and selects 2 to 3, then 2 to 4.
    if (belongsToModel_(anchor)) {
        a = anchor.row();
    } else if (fromMouse) {
        if (belongsToModel_(current)) {
            a = current.row();
        } else {
            selection->setAnchorIndex(target);
        }
    } else {
        const RyModelIndex from = current.isValid() ? current : target;
        a = from.row();
        selection->setAnchorIndex(from);
    }
    // The range works in both directions and is held inside the rows: anchor 8, target 3 and 6
    // rows give first 3 and last 5. With no rows last is -1 and the loop doesn't run.
    const int last = std::min(std::max(a, t), rowCount() - 1);
    const int first = std::max(std::min(a, t), 0);
    RyList<RyModelIndex> rows = keepSelection ? selection->selectedIndexes() : RyList<RyModelIndex>();
    for (int row = first; row <= last; ++row) {
        const RyModelIndex index = model->index(row, 0, RyModelIndex());
        // Kept rows may overlap the range, so duplicates are skipped: with 1 and 3 kept, the range
        // 2 to 4 gives 1, 3, 2, 4. Each lookup is a linear search, so cost grows quickly with
        // large ranges.
        if (index.isValid() && std::find(rows.begin(), rows.end(), index) == rows.end())
            rows.append(index);
    }
    const RyPointer<RyItemSelectionModel> watch(selection);
    selection->setSelectedIndexes(rows);
    if (self.gone() || watch.isNull())
        return self.alive();
    moveCurrent_(target);
    return self.alive();
}

void RyListView::resetDragState(bool hideFeedback)
{
    // This has to read dragging_ before it is cleared below, as that flag is what says the overlay
    // belongs to this view's drag.
    if (hideFeedback && dragging_)
        dragFeedbackOverlay().hide();
    dragArmed_ = false;
    dragging_ = false;
    pressedIndex_ = RyModelIndex();
    dragSourceIndex_ = RyModelIndex();
    dropIndex_ = RyModelIndex();
    dropRow_ = -1;
}

void RyListView::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    const int x = event->x();
    const int y = event->y();
    if (!containsPoint(x, y)) {
        RyWidget::mousePressEvent(event);
        return;
    }
    // Even a press that a child takes or that hits no row ends an earlier drag, so no later move
    // can continue it from an old index.
    resetDragState(true);
    const RyAliveGuard self(this);
    if (RyWidget* child = childAt(x, y)) {
        // The child sees the press first, in its own coordinates. If it doesn't accept, the press
        // goes on as one on the row beneath it.
        MouseEvent mapped(*event, this, child);
        (void)RyObject::sendEvent(child, &mapped);
        if (self.gone())
            return;
        if (mapped.isAccepted()) {
            event->accept();
            return;
        }
    }
    RyItemSelectionModel* selection = selectionModel_.data();
    if (model_.isNull() || selection == nullptr) {
        RyWidget::mousePressEvent(event);
        return;
    }
    const RyModelIndex index = indexAt(x, y);
    if (!index.isValid()) {
        RyWidget::mousePressEvent(event);
        return;
    }
    const RyPointer<RyItemSelectionModel> watchSelection(selection);
    // The raw selection pointer is used again after calls that run slots, so the selection model's
    // survival matters as much as the view's.
    const auto stopped = [&] { return self.gone() || watchSelection.isNull(); };
    if (event->button() == RyMouseButton::Right) {
        // A right press on a selected row only moves the current index, so a selection of several
        // rows survives for the context menu. On an unselected row it acts like a plain left
        // click.
        if (!selection->isSelected(index))
            selection->setCurrentIndex(index, true, true);
        else
            moveCurrent_(index);
        if (stopped())
            return;
        ensureVisible(index.row());
        if (self.gone())
            return;
        update();
        event->accept();
        contextMenuRequested(index, x, y);
        return;
    }
    if (event->button() != RyMouseButton::Left) {
        RyWidget::mousePressEvent(event);
        return;
    }
    if (event->shift()) {
        // Ctrl together with Shift adds the range to the selection instead of replacing it.
        if (!selectRange_(index, event->ctrl(), true))
            return;
    } else if (event->ctrl()) {
        selection->select(index, !selection->isSelected(index));
        if (stopped())
            return;
        if (!(selection->currentIndex() == index))
            selection->setCurrentIndex(index, false, true);
    } else {
        selection->setCurrentIndex(index, true, true);
    }
    if (self.gone())
        return;
    ensureVisible(index.row());
    if (self.gone())
        return;
    // The press only arms the drag; mouseMoveEvent starts it once the pointer has gone far enough
    // from pressX_ and pressY_. These fields are written after the selection calls, hence the
    // guard checks above.
    dragArmed_ = dragEnabled_;
    dragging_ = false;
    pressX_ = x;
    pressY_ = y;
    pressedIndex_ = index;
    dragSourceIndex_ = RyModelIndex();
    dropIndex_ = RyModelIndex();
    dropRow_ = -1;
    event->accept();
    // The signal comes last because its slots may delete the view; no member is touched after it.
    clicked(index);
}

void RyListView::mouseDoubleClickEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    RyItemSelectionModel* selection = selectionModel_.data();
    const int x = event->x();
    const int y = event->y();
    // Every reason to ignore the double click, from a point outside to a missing model, ends in an
    // invalid index, so one test hands them all to the base class.
    const RyModelIndex index =
        containsPoint(x, y) && !model_.isNull() && selection != nullptr ? indexAt(x, y) : RyModelIndex();
    if (!index.isValid()) {
        RyWidget::mouseDoubleClickEvent(event);
        return;
    }
    const RyAliveGuard self(this);
    selection->setCurrentIndex(index, true, true);
    if (self.gone())
        return;
    ensureVisible(index.row());
    if (self.gone())
        return;
    event->accept();
    // The copy taken before "doubleClicked": its slots may reset the model.
    const RyModelIndex activatedIndex = index;
    doubleClicked(index);
    if (self.gone())
        return;
    activated(activatedIndex);
}

void RyListView::mouseMoveEvent(MouseEvent* event)
{
    const RyAliveGuard self(this);
    RyWidget::mouseMoveEvent(event);
    if (event == nullptr || self.gone())
        return;
    const int x = event->x();
    const int y = event->y();
    const int row = rowAt(x, y);
    // Repainting only when the hovered row changes keeps moves within one row cheap.
    if (row != hoverRow_) {
        hoverRow_ = row;
        update();
    }
    RyString tip;
    RyAbstractItemModel* model = model_.data();
    // The tip stays empty during a press that may become a drag and away from rows, which also
    // clears the tip of the row just left.
    if (!dragArmed_ && !dragging_ && row >= 0 && model != nullptr) {
        const RyModelIndex index = model->index(row, 0, RyModelIndex());
        if (index.isValid())
            tip = model->data(index, RyItemRole::ToolTip).toString();
    }
    if (tip != getToolTips()) {
        setToolTips(tip);
        if (self.gone())
            return;
    }
    // Read again because setToolTips may have run code that replaced the model. The pressed index
    // must still belong to it, so a model change since the press keeps the drag from starting or
    // going on.
    model = model_.data();
    if (!dragEnabled_ || !dragArmed_ || model == nullptr || !belongsToModel_(pressedIndex_))
        return;
    if (!dragging_) {
        // Widened to 64 bits before subtracting, so extreme coordinates can't overflow.
        const std::int64_t distance =
            std::llabs(std::int64_t(x) - pressX_) + std::llabs(std::int64_t(y) - pressY_);
        if (distance <= kListDragThreshold)
            return;
        dragging_ = true;
        dragSourceIndex_ = pressedIndex_;
        RyString label = model->data(dragSourceIndex_, RyItemRole::Display).toString();
        if (label.isEmpty())
            label = RyString("Item");
        // The overlay is drawn in the window's coordinates.
        dragFeedbackOverlay().show(nativeWindow(), label, font(), windowX() + x, windowY() + y, true, true);
        // A copy, since a slot that leads to resetDragState would clear dragSourceIndex_ during
        // the emission. The move that starts the drag emits only dragStarted; dragMoved begins
        // with the next one.
        const RyModelIndex source = dragSourceIndex_;
        dragStarted(source);
        return;
    }
    dragFeedbackOverlay().moveTo(windowX() + x, windowY() + y);
    const RyModelIndex source = dragSourceIndex_;
    event->accept();
    dragMoved(source, x, y);
    if (self.gone())
        return;
    if (dropEnabled_ && dropIndicatorShown_) {
        const int target = rowAt(x, y);
        // The dragMoved slots may have changed the model, so it is fetched anew. Both row and
        // index are compared, because the same row number can name another cell afterwards.
        RyAbstractItemModel* current = model_.data();
        const RyModelIndex targetIndex =
            target >= 0 && current != nullptr ? current->index(target, 0, RyModelIndex()) : RyModelIndex();
        if (target != dropRow_ || !(targetIndex == dropIndex_)) {
            dropRow_ = target;
            dropIndex_ = targetIndex;
            update();
        }
    }
}

void RyListView::mouseReleaseEvent(MouseEvent* event)
{
    RyWidget::mouseReleaseEvent(event);
    if (event == nullptr)
        return;
    const RyModelIndex source = dragSourceIndex_;
    const RyModelIndex target = dropIndex_;
    const bool wasDragging = dragging_;
    // The drag's indexes are copied and its state cleared before dragDropped, so slots already
    // find the view idle. Passing false leaves hiding the overlay to the call below.
    resetDragState(false);
    if (!wasDragging)
        return;
    dragFeedbackOverlay().hide();
    event->accept();
    const RyAliveGuard self(this);
    if (dropEnabled_) {
        dragDropped(source, target);
        if (self.gone())
            return;
    }
    update();
}

void RyListView::wheelEvent(WheelEvent* event)
{
    if (event == nullptr)
        return;
    RyScrollBar* bar = bar_.data();
    if (!containsPoint(event->x(), event->y()) || bar == nullptr || event->shift() || event->delta() == 0) {
        RyWidget::wheelEvent(event);
        return;
    }
    // Division drops the remainder, so a delta of 300 gives 2 steps. Small deltas from
    // fine-grained devices still count as one: 40 gives 1 and -40 gives -1.
    int steps = event->delta() / kListWheelNotch;
    if (steps == 0)
        steps = event->delta() > 0 ? 1 : -1;
    int stepSize = viewMode_ == RyListViewMode::IconMode ? std::max(iconStepY(), 1) : std::max(rowHeight_, 1);
    // A step covers at least a tenth of the page: rows of 20 with a page step of 600 move by 60. A
    // positive delta lowers the value, so -120 at 100 asks for 160.
    stepSize = std::max(stepSize, bar->pageStep() / 10);
    const int before = bar->value();
    const std::int64_t wanted = std::int64_t(before) - std::int64_t(steps) * stepSize;
    const RyPointer<RyScrollBar> watch(bar);
    const RyAliveGuard self(this);
    bar->setValue(static_cast<int>(std::clamp<std::int64_t>(wanted, INT_MIN, INT_MAX)));
    if (self.gone())
        return;
    // If the value didn't move, for instance at the end of the range, the event stays unaccepted
    // here and goes to the base class.
    if (!watch.isNull() && bar->value() != before)
        event->accept();
    else
        RyWidget::wheelEvent(event);
}

void RyListView::keyPressEvent(KeyEvent* event)
{
    namespace keys = ry::gui::keys;
    RyAbstractItemModel* model = model_.data();
    RyItemSelectionModel* selection = selectionModel_.data();
    if (event == nullptr || event->isAccepted() || model == nullptr || selection == nullptr || !getFocus())
        return;
    const int n = rowCount();
    if (n < 1)
        return;
    const RyAliveGuard self(this);
    const RyPointer<RyItemSelectionModel> watchSelection(selection);
    const auto stopped = [&] { return self.gone() || watchSelection.isNull() || model_.isNull(); };
    const RyModelIndex current = selection->currentIndex();
    // Without a current index, movement counts from row 0, so Down then goes to row 1 if there is
    // one.
    const int e = current.isValid() ? current.row() : 0;
    const std::int32_t key = event->key();

    if (event->ctrl() && key == kListKeyA) {
        RyList<RyModelIndex> all;
        for (int row = 0; row < n; ++row) {
            const RyModelIndex index = model->index(row, 0, RyModelIndex());
            if (index.isValid())
                all.append(index);
        }
        selection->setSelectedIndexes(all);
        if (stopped())
            return;
        // Select all leaves an existing current index alone. If there is none, row 0 becomes both
        // current and anchor, which gives a following Shift step a starting point.
        if (!selection->currentIndex().isValid()) {
            const RyModelIndex first = model_->index(0, 0, RyModelIndex());
            if (first.isValid()) {
                moveCurrent_(first);
                if (stopped())
                    return;
                selection->setAnchorIndex(first);
            }
        }
        const RyModelIndex now = selection->currentIndex();
        ensureVisible(now.isValid() ? now.row() : 0);
        if (self.gone())
            return;
        update();
        event->accept();
        return;
    }

    const bool icon = viewMode_ == RyListViewMode::IconMode;
    const int columns = icon ? iconColumnCount(availableWidth()) : 1;
    int t = 0;
    switch (key) {
    case keys::kUp:
        // In icon mode a step up from the top grid row goes to item 0, not to the same column:
        // from item 2 with 4 columns, 2 - 4 is raised to 0.
        t = icon ? std::max(e - columns, 0) : std::max(e - 1, 0);
        break;
    case keys::kDown:
        if (icon) {
            // A step past the end lands on the last item: with 10 items and 4 columns, item 7
            // would go to 11 and stops at 9.
            const std::int64_t next = std::int64_t(e) + columns;
            t = next >= n ? n - 1 : static_cast<int>(next);
        } else {
            t = std::min(e + 1, n - 1);
        }
        break;
    case keys::kLeft:
        // Left and Right have no meaning in a single column, so the key is left unaccepted.
        if (!icon)
            return;
        t = e > 0 ? e - 1 : 0;
        break;
    case keys::kRight:
        if (!icon)
            return;
        t = std::min(e + 1, n - 1);
        break;
    case keys::kHome:
        t = 0;
        break;
    case keys::kEnd:
        t = n - 1;
        break;
    case keys::kReturn:
        if (current.isValid()) {
            // Accepted before the signal, as the view may not outlive its slots. Without a current
            // index the key stays unaccepted.
            event->accept();
            activated(current);
        }
        return;
    default:
        return;
    }
    const RyModelIndex target = model->index(t, 0, RyModelIndex());
    if (!target.isValid())
        return;
    if (event->shift()) {
        if (!selectRange_(target, event->ctrl(), false))
            return;
    } else if (event->ctrl()) {
        // Ctrl alone moves the current index without selecting the target, so the selection can be
        // built up row by row.
        moveCurrent_(target);
    } else {
        selection->setCurrentIndex(target, true, true);
    }
    if (self.gone())
        return;
    ensureVisible(t);
    if (self.gone())
        return;
    update();
    event->accept();
}
