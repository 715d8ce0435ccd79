// The table view's structure: construction, settings, geometry, scroll bars,
// the wheel and the model connection.
#include "core/gui/itemviews/RyTableView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"

#include <algorithm>

namespace {

// Wheel delta of one notch.
constexpr int kTableWheelNotch = 120;
// A horizontal wheel notch moves at least this far.
constexpr int kTableMinimumHorizontalStep = 24;

}  // namespace

RyTableView::RyTableView(RyWidget* parent) : RyWidget(parent)
{
    setStyleSheet(RyString(kOwnStyleSheet));
    // The delegate, header and both bars are created here, and later methods use header_, hbar_
    // and vbar_ without a null test, so they must exist before any setter or geometry call.
    ensureDelegate_();

    header_ = new RyHeaderView(RyOrientation::Horizontal, this);
    header_->setShowDividers(showGrid_);
    // The header has its own upper limit for a section, so the default width is brought into the
    // range both classes accept.
    header_->setDefaultSectionSize(std::clamp(defaultColumnWidth_, kMinimumColumnWidth, RyHeaderView::kMaximumSectionSize));
    header_->setSortIndicatorShown(true);
    RyObject::connectWithContext(header_, &RyHeaderView::sectionClicked, this,
                                 [this](int section) { onHeaderClicked_(section); });
    RyObject::connectWithContext(header_, &RyHeaderView::sectionResized, this,
                                 [this](int, int, int) { onSectionResized_(); });

    hbar_ = new RyScrollBar(RyOrientation::Horizontal, this);
    vbar_ = new RyScrollBar(RyOrientation::Vertical, this);
    // Both bars start hidden; updateScrollBars() shows them once the content or the policy asks
    // for it.
    hbar_->hide();
    vbar_->hide();
    RyObject::connectWithContext(hbar_, &RyScrollBar::valueChanged, this,
                                 [this](int value) { onHorizontalValue_(value); });
    // Rows are painted from the bar's value, so a new value needs only the index widgets moved and
    // a repaint. The guard covers the case that moving them ends with this view destroyed.
    RyObject::connectWithContext(vbar_, &RyScrollBar::valueChanged, this, [this](int) {
        RyAliveGuard alive(this);
        updateIndexWidgets();
        if (alive.alive())
            update();
    });
}

RyTableView::~RyTableView() = default;

// ---- signals ---------------------------------------------------------------------------

void RyTableView::clicked(const RyModelIndex& index)
{
    // Calling a signal method is what emits it. The name and the member key must both name this
    // same method, here and in the signals below.
    emitSignalByNameAndKey("clicked", RySignalKey::of(&RyTableView::clicked), index);
}

void RyTableView::doubleClicked(const RyModelIndex& index)
{
    emitSignalByNameAndKey("doubleClicked", RySignalKey::of(&RyTableView::doubleClicked), index);
}

void RyTableView::activated(const RyModelIndex& index)
{
    emitSignalByNameAndKey("activated", RySignalKey::of(&RyTableView::activated), index);
}

void RyTableView::contextMenuRequested(const RyModelIndex& index, int x, int y)
{
    emitSignalByNameAndKey("contextMenuRequested", RySignalKey::of(&RyTableView::contextMenuRequested), index, x, y);
}

void RyTableView::dragStarted(const RyModelIndex& index)
{
    emitSignalByNameAndKey("dragStarted", RySignalKey::of(&RyTableView::dragStarted), index);
}

void RyTableView::dragMoved(const RyModelIndex& index, int x, int y)
{
    emitSignalByNameAndKey("dragMoved", RySignalKey::of(&RyTableView::dragMoved), index, x, y);
}

void RyTableView::dragDropped(const RyModelIndex& dragged, const RyModelIndex& target)
{
    emitSignalByNameAndKey("dragDropped", RySignalKey::of(&RyTableView::dragDropped), dragged, target);
}

// ---- model and delegate ----------------------------------------------------------------

void RyTableView::ensureDelegate_()
{
    if (delegate_ == nullptr)
        delegate_ = new RyStyledItemDelegate(this);
}

