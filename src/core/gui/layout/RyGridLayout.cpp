/*
 * Places items in a grid of rows and columns whose number follows from the furthest cell in use.
 * Cells are checked for range and overlap before an entry is stored or moved, and each accepted
 * change marks the layout dirty and starts a pass. A pass derives track sizes from the items in
 * computeMetrics, fits them to the contents, and then turns each entry's cells into a rectangle.
 * Size hints use the same two steps, single-track items first and spanning ones after, but skip
 * the fitting.
 */
#include "core/gui/layout/RyGridLayout.h"

#include "core/base/RyLogStream.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/layout/RySizePolicy.h"
#include "core/gui/layout/RyWidgetItem.h"
#include "core/gui/base/RyWidget.h"

#include <algorithm>

using ry::gui::satClamp;
using ry::gui::satClampExtent;

namespace {

constexpr const char* kGridLayoutCategory = "ry.core.gui.layout";

// Used where spacing is subtracted from an extent: a gap wider than the item would otherwise leave
// a negative need.
std::int64_t nonNegative(std::int64_t v)
{
    return v < 0 ? 0 : v;
}

// Adds what `need` lacks over the spanned tracks [first, first + span) that
// exist: an even share, the first ones one pixel more. With `preferred`
// given, only the preferred tracks among them take it when there are any.
void spreadNeed(std::vector<std::int64_t>& sizes, std::int64_t first, std::int64_t span, std::int64_t need,
                const std::vector<bool>* preferred)
{
    if (need <= 0) {
        return;
    }
    std::vector<std::size_t> tracks;
    // The end is cut to the existing tracks, so a span reaching past them cannot index outside
    // sizes.
    const std::int64_t end = std::min<std::int64_t>(first + span, static_cast<std::int64_t>(sizes.size()));
    for (std::int64_t i = first; i < end; ++i) {
        tracks.push_back(static_cast<std::size_t>(i));
    }
    if (tracks.empty()) {
        return;
    }
    std::int64_t sum = 0;
    for (const std::size_t t : tracks) {
        sum += sizes[t];
    }
    // The spanned tracks are already wide enough together; sizes are only ever raised here, never
    // lowered.
    if (sum >= need) {
        return;
    }
    // The sum above counts all spanned tracks; the preference only narrows who receives the
    // difference. When none is preferred, all of them share it.
    if (preferred != nullptr) {
        std::vector<std::size_t> chosen;
        for (const std::size_t t : tracks) {
            if ((*preferred)[t]) {
                chosen.push_back(t);
            }
        }
        if (!chosen.empty()) {
            tracks = chosen;
        }
    }
    const std::int64_t k = static_cast<std::int64_t>(tracks.size());
    const std::int64_t diff = need - sum;
    for (std::int64_t i = 0; i < k; ++i) {
        // Tracks of 5 and 10 with a need of 26 lack 11: the first gets 6 and the second 5, making
        // 11 and 15.
        sizes[tracks[static_cast<std::size_t>(i)]] += diff / k + (i < diff % k ? 1 : 0);
    }
}

// Fits the tracks of one axis to `available`, which already excludes the gaps. Too large a sum is
// scaled down; spare room goes to the stretch factors, or without any to the expanding tracks in
// use. The other vectors must be as long as sizes: they are indexed with its positions, and a
// stretch factor beyond the last track would count in the total without receiving its share.
void sizeTracks(std::int64_t available, std::vector<std::int64_t>& sizes, const std::vector<std::int32_t>& stretch,
                const std::vector<bool>& used, const std::vector<bool>& expanding)
{
    std::int64_t sum = 0;
    for (const std::int64_t s : sizes) {
        sum += s;
    }
    // Scaling ignores minimums, unlike the box layout. Tracks of 50, 30 and 20 in 75 become 37, 22
    // and 15, which is 74, and the missing pixel goes to the first track. Each division loses less
    // than one pixel, so one round over the tracks always makes up the shortfall.
    if (sum > available && sum > 0) {
        std::int64_t scaledSum = 0;
        for (std::int64_t& s : sizes) {
            s = s * available / sum;
            scaledSum += s;
        }
        for (std::size_t i = 0; i < sizes.size() && scaledSum < available; ++i) {
            ++sizes[i];
            ++scaledSum;
        }
        sum = scaledSum;
    }
    std::int64_t extra = nonNegative(available - sum);
    std::int64_t stretchSum = 0;
    for (const std::int32_t f : stretch) {
        stretchSum += f < 0 ? 0 : f;
    }
    if (stretchSum > 0) {
        std::int64_t remaining = stretchSum;
        for (std::size_t i = 0; i < sizes.size() && extra > 0 && remaining > 0; ++i) {
            const std::int64_t f = stretch[i] < 0 ? 0 : stretch[i];
            if (f <= 0) {
                continue;
            }
            // The last stretched track gets everything still left, so the shares add up to the
            // spare room despite the truncating division.
            const std::int64_t add = f == remaining ? extra : f * extra / remaining;
            sizes[i] += add;
            extra -= add;
            remaining -= f;
        }
        // A stretch factor on any track shuts out the expanding ones, even if they could use the
        // room.
        return;
    }
    if (extra <= 0) {
        return;
    }
    std::vector<std::size_t> takers;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (used[i] && expanding[i]) {
            takers.push_back(i);
        }
    }
    // Nobody wants the spare room, so it stays empty after the last track.
    if (takers.empty()) {
        return;
    }
    const std::int64_t k = static_cast<std::int64_t>(takers.size());
    for (std::int64_t i = 0; i < k; ++i) {
        sizes[takers[static_cast<std::size_t>(i)]] += extra / k + (i < extra % k ? 1 : 0);
    }
}

