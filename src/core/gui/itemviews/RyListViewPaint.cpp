// RyListView painting: the frame, the visible rows through the delegate,
// the drop indicator, then the children (bar and index widgets).
#include "core/gui/itemviews/RyListView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"

#include <algorithm>

namespace {

constexpr RyPaintColor kListFrameFill(255, 255, 255);
constexpr RyPaintColor kListFrameBorder(220, 224, 232);
constexpr RyPaintColor kListDropIndicator(59, 130, 246);
constexpr int kListFrameRadius = 12;
constexpr int kListDropIndicatorWidth = 2;

// Takes 64-bit values because row times height can exceed an int in a long list; narrowing happens
// only here, after the scroll offset has been subtracted.
RyRect listCellRect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h)
{
    return RyRect(ry::gui::satClamp(x), ry::gui::satClamp(y), ry::gui::satClampExtent(w), ry::gui::satClampExtent(h));
}

}  // namespace

void RyListView::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr || !isVisible())
        return;
    RyPainter* painter = event->painter();
    const RyRect whole = rect();

    // Without style rules the built-in frame is drawn. With rules, each property the style doesn't
    // set falls back to its built-in value on its own, so a rule that sets only the border keeps
    // the default fill and radius.
    if (effectiveStyleSheet().rules().empty()) {
        painter->fillRoundedRect(whole, kListFrameRadius, kListFrameFill, kListFrameBorder, 1);
    } else {
        const RyResolvedStyle& style = resolvedStyle();
        const RyPaintColor fill = style.hasBackground ? style.background : kListFrameFill;
        // Only a background set by the style can be invisible. With an alpha of 0 the fill is
        // skipped and the border alone is drawn, as a plain rectangle without the radius.
        const bool fillVisible = !style.hasBackground || style.backgroundAlpha > 0.0f;
        const RyPaintColor border = style.hasBorderColor ? style.borderColor : kListFrameBorder;
        int borderWidth = style.hasBorderWidth ? std::clamp(style.borderWidth, 0, 20) : 1;
        // A border style of none wins over any width the style gives.
        if (style.borderStyleNone)
            borderWidth = 0;
        const int radius = style.hasBorderRadius ? style.borderRadius : kListFrameRadius;
        if (fillVisible)
            painter->fillRoundedRect(whole, radius, fill, border, borderWidth);
        else if (borderWidth > 0)
            painter->drawRect(whole, border, borderWidth);
    }

    const RyRect content = contentsRect(whole);
    if (content.width < 1 || content.height < 1)
        return;
    const RyAliveGuard self(this);
    // Rows cut off by the top or bottom edge are still painted whole, so the clip keeps them off
    // the frame. It is lifted before the children are painted.
    painter->pushClip(content);
    paintItems(painter, content);
    if (self.gone())
        return;
    // Drawn after the rows so that their backgrounds don't cover it, and only while a drag is over
    // a row.
    if (dropIndicatorShown_ && dragging_ && dropRow_ >= 0) {
        const RyRect target = dropIndicatorRect_(content);
        if (target.width > 0 && target.height > 0)
            painter->drawRect(target, kListDropIndicator, kListDropIndicatorWidth);
    }
    painter->popClip();
    // A move to the current geometry invalidates nothing, so this neither
    // loops nor loses the frame being painted.
    updateIndexWidgets();
    if (self.gone())
        return;
    const std::vector<RyWidget*> children = childWidgets();
    for (RyWidget* child : children) {
        const RyPointer<RyWidget> watch(child);
        if (watch.isNull() || !child->isVisible())
            continue;
        paintChild(event, child);
        if (self.gone())
            return;
    }
}

// Finds the rectangle of dropRow_ in the current layout, moved up by the scroll value. An empty
// rectangle means the row has no place, and paintEvent then draws nothing.
RyRect RyListView::dropIndicatorRect_(const RyRect& content)
{
    const std::int64_t v = scrollValue();
    const std::int64_t row = dropRow_;
    if (viewMode_ == RyListViewMode::IconMode) {
        const std::int64_t columns = iconColumnCount(content.width);
        // Items fill the grid row by row: with 4 columns, row 6 is column 2 of grid row 1.
        const std::int64_t column = row % columns;
        const std::int64_t gridRow = row / columns;
        return listCellRect(content.x + column * iconStepX(), content.y + gridRow * iconStepY() - v, iconCellWidth(),
                            iconCellHeight());
    }
    if (uniformRowHeights_)
        return listCellRect(content.x, content.y + row * rowHeight_ - v, content.width, rowHeight_);
    ensureRowOffsets();
    // A row's height is the difference of two neighbouring offsets, so the table must also hold
    // the entry after the row. With offsets 0, 20, 50, row 1 starts at 20 and is 30 high.
    if (row >= rowCount() || static_cast<std::size_t>(row) + 1 >= rowOffsets_.size())
        return {};
    const std::int64_t top = rowOffsets_[static_cast<std::size_t>(row)];
    const std::int64_t bottom = rowOffsets_[static_cast<std::size_t>(row) + 1];
    return listCellRect(content.x, content.y + top - v, content.width, bottom - top);
}