void RyTableView::setItemDelegate(RyStyledItemDelegate* delegate)
{
    // Null is let through on purpose: it clears delegate_, and ensureDelegate_() then installs a
    // fresh default, so the view is never left without one.
    if (delegate != nullptr && delegate == delegate_)
        return;
    // A delegate without a parent is adopted by the view; one that has a parent keeps it, so
    // several views can share it. The delegate being replaced is not deleted here.
    if (delegate != nullptr && delegate->parent() == nullptr)
        delegate->setParent(this);
    delegate_ = delegate;
    ensureDelegate_();
    update();
}

void RyTableView::setModel(RyAbstractItemModel* model)
{
    // Several steps below can run outside handlers that destroy this view, so the guard is asked
    // after them before any member is touched again.
    RyAliveGuard alive(this);
    if (model == model_) {
        updateScrollBars();
        if (alive.alive())
            update();
        return;
    }
    // The open editor is committed while model_ and the connections still belong to the old model;
    // after the switch its index would name a foreign model.
    commitEditor(true);
    if (alive.gone())
        return;
    // Entries are disposed from the back, and the loop relies on disposeEntry_() shortening the
    // list each time.
    while (!indexWidgets_.empty())
        disposeEntry_(indexWidgets_.size() - 1);
    editor_ = nullptr;
    editingIndex_ = RyModelIndex();
    update();
    if (model_ != nullptr)
        RyObject::disconnect(model_, this);
    model_ = model;
    sortColumn_ = -1;
    sortOrder_ = RySortOrder::Ascending;
    // These indexes carry pointers into the old model, so they are dropped before anything can
    // compare or paint them.
    pressedIndex_ = dragIndex_ = dropTarget_ = hoverIndex_ = RyModelIndex();
    header_->setModel(model);
    header_->setSortIndicator(-1, sortOrder_);
    // An existing selection model is kept and pointed at the new model, so whoever holds it or
    // listens to it stays connected. A new one is created only the first time.
    if (selectionModel_ != nullptr) {
        selectionModel_->setModel(model);
        if (alive.gone())
            return;
    } else {
        selectionModel_ = new RyItemSelectionModel(model, this);
    }
    if (model_ != nullptr) {
        RyObject::connectWithContext(model_, &RyAbstractItemModel::modelReset, this, [this] { onModelReset(); });
        RyObject::connectWithContext(model_, &RyAbstractItemModel::dataChanged, this,
                                     [this](const RyModelIndex&, const RyModelIndex&) { onDataChanged_(); });
    }
    // Runs after the header has the new model, because the content width comes from the header's
    // length.
    relayoutScrollBars();
    if (alive.gone())
        return;
    syncSortIndicator();
    update();
}

int RyTableView::rowCount() const
{
    if (model_ == nullptr)
        return 0;
    // Top-level rows only, and a negative answer from a model counts as 0, so the size arithmetic
    // never sees it.
    return std::max(0, model_->rowCount(RyModelIndex()));
}

int RyTableView::columnCount() const
{
    if (model_ == nullptr)
        return 0;
    return std::max(0, model_->columnCount(RyModelIndex()));
}

// Tested before an index is used for geometry: an index of another model could have a plausible
// row and column and yet name a different cell.
bool RyTableView::ownsIndex_(const RyModelIndex& index) const
{
    return model_ != nullptr && index.isValid() && index.model() == model_;
}

// ---- settings --------------------------------------------------------------------------

void RyTableView::setRowHeight(int height)
{
    rowHeight_ = std::max(kMinimumRowHeight, height);
    RyAliveGuard alive(this);
    relayoutScrollBars();
    if (alive.alive())
        update();
}

void RyTableView::setHeaderHeight(int height)
{
    headerHeight_ = std::max(kMinimumHeaderHeight, height);
    RyAliveGuard alive(this);
    relayoutScrollBars();
    if (alive.gone())
        return;
    layoutChildren();
    update();
}

void RyTableView::setDefaultColumnWidth(int width)
{
    const int value = std::max(kMinimumColumnWidth, width);
    if (value == defaultColumnWidth_)
        return;
    defaultColumnWidth_ = value;
    // The header gets the capped width, while defaultColumnWidth_ keeps the requested one.
    header_->setDefaultSectionSize(std::min(value, RyHeaderView::kMaximumSectionSize));
    RyAliveGuard alive(this);
    relayoutScrollBars();
    if (alive.gone())
        return;
    updateIndexWidgets();
    if (alive.alive())
        update();
}