std::vector<std::int32_t> toExtents(const std::vector<std::int64_t>& sizes)
{
    std::vector<std::int32_t> out;
    out.reserve(sizes.size());
    for (const std::int64_t s : sizes) {
        out.push_back(satClampExtent(s));
    }
    return out;
}

}  // namespace

// Treats both areas as half-open, so neighbours do not collide: rows 0 and 1 (row 0, span 2) end
// at 2, and an area starting at row 2 fails the test 2 < 2. The ends are 64-bit because row plus
// span may exceed an int.
bool cellAreasOverlap(const RyGridLayout::CellEntry& a, const RyGridLayout::CellEntry& b)
{
    const std::int64_t aRowEnd = std::int64_t{a.row} + a.rowSpan;
    const std::int64_t bRowEnd = std::int64_t{b.row} + b.rowSpan;
    const std::int64_t aColumnEnd = std::int64_t{a.column} + a.columnSpan;
    const std::int64_t bColumnEnd = std::int64_t{b.column} + b.columnSpan;
    return a.row < bRowEnd && b.row < aRowEnd && a.column < bColumnEnd && b.column < aColumnEnd;
}

// The two gaps start as copies of the base's spacing, which is set up before them; the track
// arithmetic in this layout reads only these copies.
RyGridLayout::RyGridLayout(RyWidget* parent)
    : RyAbstractLayout(parent), horizontalSpacing_(spacing()), verticalSpacing_(spacing())
{
}

RyGridLayout::~RyGridLayout()
{
    for (CellEntry& entry : entries_) {
        delete entry.item;
        entry.item = nullptr;
    }
}

void RyGridLayout::forEachWidget(const std::function<void(RyWidget*)>& callback) const
{
    if (!callback) {
        return;
    }
    for (const CellEntry& entry : entries_) {
        if (RyWidget* w = entry.item->widget()) {
            callback(w);
        }
    }
}