void RyListView::fillOption_(RyItemPaintOption& option, const RyModelIndex& index, int row, const RyRect& cell)
{
    const RyAbstractItemModel* model = model_.data();
    const RyItemSelectionModel* selection = selectionModel_.data();
    option.rect = cell;
    option.font = font();
    option.enabled = model != nullptr && (model->flags(index) & RyItemFlag::Enabled) != 0;
    option.selected = selection != nullptr && selection->isSelected(index);
    option.hovered = row == hoverRow_;
    option.hasFocus = getFocus();
    // Striping applies only in list mode and marks the odd rows, 1, 3 and so on, counted by model
    // row so that stripes move with the content when scrolling.
    option.alternate = viewMode_ == RyListViewMode::ListMode && alternatingRows_ && (row % 2) == 1;
}

void RyListView::paintItem_(RyPainter* painter, int row, const RyRect& cell)
{
    // Model and delegate are fetched for each row, since painting the previous one may have
    // replaced or removed them.
    RyAbstractItemModel* model = model_.data();
    RyStyledItemDelegate* delegate = itemDelegate();
    if (model == nullptr || delegate == nullptr)
        return;
    const RyModelIndex index = model->index(row, 0, RyModelIndex());
    RyItemPaintOption option;
    fillOption_(option, index, row, cell);
    delegate->paint(painter, option, index);
}

// Each of the three layouts first finds the row at the scroll position, then paints downwards
// until it passes the bottom edge or runs out of rows, so rows outside the view never reach the
// delegate.
void RyListView::paintItems(RyPainter* painter, const RyRect& r)
{
    if (painter == nullptr || model_.isNull() || itemDelegate() == nullptr)
        return;
    const RyAliveGuard self(this);
    // A delegate may do anything while it paints, the model's removal
    // included; every row re-checks both.
    const auto stop = [&] { return self.gone() || model_.isNull(); };
    const std::int64_t n = rowCount();
    const std::int64_t v = scrollValue();
    const std::int64_t bottom = std::int64_t(r.y) + r.height;
    if (viewMode_ == RyListViewMode::IconMode) {
        const std::int64_t columns = iconColumnCount(r.width);
        const std::int64_t stepX = iconStepX();
        const std::int64_t stepY = iconStepY();
        // A zero step would divide by zero below or keep y from advancing.
        if (columns <= 0 || stepX <= 0 || stepY <= 0)
            return;
        // With a scroll value of 130, a vertical step of 100 and 4 columns, painting starts at
        // item 4, 30 above the content's top, so the cut-off grid row still shows its lower part.
        const std::int64_t firstGridRow = v / stepY;
        std::int64_t y = r.y - (v % stepY);
        std::int64_t i = std::max<std::int64_t>(columns * firstGridRow, 0);
        while (i < n && y <= bottom) {
            for (std::int64_t c = 0; c < columns && i < n; ++c, ++i) {
                paintItem_(painter, static_cast<int>(i),
                           listCellRect(r.x + c * stepX, y, iconCellWidth(), iconCellHeight()));
                if (stop())
                    return;
            }
            y += stepY;
        }
        return;
    }
    if (uniformRowHeights_) {
        // The lower bound also keeps the divisor above zero. With h at 20, a scroll value of 50
        // starts at row 2, 10 above the top.
        const std::int64_t h = std::max(rowHeight_, 18);
        std::int64_t row = v / h;
        std::int64_t y = r.y - (v % h);
        for (; row < n && y <= bottom; ++row, y += h) {
            paintItem_(painter, static_cast<int>(row), listCellRect(r.x, y, r.width, h));
            if (stop())
                return;
        }
        return;
    }
    ensureRowOffsets();
    // The table needs one entry more than there are rows, the last being the end of the last row.
    // If the sizes disagree, nothing is painted rather than reading past the end.
    if (n <= 0 || rowOffsets_.size() != static_cast<std::size_t>(n) + 1 || v >= totalHeight_)
        return;
    // Copied: a delegate's paint may invalidate and rebuild the table.
    const std::vector<std::int64_t> offsets = rowOffsets_;
    // The first offset greater than v belongs to the row after the one wanted, hence the minus
    // one. With offsets 0, 20, 50, 90, a v of 45 gives row 1, drawn from 25 above the top, and a v
    // of exactly 50 gives row 2.
    const auto it = std::upper_bound(offsets.begin(), offsets.end(), v);
    std::int64_t row = std::clamp<std::int64_t>((it - offsets.begin()) - 1, 0, n - 1);
    std::int64_t y = r.y + offsets[static_cast<std::size_t>(row)] - v;
    while (y <= bottom && row < n) {
        std::int64_t h = offsets[static_cast<std::size_t>(row) + 1] - offsets[static_cast<std::size_t>(row)];
        // A row without height in the table is painted at the default height, and the rows after
        // it move down by that much.
        if (h < 1)
            h = rowHeight_;
        paintItem_(painter, static_cast<int>(row), listCellRect(r.x, y, r.width, h));
        if (stop())
            return;
        ++row;
        y += h;
    }
}