void RyTableView::setColumnWidth(int column, int width)
{
    RyAliveGuard alive(this);
    // The order matters: the header takes the width first, the scroll ranges are derived from its
    // new length, and the index widgets are placed last from the final positions.
    header_->resizeSection(column, width);
    if (alive.gone())
        return;
    relayoutScrollBars();
    if (alive.gone())
        return;
    updateIndexWidgets();
    if (alive.alive())
        update();
}

void RyTableView::setAlternatingRowColors(bool on)
{
    if (on == alternatingRowColors_)
        return;
    alternatingRowColors_ = on;
    update();
}

void RyTableView::setShowGrid(bool show)
{
    if (show == showGrid_)
        return;
    showGrid_ = show;
    header_->setShowDividers(show);
    update();
}

void RyTableView::setSortingEnabled(bool on)
{
    if (on == sortingEnabled_)
        return;
    sortingEnabled_ = on;
    syncSortIndicator();
    update();
}

void RyTableView::setHorizontalScrollBarPolicy(int policy)
{
    if (policy == hpolicy_)
        return;
    hpolicy_ = policy;
    RyAliveGuard alive(this);
    relayoutScrollBars();
    if (alive.alive())
        update();
}

void RyTableView::setVerticalScrollBarPolicy(int policy)
{
    if (policy == vpolicy_)
        return;
    vpolicy_ = policy;
    RyAliveGuard alive(this);
    relayoutScrollBars();
    if (alive.alive())
        update();
}

void RyTableView::setShowDropIndicator(bool on)
{
    if (on == showDropIndicator_)
        return;
    showDropIndicator_ = on;
    update();
}

// ---- geometry --------------------------------------------------------------------------

int RyTableView::columnWidth(int column) const
{
    // A negative column answers the default width rather than asking the header for a section that
    // cannot exist.
    return column >= 0 ? header_->sectionSize(column) : defaultColumnWidth_;
}

int RyTableView::columnPosition(int column) const
{
    return column > 0 ? header_->sectionOffset(column) : 0;
}

int RyTableView::columnAt(int x) const
{
    return x >= 0 ? header_->sectionAtPosition(x) : -1;
}

int RyTableView::contentWidth() const
{
    return header_->length();
}

int RyTableView::contentHeight() const
{
    // The header counts as content: 10 rows of 30 under a header of 40 give 340. The product is
    // formed in 64 bits and then clamped, so a huge row count cannot wrap to a negative height.
    return ry::gui::satClampExtent(static_cast<long long>(rowCount()) * rowHeight_ + headerHeight_);
}

RyRect RyTableView::viewportRect(const RyRect& rect) const
{
    // The frame is taken off both sides, then the thickness of each bar that is visible now. The
    // result therefore depends on updateScrollBars() having settled the visibility first. Small
    // widgets give 0, not a negative size.
    const int fw = rect.width > 2 * kFrame ? rect.width - 2 * kFrame : 0;
    const int fh = rect.height > 2 * kFrame ? rect.height - 2 * kFrame : 0;
    const int vw = std::max(0, fw - (vbar_->getVisible() ? scrollBarThickness_ : 0));
    const int vh = std::max(0, fh - (hbar_->getVisible() ? scrollBarThickness_ : 0));
    return {ry::gui::satAdd(rect.x, kFrame), ry::gui::satAdd(rect.y, kFrame), vw, vh};
}

int RyTableView::headerBand() const
{
    // A view lower than the header shows just the part that fits, so the band shrinks with the
    // viewport.
    return std::min(viewport().height, headerHeight_);
}

int RyTableView::scrollValue_(const RyScrollBar* bar) const
{
    return bar != nullptr ? bar->value() : 0;
}

