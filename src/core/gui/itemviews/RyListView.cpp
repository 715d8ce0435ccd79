/*
 * Lays out and scrolls the rows of an item model, finds the row under a point and keeps child
 * widgets placed over rows. A changed setting or model signal marks the row offsets stale, then
 * the bar is laid out from the content height, then index widgets are placed from the bar's state
 * and value; that order matters because each step reads the result of the one before. Hit testing,
 * scrolling and widget placement share the same margin, step and offset arithmetic, so a change to
 * one has to be made in the others. Calls that notify may run slots that delete the view, the
 * model or a widget, hence the alive guards and watched pointers after them.
 */
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyItemViewDisposal.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"

#include <algorithm>
#include <climits>
#include <exception>

namespace {

constexpr int kListMinRowHeight = 18;
// Upper bound for a height the delegate reports in the varying-height table; setRowHeight applies
// only the lower bound.
constexpr int kListMaxRowHeight = 10000;
constexpr int kListMaxSpacing = 64;
constexpr int kListMaxColumns = 1024;
constexpr int kListWidgetInsetX = 8;
// The left inset of 8 plus the same on the right; the vertical total of 8 is split evenly by
// centring, 4 above and 4 below a widget that uses all the height allowed.
constexpr int kListWidgetInsetTotalX = 16;
constexpr int kListWidgetInsetTotalY = 8;

// The view's own look: one rule, laid out as written in the sources it was
// first kept in; the parser ignores the whitespace.
constexpr const char* kListViewOwnSheet = "\n"
                                          "            RyListView {\n"
                                          "                background-color: rgb(255, 255, 255);\n"
                                          "                border-color: rgb(220, 224, 232);\n"
                                          "                border-width: 1px;\n"
                                          "                border-radius: 12px;\n"
                                          "            }\n"
                                          "        ";

// Narrows by saturating: a value beyond the int range becomes INT_MIN or INT_MAX instead of
// wrapping to the other sign.
int listClampInt(std::int64_t value) noexcept
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

RyListView::RyListView(RyWidget* parent) : RyWidget(parent)
{
    setupView_();
    ensureDelegate_();
}

// The children (selection model, default delegate, bar, index widgets made
// children) go with the widget base.
RyListView::~RyListView() = default;

// Runs once, from the constructor. The bar starts hidden, so until the first layout shows it the
// content area has its full width.
void RyListView::setupView_()
{
    setStyleSheet(RyString(kListViewOwnSheet));
    setFocusPolicy(FocusPolicyEnum::Strong);
    auto* bar = new RyScrollBar(RyOrientation::Vertical, this);
    bar_ = bar;
    bar->hide();
    // Index widgets are real children and do not move with the scrolled content by themselves, so
    // each new bar value places them again before the repaint. The view is the context of the
    // connection, and placing widgets may run a handler that deletes it, hence the guard inside
    // the slot.
    RyObject::connectWithContext(bar, &RyScrollBar::valueChanged, this, [this](int) {
        const RyAliveGuard self(this);
        updateIndexWidgets();
        if (self.alive())
            update();
    });
}

// The pointer also reads null after a delegate was deleted elsewhere, so calling this before each
// use replaces a lost delegate with a default one owned by the view.
void RyListView::ensureDelegate_()
{
    if (delegate_.isNull())
        delegate_ = new RyStyledItemDelegate(this);
}

RyStyledItemDelegate* RyListView::itemDelegate()
{
    ensureDelegate_();
    return delegate_.data();
}

void RyListView::setItemDelegate(RyStyledItemDelegate* delegate)
{
    // Only a non-null repeat returns early. Null goes on: it clears the pointer, and
    // ensureDelegate_ then creates a new default delegate.
    if (delegate != nullptr && delegate == delegate_.data())
        return;
    // Ownership is taken only of a delegate nobody owns; one with a parent stays with that parent
    // and may disappear with it.
    if (delegate != nullptr && delegate->parent() == nullptr)
        delegate->setParent(this);
    delegate_ = delegate;
    ensureDelegate_();
    invalidateLayout();
}

// ---- settings --------------------------------------------------------------------------

void RyListView::invalidateLayout()
{
    const RyAliveGuard self(this);
    // The offsets must be marked stale before the bar is laid out, because its range comes from
    // the content height, which rebuilds them on demand. Index widgets come after the bar since
    // they need its visibility and value.
    invalidateRowOffsets();
    relayoutScrollBars();
    if (self.gone())
        return;
    updateIndexWidgets();
    if (self.gone())
        return;
    update();
}

void RyListView::setRowHeight(int height)
{
    // Clamped before the comparison, so asking for 5 while 18 is in force counts as no change and
    // causes no relayout.
    height = std::max(height, kListMinRowHeight);
    if (height == rowHeight_)
        return;
    rowHeight_ = height;
    invalidateLayout();
}

void RyListView::setSpacing(int spacing)
{
    spacing = std::clamp(spacing, 0, kListMaxSpacing);
    if (spacing == spacing_)
        return;
    // Spacing enters only the grid's steps and heights; list rows follow one another without a gap
    // in the height arithmetic.
    spacing_ = spacing;
    invalidateLayout();
}

void RyListView::setViewportMargin(int margin)
{
    margin = std::clamp(margin, 0, kListMaxSpacing);
    if (margin == viewportMargin_)
        return;
    viewportMargin_ = margin;
    invalidateLayout();
}

void RyListView::setUniformRowHeights(bool uniform)
{
    if (uniform == uniformRowHeights_)
        return;
    uniformRowHeights_ = uniform;
    invalidateLayout();
}

void RyListView::setVerticalScrollBarPolicy(int policy)
{
    if (policy == scrollBarPolicy_)
        return;
    scrollBarPolicy_ = policy;
    // The row offsets stay valid here: row heights are asked for at a width that leaves the bar
    // out of account.
    const RyAliveGuard self(this);
    relayoutScrollBars();
    if (self.alive())
        update();
}

// ---- model -----------------------------------------------------------------------------

void RyListView::setModel(RyAbstractItemModel* model)
{
    const RyAliveGuard self(this);
    if (model == model_.data()) {
        // The same model again keeps its connections, selection and index widgets; only the
        // offsets are dropped, and the common steps at the end lay everything out anew.
        invalidateRowOffsets();
        updateScrollBarVisibility();
    } else {
        clearIndexWidgets();
        // Without this the old model's resets and data changes would still relayout a view that no
        // longer shows it.
        if (RyAbstractItemModel* old = model_.data())
            RyObject::disconnect(old, this);
        model_ = model;
        invalidateRowOffsets();
        // The selection model is made once and afterwards moved from model to model, so
        // connections callers made to it survive a model change. Moving it emits signals, whose
        // slots may delete the view.
        if (selectionModel_.isNull()) {
            selectionModel_ = new RyItemSelectionModel(model, this);
        } else if (selectionModel_->model() != model) {
            selectionModel_->setModel(model);
            if (self.gone())
                return;
        }
        // A slot run by the selection model may have called setModel again or deleted this model.
        // The inner call has then connected its own model, and connecting this one too would leave
        // the view listening to a model it does not show.
        if (model != nullptr && model == model_.data())
            connectModel_(model);
    }
    if (self.gone())
        return;
    relayoutScrollBars();
    if (self.gone())
        return;
    updateIndexWidgets();
    if (self.gone())
        return;
    update();
}

void RyListView::connectModel_(RyAbstractItemModel* model)
{
    RyObject::connectWithContext(model, &RyAbstractItemModel::modelReset, this, [this] { onModelReset_(); });
    RyObject::connectWithContext(model, &RyAbstractItemModel::dataChanged, this,
                                 [this](const RyModelIndex&, const RyModelIndex&) { onDataChanged_(); });
}

void RyListView::onModelReset_()
{
    const RyAliveGuard self(this);
    // The listed widgets are tied to indexes from before the reset, so they go before the rows are
    // measured again. The selection model is left as it is.
    clearIndexWidgets();
    if (self.gone())
        return;
    invalidateLayout();
}

void RyListView::onDataChanged_()
{
    const RyAliveGuard self(this);
    // Changed data can change the delegate's size hints, so varying row heights are measured
    // again; with uniform heights this costs nothing.
    invalidateRowOffsets();
    relayoutScrollBars();
    if (self.alive())
        update();
}

bool RyListView::belongsToModel_(const RyModelIndex& index) const
{
    // An index of another model fails here even when its row and column would fit this one.
    return index.isValid() && model_.data() != nullptr && index.model() == model_.data();
}

// ---- geometry --------------------------------------------------------------------------

int RyListView::rowCount() const
{
    const RyAbstractItemModel* model = model_.data();
    if (model == nullptr)
        return 0;
    // A negative count from the model becomes 0, so the callers can multiply and compare without
    // checking the sign.
    return std::clamp(model->rowCount(RyModelIndex()), 0, kMaxRows);
}

bool RyListView::barShown_() const
{
    const RyScrollBar* bar = bar_.data();
    return bar != nullptr && bar->getVisible();
}

int RyListView::scrollValue() const
{
    const RyScrollBar* bar = bar_.data();
    return bar != nullptr ? bar->value() : 0;
}

int RyListView::viewportHeight() const
{
    // The margin is taken off at top and bottom: a height of 200 with margin 6 gives 188. A widget
    // smaller than its margins gives 0, not a negative height.
    return std::max(height() - 2 * viewportMargin_, 0);
}

int RyListView::availableWidth() const
{
    // With a width of 300, margin 6 and a bar of 14 this gives 288 while the bar is hidden and 274
    // while it is shown.
    int width = std::max(this->width() - 2 * viewportMargin_, 0);
    if (barShown_())
        width -= scrollBarWidth_;
    return std::max(width, 0);
}

RyRect RyListView::viewportRect(const RyRect& rect) const
{
    const int m = viewportMargin_;
    // Works on the rectangle passed in, not on the widget's size, with saturating sums so that
    // extreme coordinates do not wrap.
    return RyRect(ry::gui::satAdd(rect.x, m), ry::gui::satAdd(rect.y, m),
                  ry::gui::satClampExtent(std::int64_t(rect.width) - 2 * m),
                  ry::gui::satClampExtent(std::int64_t(rect.height) - 2 * m));
}

RyRect RyListView::contentsRect(const RyRect& rect) const
{
    RyRect inner = viewportRect(rect);
    if (barShown_())
        inner.width = std::max(inner.width - scrollBarWidth_, 0);
    return inner;
}

int RyListView::iconCellWidth() const
{
    // The lower bound of 8 keeps the grid steps above zero, whatever a derived view stores in the
    // icon size; the column and row divisions rely on that.
    return std::clamp(iconWidth_, 8, 512);
}

int RyListView::iconCellHeight() const
{
    return std::clamp(iconHeight_, 8, 512);
}

int RyListView::iconStepX() const
{
    return iconCellWidth() + spacing_;
}

int RyListView::iconStepY() const
{
    return iconCellHeight() + spacing_;
}

int RyListView::iconColumnCount(int width) const
{
    const int step = iconStepX();
    if (width <= 0 || step <= 0)
        return 1;
    // The last column needs no gap after it, so one spacing is added before dividing. Cells of 72
    // with spacing 6 make a step of 78: a width of 306 gives 312 / 78 = 4 columns, where 306 / 78
    // alone would give 3. At least one column remains in a view that is too narrow.
    return static_cast<int>(std::clamp<std::int64_t>((std::int64_t(width) + spacing_) / step, 1, kListMaxColumns));
}

int RyListView::iconContentHeight(int width) const
{
    const int n = rowCount();
    const std::int64_t stepY = std::int64_t(iconCellHeight()) + spacing_;
    if (model_.isNull() || n <= 0 || stepY <= 0)
        return 0;
    const std::int64_t stepX = std::int64_t(spacing_) + iconCellWidth();
    const std::int64_t columns =
        std::clamp<std::int64_t>(width >= 1 ? (spacing_ + std::int64_t(width)) / stepX : spacing_ / stepX, 1,
                                 kListMaxColumns);
    // Rounds up so a partly filled last row counts: 10 items in 3 columns make 4 rows, 4 * 72 + 3
    // * 6 = 306 pixels high, with no gap after the last row.
    const std::int64_t rows = (n + columns - 1) / columns;
    const std::int64_t height = std::int64_t(iconCellHeight()) * rows + std::int64_t(spacing_) * (rows - 1);
    return static_cast<int>(std::clamp<std::int64_t>(height, 0, kMaxRows));
}

// Builds the running sums of the row heights, one entry more than there are rows: heights 34 and
// 50 give 0, 34, 84, so entry r is the top of row r and entry r + 1 its bottom. Uniform heights
// never need the table. In icon mode or without rows it is left empty but marked valid.
void RyListView::ensureRowOffsets()
{
    if (uniformRowHeights_ || rowOffsetsValid_)
        return;
    rowOffsets_.clear();
    totalHeight_ = 0;
    RyAbstractItemModel* model = model_.data();
    RyStyledItemDelegate* delegate = itemDelegate();
    if (viewMode_ == RyListViewMode::IconMode || model == nullptr || delegate == nullptr) {
        rowOffsetsValid_ = true;
        return;
    }
    const int n = rowCount();
    if (n <= 0) {
        rowOffsetsValid_ = true;
        return;
    }
    RyItemPaintOption option;
    option.font = font();
    // The width leaves out the bar even while it is shown. Otherwise the heights would depend on
    // the bar's visibility, which is itself decided from those heights.
    option.rect = RyRect(0, 0, std::max(width() - 2 * viewportMargin_, 0), 0);
    option.hasFocus = getFocus();
    rowOffsets_.reserve(static_cast<std::size_t>(n) + 1);
    rowOffsets_.push_back(0);
    // Keeps the table consistent should the delegate delete the view's
    // model while it is asked.
    const RyPointer<RyAbstractItemModel> watch(model);
    // If the model dies midway the table ends short, so readers compare its size with the row they
    // want before using it.
    for (int row = 0; row < n && !watch.isNull(); ++row) {
        int h = delegate->sizeHint(option, model->index(row, 0, RyModelIndex())).height;
        // A hint below 1 means no opinion and takes the view's row height; other hints are
        // clamped, so 10 becomes 18. Each offset is therefore greater than the one before, which
        // the binary search in rowAt needs.
        if (h < 1)
            h = rowHeight_;
        h = std::clamp(h, kListMinRowHeight, kListMaxRowHeight);
        rowOffsets_.push_back(rowOffsets_.back() + h);
    }
    totalHeight_ = rowOffsets_.back();
    rowOffsetsValid_ = true;
}

std::int64_t RyListView::contentHeight64_()
{
    // The grid's height depends on the width left by the bar, so this is only right for the scroll
    // range once the bar's visibility is settled.
    if (viewMode_ == RyListViewMode::IconMode)
        return iconContentHeight(availableWidth());
    const int n = rowCount();
    if (n <= 0)
        return 0;
    // Clamped like the grid's height: the scroll range cannot go further.
    if (uniformRowHeights_)
        return std::min<std::int64_t>(std::int64_t(n) * rowHeight_, kMaxRows);
    ensureRowOffsets();
    return std::min<std::int64_t>(totalHeight_, kMaxRows);
}

int RyListView::contentHeight()
{
    return listClampInt(std::max<std::int64_t>(contentHeight64_(), 0));
}

// ---- scrolling -------------------------------------------------------------------------

void RyListView::updateScrollBarVisibility()
{
    RyScrollBar* bar = bar_.data();
    if (bar == nullptr)
        return;
    const int m = viewportMargin_;
    const int vh = viewportHeight();
    // The width as if no bar were shown. Deciding the grid's need for a bar from the current width
    // would make the answer depend on the last one, and the bar could switch on and off at
    // successive layouts.
    const int outer = std::max(width() - 2 * m, 0);
    bool shown = false;
    if (scrollBarPolicy_ == RyScrollBarPolicy::ScrollBarAlwaysOn)
        shown = true;
    else if (scrollBarPolicy_ == RyScrollBarPolicy::ScrollBarAlwaysOff)
        shown = false;
    else if (viewMode_ == RyListViewMode::IconMode)
        shown = iconContentHeight(outer) > vh;
    else
        shown = contentHeight64_() > vh;
    const RyAliveGuard self(this);
    const RyPointer<RyScrollBar> watch(bar);
    if (shown) {
        // Showing, moving and resizing may each run handlers, so the view and the bar are checked
        // again before the next call.
        bar->show();
        if (self.gone() || watch.isNull())
            return;
        // Puts the bar against the right margin: width 300, margin 6 and bar width 14 give x = 6 +
        // 288 - 14 = 280.
        bar->move(ry::gui::satClamp(std::int64_t(m) + outer - scrollBarWidth_), m);
        if (self.gone() || watch.isNull())
            return;
        bar->resize(scrollBarWidth_, vh);
    } else {
        bar->hide();
        if (self.gone() || watch.isNull())
            return;
        // scrollValue reads the bar even while it is hidden, so the value goes back to the top;
        // otherwise content that now fits would stay shifted.
        bar->setValue(std::clamp(0, bar->minimum(), bar->maximum()));
    }
}

void RyListView::relayoutScrollBars()
{
    const RyAliveGuard self(this);
    // Visibility comes first: in icon mode it changes the available width, hence the columns and
    // the content height used for the range below.
    updateScrollBarVisibility();
    if (self.gone())
        return;
    // Fetched again because the handlers run above may have deleted the bar.
    RyScrollBar* bar = bar_.data();
    if (bar == nullptr)
        return;
    const int vh = viewportHeight();
    // The range ends where the last row touches the bottom: 10 rows of 34 in a viewport of 188
    // give 340 - 188 = 152. Content that fits gives 0.
    const std::int64_t maximum = std::clamp<std::int64_t>(contentHeight64_() - vh, 0, kMaxRows);
    const RyPointer<RyScrollBar> watch(bar);
    bar->setRange(0, static_cast<int>(maximum));
    if (self.gone() || watch.isNull())
        return;
    bar->setPageStep(std::max(vh, 1));
}

void RyListView::setBarValue_(std::int64_t value)
{
    if (RyScrollBar* bar = bar_.data())
        bar->setValue(listClampInt(std::clamp<std::int64_t>(value, bar->minimum(), bar->maximum())));
}

// Scrolls by the least amount that brings the row into view and leaves the bar alone when the row
// is already fully visible. A row outside the model is ignored.
void RyListView::ensureVisible(int row)
{
    RyScrollBar* bar = bar_.data();
    if (bar == nullptr || model_.isNull() || row < 0 || row >= rowCount())
        return;
    const std::int64_t v = bar->value();
    const std::int64_t vh = viewportHeight();
    std::int64_t top = 0;
    std::int64_t bottom = 0;
    if (viewMode_ == RyListViewMode::IconMode) {
        const int stepY = iconStepY();
        if (stepY < 1)
            return;
        // The items of one grid row share a top, so the position comes from the row divided by the
        // column count: with 3 columns, item 7 is in grid row 2.
        const std::int64_t gridRow = row / iconColumnCount(availableWidth());
        top = gridRow * stepY;
        bottom = top + iconCellHeight();
    } else if (uniformRowHeights_) {
        top = std::int64_t(row) * rowHeight_;
        bottom = top + rowHeight_;
    } else {
        ensureRowOffsets();
        if (static_cast<std::size_t>(row) + 1 >= rowOffsets_.size())
            return;
        top = rowOffsets_[static_cast<std::size_t>(row)];
        bottom = rowOffsets_[static_cast<std::size_t>(row) + 1];
    }
    // A row above the view is aligned to the top, one below it to the bottom. With rows of 34, a
    // viewport of 188 and value 0, row 7 ends at 272, so the bar goes to 84.
    if (top < v)
        setBarValue_(top);
    else if (bottom > v + vh)
        setBarValue_(std::max<std::int64_t>(bottom - vh, 0));
}

// ---- hit testing -----------------------------------------------------------------------

int RyListView::rowAt(int x, int y)
{
    if (model_.isNull())
        return -1;
    const std::int64_t m = viewportMargin_;
    const std::int64_t aw = availableWidth();
    const std::int64_t vh = viewportHeight();
    // Points in the margin or over the shown bar hit no row, even though content may be scrolled
    // beneath them.
    if (x < m || x > m + aw || y < m || y > m + vh)
        return -1;
    // Turns the view coordinate into a content coordinate: value 84, y 20 and margin 6 give 98,
    // which is row 2 at a height of 34.
    const std::int64_t contentY = std::int64_t(scrollValue()) + y - m;
    const int n = rowCount();
    if (viewMode_ == RyListViewMode::IconMode) {
        const std::int64_t stepX = iconStepX();
        const std::int64_t stepY = iconStepY();
        if (stepX <= 0 || stepY <= 0 || contentY < 0)
            return -1;
        const std::int64_t columns = iconColumnCount(static_cast<int>(aw));
        const std::int64_t column = (x - m) / stepX;
        // The strip to the right of the last full column belongs to no item; without this check it
        // would hit the first item of the next grid row.
        if (column < 0 || column >= columns)
            return -1;
        // The gap between cells hits nothing: with cells of 72 and a step of 78, an offset of 75
        // from the left edge falls in the gap after the first column.
        if ((x - m) % stepX >= iconCellWidth() || contentY % stepY >= iconCellHeight())
            return -1;
        const std::int64_t row = column + columns * (contentY / stepY);
        return row < n ? static_cast<int>(row) : -1;
    }
    if (uniformRowHeights_) {
        if (rowHeight_ <= 0 || contentY < 0)
            return -1;
        const std::int64_t row = contentY / rowHeight_;
        return row < n ? static_cast<int>(row) : -1;
    }
    ensureRowOffsets();
    // The size check rejects a table that does not match the present row count, such as one whose
    // build was cut short.
    if (n <= 0 || contentY < 0 || contentY >= totalHeight_ ||
        rowOffsets_.size() != static_cast<std::size_t>(n) + 1)
        return -1;
    // The last offset not above contentY starts the row.
    const auto it = std::upper_bound(rowOffsets_.begin(), rowOffsets_.end(), contentY);
    // With offsets 0, 34, 84 and contentY 34 the search stops at the entry 84, position 2, so the
    // row is 1: a boundary belongs to the row that starts there.
    const std::int64_t row = (it - rowOffsets_.begin()) - 1;
    return row >= 0 && row < n ? static_cast<int>(row) : -1;
}

RyModelIndex RyListView::indexAt(int x, int y)
{
    RyAbstractItemModel* model = model_.data();
    if (model == nullptr)
        return {};
    const int row = rowAt(x, y);
    if (row < 0)
        return {};
    return model->index(row, 0, RyModelIndex());
}

// ---- index widgets ---------------------------------------------------------------------

void RyListView::setIndexWidget(const RyModelIndex& index, RyWidget* widget)
{
    const RyAliveGuard self(this);
    for (std::size_t i = 0; i < indexWidgets_.size(); ++i) {
        if (!(indexWidgets_[i].index == index))
            continue;
        RyWidget* old = indexWidgets_[i].widget.data();
        // The same widget again is left in place. A null widget must not return here even if the
        // listed one was already deleted, because its entry still has to be removed.
        if (old == widget && widget != nullptr)
            return;
        // The entry is looked up again at the moment of removal, since hiding the old widget and
        // clearing its focus may run handlers that change the list and make the position i stale.
        disposeItemWidget(old, [&] {
            auto found = std::find_if(indexWidgets_.begin(), indexWidgets_.end(),
                                      [&](const IndexWidget& e) { return e.index == index; });
            if (found != indexWidgets_.end())
                indexWidgets_.erase(found);
        });
        if (self.gone())
            return;
        break;
    }
    if (widget == nullptr)
        return;
    // The widget becomes a child before it is listed, as its position is computed in the view's
    // coordinates.
    if (widget->parent() != this) {
        widget->setParent(this);
        if (self.gone())
            return;
    }
    indexWidgets_.push_back(IndexWidget{index, widget});
    updateIndexWidgets();
}

// Null means either that nothing is listed for the index or that the listed widget has since been
// deleted.
RyWidget* RyListView::indexWidget(const RyModelIndex& index) const
{
    for (const IndexWidget& entry : indexWidgets_) {
        if (entry.index == index)
            return entry.widget.data();
    }
    return nullptr;
}

void RyListView::clearIndexWidgets()
{
    const RyAliveGuard self(this);
    // Taken out first: the widgets' handlers may list new ones meanwhile.
    std::vector<IndexWidget> taken;
    taken.swap(indexWidgets_);
    for (IndexWidget& entry : taken) {
        // Detaching only clears the entry of the local list; the member list was already emptied
        // by the swap.
        disposeItemWidget(entry.widget.data(), [&] { entry.widget.reset(); });
        if (self.gone())
            return;
    }
}

// Places each listed widget over its row and hides those that cannot be shown whole. Hidden ones
// stay listed, so scrolling back brings them out again.
void RyListView::updateIndexWidgets()
{
    const RyAliveGuard self(this);
    // Moving, sizing and showing notify; a handler may change the list or
    // delete a widget or the view, so the walk works on a copy.
    const std::vector<IndexWidget> entries = indexWidgets_;
    RyAbstractItemModel* model = model_.data();
    if (model == nullptr) {
        for (const IndexWidget& entry : entries) {
            if (RyWidget* widget = entry.widget.data())
                widget->hide();
            if (self.gone())
                return;
        }
        return;
    }
    const std::int64_t m = viewportMargin_;
    std::int64_t a = std::max(width() - 2 * viewportMargin_, 0);
    if (barShown_())
        a -= scrollBarWidth_;
    if (a < 0 || a < 1 || std::int64_t(height()) - 2 * m < 1)
        return;
    const std::int64_t vh = viewportHeight();
    const std::int64_t v = scrollValue();
    // Done once before the walk, because the loop reads the offsets directly and does not rebuild
    // them.
    if (viewMode_ == RyListViewMode::ListMode && !uniformRowHeights_)
        ensureRowOffsets();
    for (const IndexWidget& entry : entries) {
        RyWidget* widget = entry.widget.data();
        if (widget == nullptr)
            continue;
        const RyPointer<RyWidget> watch(widget);
        const RyModelIndex& index = entry.index;
        // Such an entry names no row of this view: it is hidden but not removed from the list.
        if (!index.isValid() || index.model() != model || index.column() != 0) {
            widget->hide();
            if (self.gone())
                return;
            continue;
        }
        const std::int64_t r = index.row();
        std::int64_t x = m;
        std::int64_t y = 0;
        std::int64_t w = a;
        std::int64_t h = rowHeight_;
        if (viewMode_ == RyListViewMode::IconMode) {
            // The same column formula as iconColumnCount, so a widget lies on the cell that rowAt
            // reports for that point.
            const std::int64_t columns =
                std::clamp<std::int64_t>((spacing_ + a) / std::max(iconStepX(), 1), 1, kListMaxColumns);
            // Item 7 in 3 columns is column 1 of grid row 2: with a step of 78, margin 6 and no
            // scrolling it lands at x = 84, y = 162.
            x = m + (r % columns) * iconStepX();
            y = m + (r / columns) * iconStepY() - v;
            w = iconCellWidth();
            h = iconCellHeight();
        } else {
            y = m + r * rowHeight_ - v;
            // Starts from the uniform position and replaces it only if the table covers the row,
            // so a short table is never read past its end.
            if (!uniformRowHeights_ && static_cast<std::size_t>(r) + 1 < rowOffsets_.size()) {
                y = m + rowOffsets_[static_cast<std::size_t>(r)] - v;
                h = rowOffsets_[static_cast<std::size_t>(r) + 1] - rowOffsets_[static_cast<std::size_t>(r)];
                if (h < 1)
                    h = rowHeight_;
            }
        }
        // A widget that is only partly inside would cover the margin or the bar, so it is hidden
        // entirely. One whose row is taller than the viewport therefore stays hidden.
        if (x < m || y < m || x + w > m + a || y + h > m + vh) {
            widget->hide();
            if (self.gone())
                return;
            continue;
        }
        bool fill = false;
        // A widget can ask for the whole cell through this property. A value that cannot be read
        // as a bool counts as false.
        if (widget->hasProperty(RyString("FillCell"))) {
            try {
                fill = widget->property(RyString("FillCell")).get<bool>();
            } catch (const std::exception&) {
                fill = false;
            }
        }
        std::int64_t finalX = x;
        std::int64_t finalY = y;
        std::int64_t finalW = w;
        std::int64_t finalH = h;
        if (!fill) {
            const RySize hint = widget->sizeHint();
            // A hint without a width falls back to the widget's current width, and the height is
            // treated likewise.
            const std::int64_t hintW = hint.width < 1 ? widget->width() : hint.width;
            const std::int64_t hintH = hint.height < 1 ? widget->height() : hint.height;
            // A cell narrower than the insets gives no room, never a
            // negative size.
            finalH = hintH < 0 ? 0 : std::max<std::int64_t>(std::min(hintH, h - kListWidgetInsetTotalY), 0);
            // The widget never grows beyond its hint. In a row of 34, a hint 40 high is cut to 26
            // and placed 4 below the row's top, while one 20 high keeps its size and sits 7 below.
            finalW = hintW < 0 ? 0 : std::max<std::int64_t>(std::min(hintW, w - kListWidgetInsetTotalX), 0);
            finalX = x + kListWidgetInsetX;
            finalY = y + (h - finalH) / 2;
        }
        // Position and size are set before showing, so a widget that was hidden appears at its
        // final place.
        widget->move(ry::gui::satClamp(finalX), ry::gui::satClamp(finalY));
        if (self.gone())
            return;
        // A handler that deleted only this widget ends its turn; the remaining entries are still
        // placed.
        if (watch.isNull())
            continue;
        widget->resize(ry::gui::satClampExtent(finalW), ry::gui::satClampExtent(finalH));
        if (self.gone())
            return;
        if (watch.isNull())
            continue;
        widget->show();
        if (self.gone())
            return;
    }
}

void RyListView::resizeEvent(ResizeEvent* event)
{
    const RyAliveGuard self(this);
    RyWidget::resizeEvent(event);
    if (self.gone())
        return;
    // Varying heights are measured for a given width, so a resize makes them stale before the bar
    // and the widgets are laid out.
    invalidateRowOffsets();
    relayoutScrollBars();
    if (self.gone())
        return;
    updateIndexWidgets();
}

// ---- signals ---------------------------------------------------------------------------

void RyListView::activated(const RyModelIndex& index)
{
    // Calling the member is the emission. Both the name and the member key are passed, so
    // connections made either way are reached, and the caller must check afterwards that the view
    // still exists.
    emitSignalByNameAndKey("activated", RySignalKey::of(&RyListView::activated), index);
}

void RyListView::clicked(const RyModelIndex& index)
{
    emitSignalByNameAndKey("clicked", RySignalKey::of(&RyListView::clicked), index);
}

void RyListView::doubleClicked(const RyModelIndex& index)
{
    emitSignalByNameAndKey("doubleClicked", RySignalKey::of(&RyListView::doubleClicked), index);
}

void RyListView::contextMenuRequested(const RyModelIndex& index, int x, int y)
{
    // The arguments after the key go out in the declared order, the index first and then the
    // coordinates.
    emitSignalByNameAndKey("contextMenuRequested", RySignalKey::of(&RyListView::contextMenuRequested), index, x, y);
}

void RyListView::dragStarted(const RyModelIndex& source)
{
    emitSignalByNameAndKey("dragStarted", RySignalKey::of(&RyListView::dragStarted), source);
}

void RyListView::dragMoved(const RyModelIndex& source, int x, int y)
{
    emitSignalByNameAndKey("dragMoved", RySignalKey::of(&RyListView::dragMoved), source, x, y);
}

void RyListView::dragDropped(const RyModelIndex& source, const RyModelIndex& target)
{
    // Only notifies: the method itself moves no rows in the model.
    emitSignalByNameAndKey("dragDropped", RySignalKey::of(&RyListView::dragDropped), source, target);
}
