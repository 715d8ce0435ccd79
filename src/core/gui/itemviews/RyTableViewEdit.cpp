// The table view's editing, cell widgets, sorting and model tracking.
#include "core/gui/itemviews/RyTableView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyItemViewDisposal.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/object/SlotFunctionReceiver.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <memory>

namespace {

// Combo-box editors are recognised by class name and connected by signal
// name, so any widget of that class (or deriving from it) works.
bool tableIsComboBox(const RyWidget* widget)
{
    for (const RyString& name : widget->classHierarchy()) {
        if (name == RyString("RyComboBox"))
            return true;
    }
    return false;
}

}  // namespace

// ---- editing ---------------------------------------------------------------------------

void RyTableView::updateEditorGeometry(const RyModelIndex& index)
{
    // Callers can pass a stale or unrelated index here, since only the cell under edit gets
    // through. The delegate does the placing, so an editor fills its cell by the delegate's rules,
    // not by the centring used for other cell widgets.
    if (delegate_ == nullptr || editor_ == nullptr || !index.isValid() || index != editingIndex_)
        return;
    delegate_->updateEditorGeometry(editor_, itemPaintOption(index), index);
}

// Almost every call below can run foreign code (a delegate, a focus handler, a model slot), so the
// guards are tested again before the next member is read. The editor has its own guard because it
// can go away while the view lives on.
bool RyTableView::edit(const RyModelIndex& index)
{
    if (delegate_ == nullptr || !ownsIndex_(index))
        return false;
    // Both bits must be set. model_ is used without its own null test, so this relies on
    // ownsIndex_ having accepted the index first.
    const int flags = model_->flags(index);
    if ((flags & RyItemFlag::Enabled) == 0 || (flags & RyItemFlag::Editable) == 0)
        return false;
    RyAliveGuard alive(this);
    // A second request for the cell already under edit only moves the focus. Nothing is committed
    // or reloaded, so text typed so far stays in the editor.
    if (editor_ != nullptr && editingIndex_ == index) {
        editor_->setFocus(true);
        if (alive.gone())
            return true;
        updateEditorGeometry(index);
        return true;
    }
    // Taken before the commit because onModelReset raises the counter first thing. Comparing it
    // afterwards reveals a reset even when the index still looks valid.
    const std::uint64_t resets = resetCount_;
    commitEditor(true);
    if (alive.gone())
        return false;
    // Closing the other editor wrote its value, which may have reset the
    // model: `index` may then name another row, so nothing is opened.
    if (resets != resetCount_ || delegate_ == nullptr || !ownsIndex_(index))
        return false;
    RyWidget* editor = delegate_->createEditor(this, itemPaintOption(index), index);
    if (alive.gone() || editor == nullptr)
        return false;
    if (editor->parent() == nullptr)
        editor->setParent(this);
    // Both fields are set before setIndexWidget, which ends in updateIndexWidgets. That method
    // compares them with each entry to tell the editor from an ordinary cell widget; set later,
    // the editor would first be shrunk and centred like one.
    editingIndex_ = index;
    editor_ = editor;
    const RyAliveGuard editorAlive(editor);
    setIndexWidget(index, editor);
    if (alive.gone() || editorAlive.gone() || editor_ != editor)
        return alive.alive() && editor_ == editor;
    // The order from here on matters. The delegate fills the editor, then the filled value is
    // remembered for Escape, and only then are the signals connected. Connected earlier, the
    // initial fill would be written straight back to the model as if the user had typed it.
    delegate_->setEditorData(editor, index);
    if (alive.gone() || editorAlive.gone() || editor_ != editor)
        return false;
    rememberEditorValue_(editor);
    updateEditorGeometry(index);
    connectEditorSignals_(editor);
    editor->installEventFilter(this);
    ensureVisible(index);
    if (alive.gone() || editorAlive.gone())
        return false;
    editor->setFocus(true);
    if (alive.gone())
        return false;
    update();
    return true;
}