void RyTableView::updateScrollBars()
{
    const int aw = std::max(0, width() - 2 * kFrame);
    const int ah = std::max(0, height() - 2 * kFrame);
    const long long cw = contentWidth();
    const long long ch = contentHeight();
    int availableWidth = aw;
    int availableHeight = ah;
    bool verticalNeeded = false;
    bool horizontalNeeded = false;
    // Each bar takes room from the other direction, so one pass is not enough. With 100 x 100
    // available, bars of 10 and content 95 x 120, the first pass needs only the vertical bar and
    // leaves a width of 90; the second finds 95 > 90 and adds the horizontal bar. The room only
    // shrinks between passes, so a bar found necessary stays so.
    for (int pass = 0; pass < 2; ++pass) {
        verticalNeeded = vpolicy_ == RyScrollBarPolicy::ScrollBarAlwaysOn ||
                         (vpolicy_ != RyScrollBarPolicy::ScrollBarAlwaysOff && ch > availableHeight);
        horizontalNeeded = hpolicy_ == RyScrollBarPolicy::ScrollBarAlwaysOn ||
                           (hpolicy_ != RyScrollBarPolicy::ScrollBarAlwaysOff && cw > availableWidth);
        availableWidth = std::max(0, aw - (verticalNeeded ? scrollBarThickness_ : 0));
        availableHeight = std::max(0, ah - (horizontalNeeded ? scrollBarThickness_ : 0));
    }
    RyAliveGuard alive(this);
    if (horizontalNeeded) {
        hbar_->show();
        hbar_->setGeometry(kFrame, availableHeight + kFrame, availableWidth, scrollBarThickness_);
    } else {
        hbar_->hide();
        // A hidden bar goes back to 0, since its value still shifts the content and the user would
        // have no bar to scroll back with. The change can run valueChanged handlers, hence the
        // guard.
        hbar_->setValue(0);
        if (alive.gone())
            return;
    }
    if (verticalNeeded) {
        vbar_->show();
        vbar_->setGeometry(availableWidth + kFrame, kFrame, scrollBarThickness_, availableHeight);
    } else {
        vbar_->hide();
        vbar_->setValue(0);
    }
}

void RyTableView::setHeaderGeometryState_()
{
    // Keeps the header's columns lined up with the cells: it gets the same visible width and the
    // same horizontal offset that cell geometry uses.
    header_->setViewportLength(viewport().width);
    header_->setOffset(std::max(0, hbar_->value()));
}

void RyTableView::relayoutScrollBars()
{
    RyAliveGuard alive(this);
    // Bar visibility comes first, because viewport() depends on it; the header widths, child
    // geometry and ranges below are derived from that viewport in turn.
    updateScrollBars();
    if (alive.gone())
        return;
    setHeaderGeometryState_();
    if (header_->stretchSections() || header_->stretchLastSection()) {
        // The widths fitted to the viewport may change which bars are
        // needed: the last section's fill was worked out against the old
        // viewport, and without a second look a bar could show for content
        // that only filled the old, wider viewport.
        updateScrollBars();
        if (alive.gone())
            return;
        header_->setViewportLength(viewport().width);
    }
    layoutChildren();
    const RyRect v = viewport();
    // Narrowing a range can move the value and so run handlers that destroy the view, which is why
    // each setRange() is followed by a check.
    hbar_->setRange(0, std::max(0, contentWidth() - v.width));
    if (alive.gone())
        return;
    hbar_->setPageStep(std::max(1, v.width));
    hbar_->update();
    // Content height and viewport height both include the header, so it cancels out: content 340
    // in a viewport of 200 gives a maximum of 140, the same as 300 of rows in a body of 160.
    vbar_->setRange(0, std::max(0, contentHeight() - v.height));
    if (alive.gone())
        return;
    vbar_->setPageStep(std::max(1, v.height));
    vbar_->update();
}

void RyTableView::layoutChildren()
{
    const RyRect v = viewport();
    const int band = std::min(v.height, headerHeight_);
    // The header lies inside the frame and does not scroll vertically. It is hidden when no band
    // is left for it.
    header_->setGeometry(kFrame, kFrame, v.width, band);
    setHeaderGeometryState_();
    if (band >= 1)
        header_->show();
    else
        header_->hide();
}