bool RyGridLayout::validArea_(int row, int column, int rowSpan, int columnSpan)
{
    // Track vectors are sized by the largest end: bound it, so a far cell
    // neither overflows int32 nor allocates without limit.
    return row >= 0 && column >= 0 && rowSpan >= 1 && columnSpan >= 1 &&
           std::int64_t{row} + rowSpan <= kMaxTracks && std::int64_t{column} + columnSpan <= kMaxTracks;
}

// Entries holding ignoredWidget do not block, so a widget can be moved or widened over cells it
// occupies itself, such as from column 0 to columns 0 and 1. With null nothing is ignored, and
// items without a widget block like any other. The upper track limit is not tested here but in
// validArea_.
bool RyGridLayout::isAreaFree(int row, int column, int rowSpan, int columnSpan, const RyWidget* ignoredWidget) const
{
    if (row < 0 || column < 0 || rowSpan < 1 || columnSpan < 1) {
        return false;
    }
    // A stand-alone probe for the overlap test; it is never stored, so its null item does no harm.
    const CellEntry area{nullptr, row, column, rowSpan, columnSpan};
    for (const CellEntry& entry : entries_) {
        if (ignoredWidget != nullptr && entry.item->widget() == ignoredWidget) {
            continue;
        }
        if (cellAreasOverlap(area, entry)) {
            return false;
        }
    }
    return true;
}

// The pointer leads into entries_ and is good only until that vector next grows.
const RyGridLayout::CellEntry* RyGridLayout::entryForWidget(const RyWidget* widget) const
{
    if (widget == nullptr) {
        return nullptr;
    }
    for (const CellEntry& entry : entries_) {
        if (entry.item->widget() == widget) {
            return &entry;
        }
    }
    return nullptr;
}

// What becomes of the item depends on the outcome. An invalid area, an item already held and a
// widget that would close a loop all leave it with the caller; an occupied area deletes it;
// otherwise the grid owns it from then on.
void RyGridLayout::addItem(RyLayoutItem* item, int row, int column, int rowSpan, int columnSpan)
{
    if (item == nullptr) {
        return;
    }
    if (!validArea_(row, column, rowSpan, columnSpan)) {
        if (row >= 0 && column >= 0 && rowSpan >= 1 && columnSpan >= 1) {
            RY_LOG_WARNING(kGridLayoutCategory) << "Refusing a grid cell ending past row or column " << kMaxTracks;
        }
        return;
    }
    // Held already: taking it again would place it twice, deleting it (the
    // area is its own) would leave a dangling entry.
    if (std::any_of(entries_.begin(), entries_.end(), [item](const CellEntry& e) { return e.item == item; })) {
        RY_LOG_WARNING(kGridLayoutCategory) << "Ignoring a layout item the grid already holds";
        return;
    }
    RyWidget* w = item->widget();
    // Tested before the area, so a widget refused here leaves its item undeleted, and adoptWidget
    // below can no longer fail on a cycle.
    if (refusesAsCycle(w)) {
        return;
    }
    if (!isAreaFree(row, column, rowSpan, columnSpan, w)) {
        delete item;
        return;
    }
    if (w != nullptr) {
        adoptWidget(w);
    }
    entries_.push_back(CellEntry{item, row, column, rowSpan, columnSpan});
    markDirty();
    updateGeometry();
}

void RyGridLayout::addWidget(RyWidget* widget, int row, int column, int rowSpan, int columnSpan)
{
    if (widget == nullptr) {
        return;
    }
    // A widget has one entry at most through this path: adding it again moves the entry it has.
    if (entryForWidget(widget) != nullptr) {
        setWidgetPosition(widget, row, column, rowSpan, columnSpan);
        return;
    }
    if (refusesAsCycle(widget)) {
        return;
    }
    adoptWidget(widget);
    addItem(new RyWidgetItem(widget), row, column, rowSpan, columnSpan);
}