// committing_ blocks re-entry. If setModelData makes the model reset, onModelReset calls
// commitEditor(true) while the outer write is still running; that inner call returns at once, and
// the reset goes on to remap the editor instead of closing it. The outer call then closes or
// places whatever is still open.
void RyTableView::commitEditor(bool close)
{
    if (editor_ == nullptr || !editingIndex_.isValid() || committing_)
        return;
    RyAliveGuard alive(this);
    committing_ = true;
    // An index the view no longer owns skips the write but not the closing below, so an editor
    // whose cell is gone can still be let go.
    if (delegate_ != nullptr && ownsIndex_(editingIndex_))
        delegate_->setModelData(editor_, model_, editingIndex_);
    // This return must come before committing_ is cleared, because the flag is a member of the
    // view that has just been deleted.
    if (alive.gone())
        return;
    committing_ = false;
    // The write may have reset the model, which re-found or forgot the
    // editor; what is open now is what gets closed or placed.
    if (close) {
        if (editor_ != nullptr) {
            RyWidget* editor = editor_;
            // The fields are cleared before the widget is disposed. Disposal hides it at once, and
            // any signal this raises then finds editor_ != editor in the connected handlers and
            // neither commits nor schedules a second close.
            editor_ = nullptr;
            editingIndex_ = RyModelIndex();
            bool listed = false;
            for (std::size_t i = 0; i < indexWidgets_.size(); ++i) {
                if (indexWidgets_[i].widget == editor) {
                    disposeEntry_(i);
                    listed = true;
                    break;
                }
            }
            // Covers an editor without an entry in the list, so that it is disposed exactly once
            // on either path.
            if (!listed)
                disposeItemWidget(editor);
            if (alive.gone())
                return;
            updateIndexWidgets();
            if (alive.gone())
                return;
        }
    } else if (editingIndex_.isValid()) {
        updateEditorGeometry(editingIndex_);
        if (alive.gone())
            return;
    }
    update();
}

void RyTableView::closeEditorLater_(RyWidget* editor, bool focusLost, bool refocus)
{
    // The guards are copied into the lambda because both the view and the editor may be gone when
    // the timer fires. Several shots can be pending for one editor, for example from Return and
    // from the focus loss that follows; the first to close it makes the others return early.
    const RyAliveGuard view(this);
    const RyAliveGuard widget(editor);
    RyTimer::singleShot(0, [this, editor, view, widget, focusLost, refocus] {
        // view.gone() has to be tested first, since editor_ is read through the view.
        if (view.gone() || widget.gone() || editor_ != editor)
            return;
        // Focus that came back before the shot keeps the editor open.
        if (focusLost &&
            (model_ == nullptr || editingIndex_.row() < 0 || editingIndex_.column() < 0 || editor->hasFocus()))
            return;
        commitEditor(true);
        // The view takes the keyboard only if the commit really closed the editor and no other was
        // opened meanwhile. The view.alive() test comes before the member reads because the commit
        // can delete the view.
        if (refocus && view.alive() && editor_ == nullptr && isEnabled())
            setFocus(true);
    });
}

void RyTableView::rememberEditorValue_(RyWidget* editor)
{
    // Both fields are reset first so that no value from an earlier editor remains. Only line edits
    // and combo boxes have an opening value recorded.
    editorOpeningText_ = RyString();
    editorOpeningIndex_ = -1;
    if (const auto* line = dynamic_cast<const RyLineEdit*>(editor))
        editorOpeningText_ = line->getText();
    else if (const auto* box = dynamic_cast<const RyComboBox*>(editor))
        editorOpeningIndex_ = box->currentIndex();
}

void RyTableView::restoreEditorValue_(RyWidget* editor)
{
    // Setting the value writes it through the editor's own signal; the
    // commit after it covers an editor whose value had not changed.
    const RyAliveGuard view(this);
    if (auto* line = dynamic_cast<RyLineEdit*>(editor)) {
        if (line->getText() != editorOpeningText_)
            line->setText(editorOpeningText_);
    } else if (auto* box = dynamic_cast<RyComboBox*>(editor)) {
        if (box->currentIndex() != editorOpeningIndex_)
            box->setCurrentIndex(editorOpeningIndex_);
    }
    // Putting the value back can already have written to the model and, through a reset, closed or
    // replaced the editor. The second write therefore runs only while this same editor is open.
    if (view.alive() && editor_ == editor)
        commitEditor(false);
}