RyModelIndex RyTableView::indexAt(int x, int y) const
{
    if (model_ == nullptr)
        return {};
    const RyRect v = viewport();
    const int band = std::min(v.height, headerHeight_);
    const long long right = v.width == 0 ? kFrame : static_cast<long long>(v.width) + kFrame;
    // Accepts the frame offset through width plus frame, both ends included; the vertical test
    // follows the same rule.
    if (!(x > kFrame - 1 && x <= right && y > kFrame - 1 && static_cast<long long>(y) <= static_cast<long long>(v.height) + kFrame))
        return {};
    if (y < kFrame + band)
        return {};
    // From widget to content coordinates: take off the frame and header band, add the scroll
    // value. A point 25 below the band with a scroll value of 30 gives 55, which is row 1 at a row
    // height of 30.
    const long long contentY = static_cast<long long>(scrollValue_(vbar_)) + y - band - kFrame;
    if (contentY < 0)
        return {};
    const long long row = rowHeight_ > 0 ? contentY / rowHeight_ : -1;
    const long long contentX = static_cast<long long>(scrollValue_(hbar_)) + x - kFrame;
    if (contentX < 0)
        return {};
    const int column = header_->sectionAtPosition(ry::gui::satClamp(contentX));
    // The bounds are checked while row is still 64 bits wide, so the cast below cannot turn a
    // large value into a valid-looking row.
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return {};
    return model_->index(static_cast<int>(row), column, RyModelIndex());
}

RyRect RyTableView::visualRect(const RyModelIndex& index) const
{
    if (!ownsIndex_(index))
        return {};
    const RyRect v = viewport();
    if (v.width <= 0 || v.height <= 0)
        return {};
    const int band = std::min(v.height, headerHeight_);
    // The reverse of indexAt(): frame plus position minus scroll value, with the header band added
    // vertically. The rectangle is not clipped, so a cell scrolled away gets coordinates outside
    // the viewport.
    const long long x = static_cast<long long>(kFrame) + columnPosition(index.column()) - scrollValue_(hbar_);
    const long long y = static_cast<long long>(kFrame) + band + static_cast<long long>(index.row()) * rowHeight_ -
                        scrollValue_(vbar_);
    return {ry::gui::satClamp(x), ry::gui::satClamp(y), columnWidth(index.column()), rowHeight_};
}

void RyTableView::ensureVisible(const RyModelIndex& index)
{
    if (!ownsIndex_(index))
        return;
    const RyRect v = viewport();
    RyAliveGuard alive(this);
    const long long left = columnPosition(index.column());
    const long long w = columnWidth(index.column());
    const long long hv = hbar_->value();
    // Scrolls no further than needed. A column at 300, width 100, in a viewport of 250 at value 0
    // ends at 400, so the value becomes 150; a column starting left of the value is aligned to the
    // left edge.
    if (left < hv)
        hbar_->setValue(static_cast<int>(left));
    else if (left + w > hv + v.width)
        hbar_->setValue(ry::gui::satClamp(std::max(0LL, left + w - v.width)));
    if (alive.gone())
        return;
    const long long top = static_cast<long long>(index.row()) * rowHeight_;
    const long long vv = vbar_->value();
    // The header stays put, so with the value equal to the row's content position the row sits
    // directly below it, and no header height is added here.
    if (top < vv) {
        vbar_->setValue(ry::gui::satClamp(top));
        return;
    }
    // For the lower edge the header does count, as it covers part of the viewport: row 9 at height
    // 30 under a header of 40 ends at 340, so a viewport of 200 needs the value 140.
    const long long bottom = headerHeight_ + (static_cast<long long>(index.row()) + 1) * rowHeight_;
    if (bottom > vv + v.height)
        vbar_->setValue(ry::gui::satClamp(std::max(0LL, bottom - v.height)));
}

bool RyTableView::isOnRowResizeHandle(int x, int y) const
{
    if (model_ == nullptr || rowHeight_ <= 0)
        return false;
    const RyRect v = viewport();
    const int band = std::min(v.height, headerHeight_);
    const long long right = v.width == 0 ? kFrame : static_cast<long long>(v.width) + kFrame;
    if (!(x > kFrame - 1 && x <= right && y > kFrame - 1 && static_cast<long long>(y) <= static_cast<long long>(v.height) + kFrame))
        return false;
    if (y < kFrame + band)
        return false;
    const long long contentY = static_cast<long long>(y) + scrollValue_(vbar_) - band - kFrame;
    const long long total = static_cast<long long>(rowCount()) * rowHeight_;
    if (contentY < 0 || contentY > total - 1)
        return false;
    // True on the last three pixels of a row: at height 30 the offsets 27 to 29 leave 3 to 1,
    // while 26 leaves 4. The space below the last row was excluded above.
    return rowHeight_ - (contentY % rowHeight_) < 4;
}