// Moves the widget's entry, or creates one when it has none. A false answer means the grid is as
// it was.
bool RyGridLayout::setWidgetPosition(RyWidget* widget, int row, int column, int rowSpan, int columnSpan)
{
    if (widget == nullptr || !validArea_(row, column, rowSpan, columnSpan)) {
        return false;
    }
    for (CellEntry& entry : entries_) {
        if (entry.item->widget() != widget) {
            continue;
        }
        // The widget's own cells count as free; the fields are written only after this test, so a
        // refused move leaves the old area whole.
        if (!isAreaFree(row, column, rowSpan, columnSpan, widget)) {
            return false;
        }
        entry.row = row;
        entry.column = column;
        entry.rowSpan = rowSpan;
        entry.columnSpan = columnSpan;
        markDirty();
        // Handlers in this pass may add entries and so invalidate `entry`, which is why nothing
        // reads it afterwards.
        updateGeometry();
        return true;
    }
    // Together with the range test at the top, these cover every reason addItem has to turn down a
    // fresh item, so the wrapper allocated below is always taken and true is a correct answer.
    if (!isAreaFree(row, column, rowSpan, columnSpan, nullptr) || refusesAsCycle(widget)) {
        return false;
    }
    addItem(new RyWidgetItem(widget), row, column, rowSpan, columnSpan);
    return true;
}

void RyGridLayout::setHorizontalSpacing(int pixels)
{
    markDirty();
    // The new gap has to be stored before updateGeometry, since the pass reads it straight away.
    horizontalSpacing_ = pixels < 0 ? 0 : pixels;
    updateGeometry();
}

void RyGridLayout::setVerticalSpacing(int pixels)
{
    markDirty();
    verticalSpacing_ = pixels < 0 ? 0 : pixels;
    updateGeometry();
}

// A factor may be set before its column holds anything. It is kept, but does not create the
// column, because extent counts entries only.
void RyGridLayout::setColumnStretch(int column, int stretch)
{
    if (column < 0 || column >= kMaxTracks) {
        if (column >= kMaxTracks) {
            RY_LOG_WARNING(kGridLayoutCategory) << "Refusing a column stretch past column " << kMaxTracks - 1;
        }
        return;
    }
    if (columnStretch_.size() <= static_cast<std::size_t>(column)) {
        // Fills the gap with zeros: setting column 3 on an empty vector makes four factors, the
        // first three 0. The kMaxTracks test above bounds this allocation.
        columnStretch_.resize(static_cast<std::size_t>(column) + 1, 0);
    }
    columnStretch_[static_cast<std::size_t>(column)] = stretch < 0 ? 0 : stretch;
    markDirty();
    updateGeometry();
}

// The grid reaches to the largest end of any entry, so one at row 2 with span 3 makes five rows,
// the first two possibly empty. Without entries both counts are 0.
void RyGridLayout::extent(std::int32_t& rows, std::int32_t& columns) const
{
    std::int64_t r = 0;
    std::int64_t c = 0;
    for (const CellEntry& entry : entries_) {
        r = std::max(r, std::int64_t{entry.row} + entry.rowSpan);
        c = std::max(c, std::int64_t{entry.column} + entry.columnSpan);
    }
    rows = satClamp(r);
    columns = satClamp(c);
}

RySize RyGridLayout::sizeHint() const
{
    return computeSize_(false);
}

RySize RyGridLayout::minimumSizeHint() const
{
    return computeSize_(true);
}