bool RyTableView::eventFilter(RyObject* watched, RyEvent* event)
{
    // Once an editor is closed editor_ no longer matches it, so events that still arrive for it
    // before its deletion go to the base class.
    if (watched == nullptr || watched != editor_ || event == nullptr || event->type() != Event::KeyPress)
        return RyWidget::eventFilter(watched, event);
    auto* key = dynamic_cast<KeyEvent*>(event);
    if (key == nullptr || key->ctrl() || key->alt())
        return false;
    const bool commit = ry::gui::keys::isReturn(key->key());
    const bool cancel = ry::gui::keys::isEscape(key->key());
    if (!commit && !cancel)
        return false;
    // An open drop-down list has these keys for itself.
    if (const auto* box = dynamic_cast<const RyComboBox*>(editor_); box != nullptr && box->isPopupVisible())
        return false;
    // A local copy is needed because restoreEditorValue_ can change editor_ through a model reset.
    // Comparing the two afterwards shows whether there is still something to close.
    RyWidget* editor = editor_;
    key->accept();
    const RyAliveGuard view(this);
    if (cancel)
        restoreEditorValue_(editor);
    // Closed on the next turn: the editor is still inside its own event.
    if (view.alive() && editor_ == editor)
        closeEditorLater_(editor, false, true);
    return true;
}

// Each handler checks editor_ == editor because a closed editor lives on until the next loop turn
// and can still signal. Handlers for a value in progress commit without closing; those for a
// finished choice or lost focus go through closeEditorLater_, as the editor is still inside its
// own signal.
void RyTableView::connectEditorSignals_(RyWidget* editor)
{
    RyObject::connectWithContext(editor, &RyWidget::FocusChanged, this, [this, editor](bool focus) {
        if (!focus && editor_ == editor)
            closeEditorLater_(editor, true);
    });
    if (auto* line = dynamic_cast<RyLineEdit*>(editor)) {
        RyObject::connectWithContext(line, &RyLineEdit::TextChanged, this, [this, editor](const RyString&) {
            if (editor_ == editor)
                commitEditor(false);
        });
    } else if (auto* box = dynamic_cast<RyCheckBox*>(editor)) {
        // A toggle does not write by itself; the value reaches the model through the commit that
        // the deferred close makes.
        RyObject::connectWithContext(box, &RyCheckBox::toggled, this, [this, editor](bool) {
            if (editor_ == editor)
                closeEditorLater_(editor, false);
        });
    } else if (tableIsComboBox(editor)) {
        editor->addSlotByName(RyString("currentIndexChanged"),
                              std::make_unique<SlotFunctionReceiver<RyTableView, int>>(this, [this, editor](const int&) {
                                  if (editor_ == editor)
                                      commitEditor(false);
                              }),
                              0);
        editor->addSlotByName(RyString("activated"),
                              std::make_unique<SlotFunctionReceiver<RyTableView, int>>(this, [this, editor](const int&) {
                                  if (editor_ == editor)
                                      closeEditorLater_(editor, false);
                              }),
                              0);
    }
}

// ---- cell widgets ----------------------------------------------------------------------

RyWidget* RyTableView::indexWidget(const RyModelIndex& index) const
{
    for (const IndexWidget& entry : indexWidgets_) {
        if (entry.index == index)
            return entry.widget;
    }
    return nullptr;
}

// The entry is erased and the editor fields are cleared before the widget is disposed, so handlers
// that run while it is hidden see a consistent list. Positions and references into indexWidgets_
// are stale after this call, and the view itself may be gone, so callers test their guard before
// going on.
void RyTableView::disposeEntry_(std::size_t position)
{
    RyWidget* widget = indexWidgets_[position].widget;
    indexWidgets_.erase(indexWidgets_.begin() + static_cast<std::ptrdiff_t>(position));
    if (widget != nullptr && widget == editor_) {
        editor_ = nullptr;
        editingIndex_ = RyModelIndex();
    }
    disposeItemWidget(widget);
}