// ---- reactions -------------------------------------------------------------------------

void RyTableView::onSectionResized_()
{
    RyAliveGuard alive(this);
    relayoutScrollBars();
    if (alive.gone())
        return;
    updateIndexWidgets();
    if (alive.alive())
        update();
}

void RyTableView::onHorizontalValue_(int value)
{
    header_->setOffset(std::max(0, value));
    RyAliveGuard alive(this);
    updateIndexWidgets();
    if (alive.alive())
        update();
}

void RyTableView::onDataChanged_()
{
    // The models announce an edit as "dataChanged", not a reset: the editor
    // stays open and is only placed again.
    if (editingIndex_.isValid())
        updateEditorGeometry(editingIndex_);
    // The changed range is ignored and the view repaints as a whole. The scroll ranges stay, since
    // this signal does not announce new or removed rows.
    update();
}

// ---- wheel and resize ------------------------------------------------------------------

bool RyTableView::scrollBy_(RyScrollBar* bar, int notches, int step)
{
    // Any notch count but 0 scrolls: a downward turn has a negative count.
    if (bar == nullptr || notches == 0)
        return false;
    // A positive count moves towards the minimum: from 100 with step 30, one notch gives 70 and -2
    // notches give 160. The 64-bit product is clamped to the bar's range before it is narrowed.
    const long long target =
        std::clamp<long long>(static_cast<long long>(bar->value()) - static_cast<long long>(notches) * step,
                              bar->minimum(), bar->maximum());
    // False tells wheelEvent() that the bar is already at its end, so the event is ignored instead
    // of accepted.
    if (target == bar->value())
        return false;
    bar->setValue(static_cast<int>(target));
    return true;
}

void RyTableView::wheelEvent(WheelEvent* event)
{
    if (event == nullptr)
        return;
    if (!containsPoint(event->x(), event->y()) || event->delta() == 0) {
        RyWidget::wheelEvent(event);
        event->ignore();
        return;
    }
    // Division drops the fraction, so 240 gives 2 but 40 gives 0. Such small deltas, as from
    // fine-grained wheels, count as one full notch in their direction.
    int notches = event->delta() / kTableWheelNotch;
    if (notches == 0)
        notches = event->delta() > 0 ? 1 : -1;
    RyScrollBar* bar = nullptr;
    int step = 0;
    // Shift selects the horizontal bar; without Shift it is the fallback when the vertical bar is
    // hidden. Shift with no horizontal bar scrolls nothing, even if the vertical one is visible.
    if (!event->shift() && vbar_->getVisible()) {
        bar = vbar_;
        // One notch is a row or a tenth of a page, whichever is larger: rows of 30 with a page of
        // 600 move by 60, with a page of 200 by 30.
        step = std::max(1, std::max(rowHeight_, vbar_->pageStep() / 10));
    } else if (hbar_->getVisible()) {
        bar = hbar_;
        step = std::max(1, std::max(kTableMinimumHorizontalStep, hbar_->pageStep() / 10));
    }
    if (bar == nullptr) {
        RyWidget::wheelEvent(event);
        event->ignore();
        return;
    }
    RyAliveGuard alive(this);
    if (scrollBy_(bar, notches, step)) {
        // Setting the value may have destroyed the view; then the event is left untouched.
        if (alive.alive())
            event->accept();
        return;
    }
    event->ignore();
}

void RyTableView::resizeEvent(ResizeEvent* event)
{
    RyAliveGuard alive(this);
    RyWidget::resizeEvent(event);
    if (alive.gone())
        return;
    relayoutScrollBars();
    if (alive.gone())
        return;
    layoutChildren();
    // Index widgets come last, after the bars, ranges and header have taken their places for the
    // new size.
    updateIndexWidgets();
}