RySize RyGridLayout::computeSize_(bool minimumMode) const
{
    const std::int64_t marginsX = std::int64_t{leftMargin()} + rightMargin();
    const std::int64_t marginsY = std::int64_t{topMargin()} + bottomMargin();
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    extent(rows, columns);
    // Besides answering early, this keeps the gap counts below, rows - 1 and columns - 1, from
    // becoming -1.
    if (entries_.empty() || rows == 0 || columns == 0) {
        return {satClamp(marginsX), satClamp(marginsY)};
    }
    std::vector<std::int64_t> heights(static_cast<std::size_t>(rows), 0);
    std::vector<std::int64_t> widths(static_cast<std::size_t>(columns), 0);
    // In preferred mode the hint is raised to the minimum on each axis, so the preferred size
    // never falls below the minimum one.
    const auto itemSize = [minimumMode](const RyLayoutItem* item) {
        const RySize m = item->minimumSize();
        if (minimumMode) {
            return m;
        }
        const RySize h = item->sizeHint();
        return RySize{std::max(h.width, m.width), std::max(h.height, m.height)};
    };
    for (const CellEntry& entry : entries_) {
        const RySize s = itemSize(entry.item);
        if (entry.rowSpan == 1) {
            auto& h = heights[static_cast<std::size_t>(entry.row)];
            h = std::max(h, nonNegative(s.height));
        }
        if (entry.columnSpan == 1) {
            auto& w = widths[static_cast<std::size_t>(entry.column)];
            w = std::max(w, nonNegative(s.width));
        }
    }
    // Spanning items come second because their shortfall is measured against tracks already sized
    // by single ones. An item 100 wide over columns of 40 and 30 with a gap of 8 needs 92 from the
    // tracks; 22 are missing, so they become 51 and 41.
    for (const CellEntry& entry : entries_) {
        const RySize s = itemSize(entry.item);
        if (entry.rowSpan > 1) {
            const std::int64_t need = nonNegative(nonNegative(s.height) - (entry.rowSpan - 1) * std::int64_t{verticalSpacing_});
            spreadNeed(heights, entry.row, entry.rowSpan, need, nullptr);
        }
        if (entry.columnSpan > 1) {
            const std::int64_t need =
                nonNegative(nonNegative(s.width) - (entry.columnSpan - 1) * std::int64_t{horizontalSpacing_});
            spreadNeed(widths, entry.column, entry.columnSpan, need, nullptr);
        }
    }
    // Empty tracks count too: their size is 0, but the gap beside them is still added.
    std::int64_t width = marginsX + (columns - 1) * std::int64_t{horizontalSpacing_};
    for (const std::int64_t w : widths) {
        width += w;
    }
    std::int64_t height = marginsY + (rows - 1) * std::int64_t{verticalSpacing_};
    for (const std::int64_t h : heights) {
        height += h;
    }
    return {satClamp(width), satClamp(height)};
}