// A null widget just empties the cell. When widget W moves from cell A to cell B, the widget at B
// is disposed, A's entry is erased without disposing W, and {B, W} is appended. Setting the widget
// a cell already has keeps its entry and only places it again.
void RyTableView::setIndexWidget(const RyModelIndex& index, RyWidget* widget)
{
    RyAliveGuard alive(this);
    if (!ownsIndex_(index)) {
        // The editor fields must not outlive the widget being refused, or later commits would use
        // a deleted editor.
        if (widget != nullptr && widget == editor_) {
            editor_ = nullptr;
            editingIndex_ = RyModelIndex();
        }
        if (widget != nullptr)
            disposeItemWidget(widget);
        return;
    }
    bool keep = false;
    for (std::size_t i = 0; i < indexWidgets_.size(); ++i) {
        if (indexWidgets_[i].index != index)
            continue;
        if (indexWidgets_[i].widget == widget && widget != nullptr) {
            keep = true;
        } else {
            disposeEntry_(i);
            if (alive.gone())
                return;
        }
        break;
    }
    if (!keep && widget != nullptr) {
        // The old entry goes before the new one is added, so one widget is never listed for two
        // cells and pulled between two places.
        for (std::size_t i = 0; i < indexWidgets_.size(); ++i) {
            if (indexWidgets_[i].widget == widget) {
                indexWidgets_.erase(indexWidgets_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (widget->parent() != this)
            widget->setParent(this);
        indexWidgets_.push_back({index, widget});
    }
    updateIndexWidgets();
    if (alive.alive())
        update();
}

void RyTableView::updateIndexWidgets()
{
    RyAliveGuard alive(this);
    // Showing, hiding and moving notify; a handler may change the list, so
    // a copy is walked and each entry checked again.
    const std::vector<IndexWidget> entries = indexWidgets_;
    // isAlive comes first because the copied entry may point to a widget that a handler has since
    // deleted; the pointer is otherwise only compared. The index is compared too, so a widget
    // moved to another cell meanwhile is not placed by its old entry.
    const auto listed = [this](const IndexWidget& entry) {
        return RyObject::isAlive(entry.widget) &&
               std::any_of(indexWidgets_.begin(), indexWidgets_.end(),
                           [&](const IndexWidget& e) { return e.widget == entry.widget && e.index == entry.index; });
    };
    if (model_ == nullptr) {
        for (const IndexWidget& entry : entries) {
            if (alive.gone())
                return;
            if (entry.widget != nullptr && listed(entry))
                entry.widget->hide();
        }
        return;
    }
    const RyRect v = viewport();
    if (v.width < 1 || v.height < 1)
        return;
    const int band = std::min(v.height, headerHeight_);
    // Positions are worked out in 64 bits, as row x row height can exceed an int. With a viewport
    // 300 high and the default heights, band is 32, top 38 and the body ends at 306. Unscrolled,
    // row 9 spans 272 to 298 and is shown; row 10 would end at 324 and is hidden.
    const long long top = kFrame + band;
    const long long bodyHeight = std::max(0, v.height - band);
    const long long hv = scrollValue_(hbar_);
    const long long vv = scrollValue_(vbar_);
    for (const IndexWidget& entry : entries) {
        if (alive.gone())
            return;
        if (entry.widget == nullptr || !listed(entry))
            continue;
        RyWidget* w = entry.widget;
        const RyModelIndex& i = entry.index;
        if (!ownsIndex_(i)) {
            w->hide();
            continue;
        }
        const long long cw = columnWidth(i.column());
        const long long x = static_cast<long long>(kFrame) + columnPosition(i.column()) - hv;
        const long long y = top + static_cast<long long>(i.row()) * rowHeight_ - vv;
        // A cell must lie wholly inside the body for its widget to show. Widgets are children of
        // the view, so a partly scrolled one would otherwise cover the header band, the frame or a
        // scroll bar.
        if (x < kFrame || y < top || x + cw > static_cast<long long>(v.width) + kFrame ||
            y + rowHeight_ > top + bodyHeight) {
            w->hide();
            continue;
        }
        if (w == editor_ && i == editingIndex_ && delegate_ != nullptr) {
            delegate_->updateEditorGeometry(w, itemPaintOption(i), i);
            if (alive.gone())
                return;
            if (RyObject::isAlive(w))
                w->show();
            continue;
        }
        // A widget keeps its size up to the cell less 8 pixels at each side and 4 above and below,
        // and is centred. In a 160-pixel column a width of 100 stays and starts at x + 30; a width
        // of 200 becomes 144 and starts at x + 8.
        const long long width = std::max(0LL, std::min<long long>(w->width(), std::max(0LL, cw - 16)));
        const long long height = std::max(0LL, std::min<long long>(w->height(), std::max(0, rowHeight_ - 8)));
        const long long wx = std::min(x + std::max(8LL, (cw - width) / 2), x + cw - width - 8);
        const long long wy = std::min(y + std::max(4LL, (rowHeight_ - height) / 2), y + rowHeight_ - height - 4);
        // Moving a widget notifies its handlers, which may delete the widget but not the view, so
        // it is checked separately before it is shown.
        const RyAliveGuard widgetAlive(w);
        w->setGeometry(ry::gui::satClamp(wx), ry::gui::satClamp(wy), static_cast<int>(width), static_cast<int>(height));
        if (alive.gone())
            return;
        if (widgetAlive.alive())
            w->show();
    }
}

void RyTableView::clearIndexWidgets()
{
    RyAliveGuard alive(this);
    // The list is read afresh on each pass since disposing can change it. An open editor goes
    // without a last commit; only what its signals have already written stays in the model.
    while (!indexWidgets_.empty()) {
        disposeEntry_(indexWidgets_.size() - 1);
        if (alive.gone())
            return;
    }
    editor_ = nullptr;
    editingIndex_ = RyModelIndex();
    update();
}

// ---- sorting ---------------------------------------------------------------------------

void RyTableView::syncSortIndicator()
{
    header_->setSortIndicatorShown(sortingEnabled_);
    // The header gets -1 while sorting is off, but sortColumn_ is left alone, so switching sorting
    // on again brings back the same column and order.
    header_->setSortIndicator(sortingEnabled_ ? sortColumn_ : -1, sortOrder_);
}

void RyTableView::validateSortColumn()
{
    // A column that still exists after a reset is kept, and nothing is sorted again here; only the
    // indicator is brought into line.
    if (model_ == nullptr || sortColumn_ < 0 || sortColumn_ >= columnCount())
        sortColumn_ = -1;
    syncSortIndicator();
}

void RyTableView::sortByColumn(int column, int order)
{
    if (model_ == nullptr || column < 0 || column >= columnCount())
        return;
    // The new column and order are stored before the model sorts. If sort() announces a reset,
    // onModelReset runs inside it, and validateSortColumn must already see the new state.
    sortColumn_ = column;
    sortOrder_ = order;
    syncSortIndicator();
    RyAliveGuard alive(this);
    model_->sort(column, order);
    if (alive.gone())
        return;
    // Repeated after the sort for models that reorder their rows without announcing a reset.
    relayoutScrollBars();
    if (alive.gone())
        return;
    updateIndexWidgets();
    if (alive.alive())
        update();
}

void RyTableView::onHeaderClicked_(int section)
{
    if (!sortingEnabled_)
        return;
    // Clicking column 2 three times in a row gives ascending, descending, ascending; clicking
    // column 3 after that starts at ascending.
    const int order = section == sortColumn_ && sortOrder_ == RySortOrder::Ascending ? RySortOrder::Descending
                                                                                      : RySortOrder::Ascending;
    sortByColumn(section, order);
}

// ---- model changes ---------------------------------------------------------------------

RyModelIndex RyTableView::findIndexByInternalPointer(void* pointer, int column) const
{
    if (model_ == nullptr || pointer == nullptr)
        return {};
    const int rows = rowCount();
    const int columns = columnCount();
    // The own column is searched first because a model may give every cell of a row the same
    // pointer. With such a model, a cell in column 3 is found again in column 3, whereas the full
    // scan below would stop at column 0.
    if (column >= 0 && column < columns) {
        for (int r = 0; r < rows; ++r) {
            const RyModelIndex found = model_->index(r, column, RyModelIndex());
            if (found.isValid() && found.internalPointer() == pointer)
                return found;
        }
    }
    // Only root rows are searched, and the first match wins. A missing pointer costs the most:
    // with 1000 rows and 5 columns, 1000 lookups above and 5000 here, for each index being
    // remapped.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const RyModelIndex found = model_->index(r, c, RyModelIndex());
            if (found.isValid() && found.internalPointer() == pointer)
                return found;
        }
    }
    return {};
}

void RyTableView::restoreCurrentIndex()
{
    if (model_ == nullptr || selectionModel_ == nullptr)
        return;
    const RyModelIndex current = selectionModel_->currentIndex();
    if (!ownsIndex_(current))
        return;
    // The old index is only asked for its pointer and column. If the item is gone, found is
    // invalid and the current index is cleared, so it does not stay on whatever now occupies that
    // row.
    const RyModelIndex found = findIndexByInternalPointer(current.internalPointer(), current.column());
    if (found != current)
        selectionModel_->setCurrentIndex(found, false, false);
}

void RyTableView::remapSelection()
{
    if (model_ == nullptr || selectionModel_ == nullptr)
        return;
    const RyList<RyModelIndex> selected = selectionModel_->selectedIndexes();
    if (selected.isEmpty())
        return;
    RyList<RyModelIndex> remapped;
    for (const RyModelIndex& index : selected) {
        if (!ownsIndex_(index))
            continue;
        // Column 0 is asked for because the selection holds one such index per row. Rows whose
        // item is gone drop out, and if none is left the selection becomes empty.
        const RyModelIndex found = findIndexByInternalPointer(index.internalPointer(), 0);
        if (found.isValid())
            remapped.append(found);
    }
    RyAliveGuard alive(this);
    selectionModel_->setSelectedIndexes(remapped);
    // Slots on the selection change may have deleted the view or altered its parts, so both are
    // tested before the anchor is read.
    if (alive.gone() || selectionModel_ == nullptr)
        return;
    const RyModelIndex anchor = selectionModel_->anchorIndex();
    if (ownsIndex_(anchor))
        selectionModel_->setAnchorIndex(findIndexByInternalPointer(anchor.internalPointer(), 0));
}

void RyTableView::remapIndexWidgets()
{
    RyAliveGuard alive(this);
    if (model_ == nullptr) {
        for (const IndexWidget& entry : std::vector<IndexWidget>(indexWidgets_)) {
            if (alive.gone())
                return;
            if (RyObject::isAlive(entry.widget))
                entry.widget->hide();
        }
        return;
    }
    std::size_t i = 0;
    // i moves on only when an entry is kept. Erasing or disposing one shifts the next entry into
    // position i, and advancing as well would skip it.
    while (i < indexWidgets_.size()) {
        IndexWidget& entry = indexWidgets_[i];
        if (entry.widget == nullptr) {
            indexWidgets_.erase(indexWidgets_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const RyModelIndex found = ownsIndex_(entry.index)
                                       ? findIndexByInternalPointer(entry.index.internalPointer(), entry.index.column())
                                       : RyModelIndex();
        if (found.isValid()) {
            // For the editor's entry this leaves editingIndex_ behind until remapEditorIndex runs.
            // The two must agree again before updateIndexWidgets compares them.
            entry.index = found;
            ++i;
            continue;
        }
        disposeEntry_(i);
        if (alive.gone())
            return;
    }
}

void RyTableView::remapEditorIndex()
{
    if (model_ == nullptr || editor_ == nullptr || !ownsIndex_(editingIndex_))
        return;
    // The same pointer and column are looked up as for the editor's list entry, so both move to
    // the same cell. When nothing is found, a listed editor has already been disposed by
    // remapIndexWidgets.
    const RyModelIndex found = findIndexByInternalPointer(editingIndex_.internalPointer(), editingIndex_.column());
    if (found.isValid()) {
        editingIndex_ = found;
        updateEditorGeometry(found);
        return;
    }
    editor_ = nullptr;
    editingIndex_ = RyModelIndex();
}

// The order of steps matters: indexes are remapped first, then the scroll bars are laid out for
// the new counts, and widgets are placed last because their positions depend on both. An editor is
// still open after the commit here only when the reset came from inside a running write.
void RyTableView::onModelReset()
{
    ++resetCount_;
    RyAliveGuard alive(this);
    // The editing index still names the cell as it was; over a model whose
    // indexes cannot be mapped after a reset the write is refused there, so
    // no other row takes the editor's text.
    commitEditor(true);
    if (alive.gone())
        return;
    // Hover, press and drag indexes are dropped, not remapped, so a gesture begun before the reset
    // cannot act on a row that has taken the old one's place.
    hoverIndex_ = pressedIndex_ = dragIndex_ = dropTarget_ = RyModelIndex();
    validateSortColumn();
    restoreCurrentIndex();
    if (alive.gone())
        return;
    remapSelection();
    if (alive.gone())
        return;
    remapIndexWidgets();
    if (alive.gone())
        return;
    remapEditorIndex();
    relayoutScrollBars();
    if (alive.gone())
        return;
    updateIndexWidgets();
    if (alive.alive())
        update();
}
