// The table view's painting: the frame, the body rows with their fills,
// highlights, cells and grid lines, the drop indicator, then the children.
#include "core/gui/itemviews/RyTableView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"

#include <algorithm>

namespace {

// The light look's fixed colours; the view does not read its sheet for them.
constexpr RyPaintColor kTableFrameFill{255, 255, 255};
constexpr RyPaintColor kTableFrameBorder{220, 224, 232};
constexpr RyPaintColor kTableAlternateFill{248, 250, 252};
constexpr RyPaintColor kTableSelectedFill{219, 234, 254};
constexpr RyPaintColor kTableSelectedBorder{147, 197, 253};
constexpr RyPaintColor kTableGrid{226, 232, 240};
constexpr RyPaintColor kTableDropIndicator{59, 130, 246};
constexpr int kTableFrameRadius = 12;
constexpr int kTableHighlightRadius = 8;
// The highlight is drawn this far inside each edge of the row, so a row 30 high gets a highlight
// 26 high.
constexpr int kTableHighlightInset = 2;

// Shared by paintCells_ and itemPaintOption, so both describe a cell with the same font.
RyFont tableCellFont()
{
    return RyFont(RyString("Segoe UI"), 9, 400);
}

}  // namespace

// Maps a cell to the column 0 index that stands for its whole row in the selection. Gives an
// invalid index without a model or for an invalid cell.
RyModelIndex RyTableView::rowIndex_(const RyModelIndex& cell) const
{
    if (model_ == nullptr || !cell.isValid())
        return {};
    return model_->index(cell.row(), 0, RyModelIndex());
}

bool RyTableView::rowSelected_(const RyModelIndex& row) const
{
    return selectionModel_ != nullptr && row.isValid() && selectionModel_->isSelected(row);
}

// Takes the selected state from the caller because it belongs to the row, which lets paintCells_
// look it up once for all columns. Hover is matched on row and column, so it marks a single cell.
RyItemPaintOption RyTableView::cellOption_(const RyModelIndex& index, const RyRect& rect, bool selected,
                                           const RyFont& font) const
{
    RyItemPaintOption option;
    option.rect = rect;
    option.font = font;
    option.enabled = model_ != nullptr && (model_->flags(index) & RyItemFlag::Enabled) != 0;
    option.selected = selected;
    option.hovered =
        hoverIndex_.isValid() && hoverIndex_.row() == index.row() && hoverIndex_.column() == index.column();
    option.hasFocus = hasFocus();
    option.alternate = alternatingRowColors_ && (index.row() % 2) == 1;
    return option;
}

// Goes through the same builder as the painting, so the option matches what the delegate receives
// for that cell.
RyItemPaintOption RyTableView::itemPaintOption(const RyModelIndex& index) const
{
    return cellOption_(index, visualRect(index), rowSelected_(rowIndex_(index)), tableCellFont());
}

// Paints from back to front: frame, clipped body, drop indicator, then the children on top.
// Layout, delegates and index widgets may run foreign code, so the guard is checked after each.
void RyTableView::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr || !isVisible())
        return;
    // Drawn before the size test, so a view too small for any content still shows its frame.
    painter->fillRoundedRect({0, 0, width(), height()}, kTableFrameRadius, kTableFrameFill, kTableFrameBorder, 1);
    if (width() <= 2 * kFrame || height() <= 2 * kFrame)
        return;
    const RyAliveGuard alive(this);
    layoutChildren();
    if (alive.gone())
        return;
    const RyRect v = viewport();
    // With a header height of 28 and a viewport only 20 high, the band is 20 and the body height
    // becomes 0 rather than negative.
    const int band = std::min(v.height, headerHeight_);
    const RyRect body{v.x, v.y + band, v.width, std::max(0, v.height - band)};
    // The first row can start above the body when scrolled; the clip keeps it from painting over
    // the header band.
    painter->pushClip(body);
    paintCells_(painter, v, band);
    if (alive.gone())
        return;
    // The stored target is checked against the present model and its counts, since rows or columns
    // may have gone since the last mouse move.
    if (showDropIndicator_ && dragging_ && ownsIndex_(dropTarget_) && rowHeight_ > 0 && dropTarget_.row() < rowCount() &&
        dropTarget_.column() < columnCount()) {
        const int c = dropTarget_.column();
        // The offset of the column in the content becomes a view position: a column at 200
        // scrolled by 50 lands 150 after the frame.
        const long long x = static_cast<long long>(kFrame) + columnPosition(c) - scrollValue_(hbar_);
        const long long y = static_cast<long long>(kFrame) + band + static_cast<long long>(dropTarget_.row()) * rowHeight_ -
                            scrollValue_(vbar_);
        painter->drawRect({ry::gui::satClamp(x), ry::gui::satClamp(y), columnWidth(c), rowHeight_},
                          kTableDropIndicator, 2);
    }
    // The clip has to go before the children are painted, as they may lie outside the body.
    painter->popClip();
    updateIndexWidgets();
    if (alive.gone())
        return;
    paintChildren(event);
}