// Computes the size and start of each track for the given contents without moving anything;
// setGeometry and cellRect work from the result. With no entries the metrics come back as
// constructed, which setGeometry recognises by a row or column count of 0.
RyGridLayout::Metrics RyGridLayout::computeMetrics(const RyRect& contents) const
{
    Metrics metrics;
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    extent(rows, columns);
    if (entries_.empty() || rows == 0 || columns == 0) {
        return metrics;
    }
    const auto rowCount = static_cast<std::size_t>(rows);
    const auto columnCount = static_cast<std::size_t>(columns);
    std::vector<std::int32_t> rowStretch = rowStretch_;
    std::vector<std::int32_t> columnStretch = columnStretch_;
    // Copies are cut or padded to the real track count, as sizeTracks requires. Factors set for
    // columns beyond the last entry are left out of this pass but stay in the member.
    rowStretch.resize(rowCount, 0);
    columnStretch.resize(columnCount, 0);
    std::vector<std::int64_t> heights(rowCount, 0);
    std::vector<std::int64_t> widths(columnCount, 0);
    std::vector<bool> rowUsed(rowCount, false);
    std::vector<bool> rowExpanding(rowCount, false);
    std::vector<bool> columnUsed(columnCount, false);
    std::vector<bool> columnExpanding(columnCount, false);

    const auto preferredOf = [](const RyLayoutItem* item) {
        const RySize m = item->minimumSize();
        const RySize h = item->sizeHint();
        return RySize{std::max(h.width, m.width), std::max(h.height, m.height)};
    };
    for (const CellEntry& entry : entries_) {
        const RySize p = preferredOf(entry.item);
        const RySizePolicyPair policy = itemSizePolicy(entry.item);
        // A spanning item marks all its tracks as used, and as expanding if its policy has bit 2,
        // not just the first one.
        for (std::int64_t r = entry.row; r < std::int64_t{entry.row} + entry.rowSpan && r < rows; ++r) {
            rowUsed[static_cast<std::size_t>(r)] = true;
            if (sizePolicyHasBit(policy.vertical, 2)) {
                rowExpanding[static_cast<std::size_t>(r)] = true;
            }
        }
        for (std::int64_t c = entry.column; c < std::int64_t{entry.column} + entry.columnSpan && c < columns; ++c) {
            columnUsed[static_cast<std::size_t>(c)] = true;
            if (sizePolicyHasBit(policy.horizontal, 2)) {
                columnExpanding[static_cast<std::size_t>(c)] = true;
            }
        }
        if (entry.rowSpan == 1) {
            auto& h = heights[static_cast<std::size_t>(entry.row)];
            // The heights start at 0, so a negative preferred size is dropped by the maximum.
            h = std::max<std::int64_t>(h, p.height);
        }
        if (entry.columnSpan == 1) {
            auto& w = widths[static_cast<std::size_t>(entry.column)];
            w = std::max<std::int64_t>(w, p.width);
        }
    }
    // Needs the complete expanding flags, hence a separate loop after the first: the shortfall of
    // a spanning item goes to expanding tracks within its span where there are any, sparing the
    // fixed ones.
    for (const CellEntry& entry : entries_) {
        const RySize p = preferredOf(entry.item);
        if (entry.rowSpan > 1) {
            const std::int64_t need = nonNegative(p.height - (entry.rowSpan - 1) * std::int64_t{verticalSpacing_});
            spreadNeed(heights, entry.row, entry.rowSpan, need, &rowExpanding);
        }
        if (entry.columnSpan > 1) {
            const std::int64_t need = nonNegative(p.width - (entry.columnSpan - 1) * std::int64_t{horizontalSpacing_});
            spreadNeed(widths, entry.column, entry.columnSpan, need, &columnExpanding);
        }
    }
    // The gaps are taken off first: contents 300 wide with 3 columns and gaps of 8 leave 284 for
    // the tracks. Both axes are sized independently.
    sizeTracks(nonNegative(contents.height - (rows - 1) * std::int64_t{verticalSpacing_}), heights, rowStretch, rowUsed,
               rowExpanding);
    sizeTracks(nonNegative(contents.width - (columns - 1) * std::int64_t{horizontalSpacing_}), widths, columnStretch,
               columnUsed, columnExpanding);

    metrics.rows = rows;
    metrics.columns = columns;
    metrics.contents = contents;
    metrics.rowHeights = toExtents(heights);
    metrics.columnWidths = toExtents(widths);
    // Starts add up in 64 bits and are saturated when stored. Contents at y 10 with rows of 20 and
    // 30 and a gap of 8 give tops 10 and 38.
    std::int64_t y = contents.y;
    for (const std::int64_t h : heights) {
        metrics.rowTops.push_back(satClamp(y));
        y += h + verticalSpacing_;
    }
    std::int64_t x = contents.x;
    for (const std::int64_t w : widths) {
        metrics.columnLefts.push_back(satClamp(x));
        x += w + horizontalSpacing_;
    }
    return metrics;
}