// Walks only the rows that reach into the body and, in each, the columns that touch the viewport.
// Row fills come first, then cell content, then grid lines.
void RyTableView::paintCells_(RyPainter* painter, const RyRect& v, int band)
{
    if (model_ == nullptr || delegate_ == nullptr)
        return;
    const int rows = rowCount();
    const int columns = columnCount();
    if (rows < 1 || columns < 1)
        return;
    const long long hv = scrollValue_(hbar_);
    const long long vv = scrollValue_(vbar_);
    long long first = 0;
    long long partial = 0;
    if (rowHeight_ >= 1) {
        // Scrolled by 75 with rows of 30, the first row is 2 and 15 of it is hidden, so painting
        // starts 15 above the body.
        first = std::max(0LL, vv / rowHeight_);
        partial = vv - first * rowHeight_;
    }
    long long y = static_cast<long long>(v.y) + band - partial;
    const long long bottom = static_cast<long long>(v.y) + band + std::max(0, v.height - band);
    const RyFont font = tableCellFont();
    const RyAliveGuard alive(this);
    for (long long r = first; y < bottom && r < rows; ++r, y += rowHeight_) {
        const int row = static_cast<int>(r);
        const int yi = ry::gui::satClamp(y);
        const RyRect rowRect{v.x, yi, v.width, rowHeight_};
        if (alternatingRowColors_ && (row % 2) == 1)
            painter->fillRect(rowRect, kTableAlternateFill, kTableAlternateFill, 0);
        const bool selected = rowSelected_(model_->index(row, 0, RyModelIndex()));
        if (selected)
            painter->fillRoundedRect({v.x + kTableHighlightInset, yi + kTableHighlightInset,
                                      std::max(0, v.width - 2 * kTableHighlightInset),
                                      std::max(0, rowHeight_ - 2 * kTableHighlightInset)},
                                     kTableHighlightRadius, kTableSelectedFill, kTableSelectedBorder, 1);
        long long position = 0;
        for (int c = 0; c < columns; ++c) {
            const int w = columnWidth(c);
            const long long x = static_cast<long long>(v.x) - hv + position;
            // Advanced before the skip below, or the columns after a hidden one would be drawn too
            // far left.
            position += w;
            if (x + w < v.x || x > static_cast<long long>(v.x) + v.width)
                continue;
            const int xi = ry::gui::satClamp(x);
            const RyModelIndex cell = model_->index(row, c, RyModelIndex());
            // A cell holding an index widget is left to that widget, but its grid lines are still
            // drawn.
            if (!(cell.isValid() && indexWidget(cell) != nullptr)) {
                const RyItemPaintOption option = cellOption_(cell, {xi, yi, w, rowHeight_}, selected, font);
                delegate_->paint(painter, option, cell);
                // The delegate can cause the view to be deleted or its model dropped, and the next
                // index lookup needs both.
                if (alive.gone() || model_ == nullptr)
                    return;
            }
            if (showGrid_) {
                // Each cell draws just its lower and right edge, so neighbours do not draw a
                // shared line twice.
                const int right = ry::gui::satClamp(x + w);
                const int lower = ry::gui::satClamp(y + rowHeight_);
                painter->drawLine(xi, lower, right, lower, kTableGrid, 1);
                painter->drawLine(right, yi, right, lower, kTableGrid, 1);
            }
        }
    }
}