// Joins the tracks an entry covers into one rectangle, including the gaps between them. An entry
// that starts outside the metrics gets an all-zero rectangle rather than an access past the
// vectors.
RyRect RyGridLayout::cellRect(const Metrics& metrics, const CellEntry& entry) const
{
    if (entry.row < 0 || entry.column < 0 || entry.row >= metrics.rows || entry.column >= metrics.columns) {
        return {0, 0, 0, 0};
    }
    const auto spanExtent = [](const std::vector<std::int32_t>& starts, const std::vector<std::int32_t>& sizes,
                               std::int64_t first, std::int64_t span) {
        const std::int64_t end = std::min<std::int64_t>(first + span, static_cast<std::int64_t>(sizes.size()));
        std::int64_t total = 0;
        for (std::int64_t i = first; i < end; ++i) {
            const auto k = static_cast<std::size_t>(i);
            total += sizes[k];
            if (i > first) {
                // The gap is recovered from the stored starts, so the result matches the spacing
                // the metrics were built with. Lefts 0 and 58 with widths 50 and 30 give 50 + 8 +
                // 30 = 88. Saturated starts could make the difference negative, which then counts
                // as 0.
                total += nonNegative(std::int64_t{starts[k]} - starts[k - 1] - sizes[k - 1]);
            }
        }
        return satClampExtent(total);
    };
    const auto r = static_cast<std::size_t>(entry.row);
    const auto c = static_cast<std::size_t>(entry.column);
    return {metrics.columnLefts[c], metrics.rowTops[r],
            spanExtent(metrics.columnLefts, metrics.columnWidths, entry.column, entry.columnSpan),
            spanExtent(metrics.rowTops, metrics.rowHeights, entry.row, entry.rowSpan)};
}

// Gives each entry its cell, sized by policy and minimum. The metrics are computed once, before
// any item moves, so all entries are placed against the same tracks.
void RyGridLayout::setGeometry(const RyRect& contents)
{
    const Metrics metrics = computeMetrics(contents);
    if (metrics.rows == 0 || metrics.columns == 0) {
        return;
    }
    // A widget's resize handler may add entries: walk by index over the
    // entries the metrics were computed for.
    const std::size_t count = entries_.size();
    for (std::size_t i = 0; i < count && i < entries_.size(); ++i) {
        // A copy, not a reference: a reference would dangle if the vector grew while the entry is
        // in use.
        const CellEntry entry = entries_[i];
        const RyRect cell = cellRect(metrics, entry);
        const RySize m = entry.item->minimumSize();
        const RySize h = entry.item->sizeHint();
        const std::int32_t minW = m.width < 0 ? 0 : m.width;
        const std::int32_t prefW = std::max(minW, h.width < 0 ? 0 : h.width);
        const std::int32_t minH = m.height < 0 ? 0 : m.height;
        const std::int32_t prefH = std::max(minH, h.height < 0 ? 0 : h.height);
        const RySizePolicyPair policy = itemSizePolicy(entry.item);
        // Filling the cell depends on bits 1 and 8, while computeMetrics looks at bit 2 to widen a
        // track. An item can thus sit in an expanding column and still keep its preferred width.
        const bool growsW = sizePolicyHasBit(policy.horizontal, 1) || sizePolicyHasBit(policy.horizontal, 8);
        const bool growsH = sizePolicyHasBit(policy.vertical, 1) || sizePolicyHasBit(policy.vertical, 8);
        // In a cell 100 wide, an item with minimum 20 and preferred 60 becomes 100 if it grows and
        // 60 if not. In a cell 10 wide it stays at 20 and reaches beyond the cell, which happens
        // when sizeTracks has scaled the tracks down.
        const std::int32_t width = std::max(growsW ? cell.width : std::min(cell.width, prefW), minW);
        const std::int32_t height = std::max(growsH ? cell.height : std::min(cell.height, prefH), minH);
        // Centred vertically only; horizontally the item starts at the cell's left edge. A height
        // of 30 in a cell of 50 is moved down by 10, and an item taller than its cell starts at
        // the top.
        const std::int32_t offset = std::max<std::int32_t>(0, (cell.height - height) / 2);
        entry.item->setGeometry(RyRect(cell.x, ry::gui::satAdd(cell.y, offset), width, height));
    }
}
