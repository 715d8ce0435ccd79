// The code editor's rectangles, character and content widths, its two
// scroll bars, keeping the cursor in view, the wheel and the on-screen
// highlighting trigger.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/events/ResizeEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"

#include <algorithm>
#include <climits>

namespace {

// Turns the widget's size into the rectangles of the editor and keeps its scroll state within
// them. Border, padding and gutter width give contentRect(); viewportLayout() takes the scroll
// bars off it, and the page size, hit tests and cursor rectangle build on the result. The scroll
// state is a first row and a pixel offset: callers change it, clamp it, then call
// updateScrollBars(), which passes it to the bars and has the rows on screen highlighted. Calls
// into the bars may destroy the editor, so an RyPointer is checked before members are used again.
int codeEditorDecimalDigits(int value)
{
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// A difference in one of these fields makes updateCharacterWidth() measure again; other
// differences between fonts leave the stored width in use.
bool codeEditorSameMetricsFont(const RyFont& a, const RyFont& b)
{
    return a.family() == b.family() && a.pointSize() == b.pointSize() && a.pixelSize() == b.pixelSize() &&
           a.weight() == b.weight() && a.italic() == b.italic() && a.underline() == b.underline();
}

}  // namespace

// Room for the fold markers, the digits of the last line number and 18 pixels of spacing. With
// 1500 lines at 8 pixels a digit that is 4 * 8 + 18 = 50 plus the marker column. The text shifts
// when the line count gains a digit, at 10, 100 and so on.
int RyCodeEditor::gutterWidth() const
{
    if (!lineNumbersVisible_)
        return 0;
    // Until a first measurement, the same 8 stands in that updateCharacterWidth() falls back to.
    const int cw = characterWidth_ > 0 ? characterWidth_ : 8;
    return foldMarkerColumnWidth() + codeEditorDecimalDigits(lineCountAtLeastOne()) * cw + 18;
}

// Reads border and padding through two caches. Inside a MetricsScope the first answer is reused
// without a check; outside, keptMetrics_ holds as long as the style revision, state mask, class
// name and object name are unchanged.
RyCodeEditor::FrameMetrics RyCodeEditor::frameMetrics_() const
{
    if (metricsScopes_ > 0 && metricsCached_)
        return cachedMetrics_;
    const int mask = currentStateMask();
    RyString name = className();
    const FrameMetricsKey& key = keptMetricsKey_;
    if (!key.valid || key.styleRevision != styleRevision() || key.stateMask != mask || key.className != name ||
        key.objectName != objectName()) {
        keptMetrics_ = FrameMetrics{borderWidth(), contentPadding()};
        ++frameMetricsReads_;
        // The revision after the reads: a class re-wrap they noticed has
        // moved it already.
        keptMetricsKey_ = FrameMetricsKey{true, styleRevision(), mask, std::move(name), objectName()};
    }
    if (metricsScopes_ > 0) {
        cachedMetrics_ = keptMetrics_;
        metricsCached_ = true;
    }
    return keptMetrics_;
}

// The area for text and scroll bars. At a width of 400 with a border of 1, paddings of 4 and a
// gutter of 50, it starts at x 55 and is 400 - 60 = 340 wide. A widget too small for its frame
// gives a size of 0, not a negative one.
RyRect RyCodeEditor::contentRect() const
{
    const FrameMetrics m = frameMetrics_();
    const int b = m.border;
    const RyContentPadding& p = m.padding;
    const int g = gutterWidth();
    return {b + p.left + g, b + p.top, std::max(width() - (2 * b + p.right + p.left + g), 0),
            std::max(height() - (2 * b + p.bottom + p.top), 0)};
}

// Shares its top and height with contentRect(), so that line numbers stand level with their rows.
RyRect RyCodeEditor::gutterRect() const
{
    const FrameMetrics m = frameMetrics_();
    const int b = m.border;
    const RyContentPadding& p = m.padding;
    return {b + p.left, b + p.top, std::max(gutterWidth(), 0), std::max(height() - (2 * b + p.bottom + p.top), 0)};
}

// Larger than gutterRect(): it also covers the left padding and the paddings above and below. With
// a border of 1, a padding of 4 and a gutter of 50, it runs from x 1 to x 55, where the content
// starts.
RyRect RyCodeEditor::gutterBackgroundRect() const
{
    const int g = gutterWidth();
    if (g == 0)
        return {};
    const FrameMetrics m = frameMetrics_();
    const int b = m.border;
    const RyContentPadding& p = m.padding;
    return {b, b, std::min(std::max(width() - 2 * b, 0), std::max(g + p.left, 0)), std::max(height() - 2 * b, 0)};
}

void RyCodeEditor::updateCharacterWidth()
{
    // Nothing is laid out for an empty text: the first measurement waits for
    // text (and for the measurer its owner installs).
    if (characterWidth_ == 0 && length() == 0)
        return;
    const RyFont current = font();
    const RyTextMeasurer* measurer = &textMeasurer();
    // Measuring is skipped while both the measurer and the font's metrics are the same, which
    // makes the call cheap enough for every paint.
    if (characterWidth_ > 0 && measurer == metricsMeasurer_ && codeEditorSameMetricsFont(current, metricsFont_))
        return;
    metricsFont_ = current;
    metricsMeasurer_ = measurer;
    // The width of one "M" stands for every column of the grid. The fallback keeps the stored
    // width positive, since 0 means not yet measured.
    int measured = textMeasurer().width(current, "M", 1);
    if (measured <= 0)
        measured = 8;
    characterWidth_ = measured;
}

// Based on the longest line of the text, not the longest on screen, so the horizontal range does
// not change while scrolling down. The result stops at INT_MAX.
int RyCodeEditor::contentWidth()
{
    updateCharacterWidth();
    // 64-bit: a line of 2^28 bytes times a character width leaves 32 bits.
    const std::uint64_t width = static_cast<std::uint64_t>(longestLineLength()) * static_cast<std::uint64_t>(characterWidth_);
    return width > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(width);
}

// Counts full rows: a viewport 610 high with rows of 20 gives 30. It is at least 1, so paging and
// clamping work in a tiny widget too.
int RyCodeEditor::rowsPerPage()
{
    const int h = lineHeight();
    if (h <= 0)
        return 1;
    return std::max(1, viewportLayout().viewport.height / h);
}

// Decides which scroll bars show and what space is left. Each bar takes room that may make the
// other necessary, so the decision is repeated until it settles.
RyCodeEditor::ViewportLayout RyCodeEditor::viewportLayout()
{
    ViewportLayout layout;
    const int t = std::max(theme_.scrollBarThickness, 0);
    const int rows = visibleRowCount();
    const int cw = wordWrap() ? 0 : contentWidth();
    const RyRect c = contentRect();
    const int h = lineHeight();
    const auto rowsFor = [h](int height) { return h <= 0 ? 1 : std::max(1, height / h); };
    // With 10 rows of 20, content of 300 by 200, text 310 wide and bars of 14, pass one turns on
    // the horizontal bar. That leaves 186 pixels, 9 rows, so pass two adds the vertical bar and
    // pass three confirms. A bar that is on only makes the other more likely, so three passes are
    // enough.
    for (int pass = 0; pass < 3; ++pass) {
        const bool vertical = rows - rowsFor(c.height - (layout.horizontal ? t : 0)) > 0;
        const bool horizontal = !wordWrap() && (c.width - (vertical ? t : 0)) < cw;
        if (vertical == layout.vertical && horizontal == layout.horizontal)
            break;
        layout.vertical = vertical;
        layout.horizontal = horizontal;
    }
    layout.viewport = {c.x, c.y, std::max(c.width - (layout.vertical ? t : 0), 0),
                       std::max(c.height - (layout.horizontal ? t : 0), 0)};
    return layout;
}

RyRect RyCodeEditor::viewportRect()
{
    return viewportLayout().viewport;
}

// The bars lie along the right and bottom edges of contentRect(). Their lengths follow the
// viewport, which leaves the corner free when both show.
void RyCodeEditor::layoutScrollBars()
{
    RyScrollBar* vertical = verticalScrollBar_.data();
    RyScrollBar* horizontal = horizontalScrollBar_.data();
    if (vertical == nullptr || horizontal == nullptr)
        return;
    const RyRect v = viewportRect();
    const RyRect c = contentRect();
    const int t = std::max(theme_.scrollBarThickness, 0);
    const RyRect verticalRect(c.x + c.width - t, c.y, t, std::max(v.height, 0));
    const RyRect horizontalRect(c.x, c.y + c.height - t, std::max(v.width, 0), t);
    // Asked again for the same places (every appended log line asks), the
    // bars are left alone: placing them resolves their style bounds. Their
    // style revisions are part of the key, so new bounds place them anew.
    const ScrollBarPlacement placement{true,          verticalRect, horizontalRect, vertical->styleRevision(),
                                       horizontal->styleRevision(), vertical->geometry(), horizontal->geometry()};
    if (placement == scrollBarPlacement_)
        return;
    vertical->setGeometry(verticalRect.x, verticalRect.y, verticalRect.width, verticalRect.height);
    horizontal->setGeometry(horizontalRect.x, horizontalRect.y, horizontalRect.width, horizontalRect.height);
    // Revisions and geometries are read again, because placing the bars may have changed them.
    // With the values from before, the next call would find a difference and place the bars again.
    scrollBarPlacement_ = ScrollBarPlacement{true,
                                             verticalRect,
                                             horizontalRect,
                                             vertical->styleRevision(),
                                             horizontal->styleRevision(),
                                             vertical->geometry(),
                                             horizontal->geometry()};
}

// Keeps the last page full: 100 rows with a page of 30 allow a first row of at most 70. When the
// text is shorter than a page, the first row is 0.
void RyCodeEditor::clampFirstVisibleRow(int rowsPerPage)
{
    if (firstVisibleRow() < 0) {
        setFirstVisibleRow(0);
        return;
    }
    setFirstVisibleRow(std::min(firstVisibleRow(), std::max(visibleRowCount() - std::max(rowsPerPage, 1), 0)));
}

void RyCodeEditor::clampHorizontalOffset()
{
    if (horizontalOffset_ < 0) {
        horizontalOffset_ = 0;
        return;
    }
    const int room = static_cast<int>(
        std::max<std::int64_t>(std::int64_t(contentWidth()) - viewportRect().width, 0));
    horizontalOffset_ = std::min(horizontalOffset_, room);
}

// Clamps the scroll state and writes it to both bars, then places them and highlights what came
// into view. Nothing happens when a bar is missing or a sync is already running.
void RyCodeEditor::updateScrollBars()
{
    const MetricsScope metrics(*this);
    RyScrollBar* vertical = verticalScrollBar_.data();
    RyScrollBar* horizontal = horizontalScrollBar_.data();
    if (vertical == nullptr || horizontal == nullptr || syncingScrollBars_)
        return;
    const ViewportLayout layout = viewportLayout();
    const RyRect v = layout.viewport;
    const int h = lineHeight();
    // The same page size as rowsPerPage(), taken from the layout at hand instead of computing it a
    // second time.
    const int p = h <= 0 ? 1 : std::max(1, v.height / h);
    const int rows = visibleRowCount();
    const int maxH = static_cast<int>(std::max<std::int64_t>(std::int64_t(contentWidth()) - v.width, 0));
    const int maxV = std::max(rows - p, 0);
    setFirstVisibleRow(std::clamp(firstVisibleRow(), 0, maxV));
    horizontalOffset_ = std::clamp(horizontalOffset_, 0, maxH);

    RyPointer<RyCodeEditor> alive(this);
    // Setting a bar may lead back into this method; while the flag is set, the nested call returns
    // at once. The early returns below leave it set because the editor no longer exists by then.
    syncingScrollBars_ = true;
    bool visibilityChanged = false;
    if (vertical->getVisible() != layout.vertical) {
        vertical->setVisible(layout.vertical);
        visibilityChanged = true;
    }
    if (alive.isNull())
        return;
    // The pointer is fetched again, since the visibility change above may have destroyed the bar.
    if ((vertical = verticalScrollBar_.data()) != nullptr) {
        // The range goes first, so that the value is set against the new limits and not the old
        // ones.
        vertical->setRange(0, maxV);
        vertical->setPageStep(std::max(p, 0));
        vertical->setSingleStep(1);
        vertical->setValue(firstVisibleRow());
    }
    if (alive.isNull())
        return;
    if ((horizontal = horizontalScrollBar_.data()) != nullptr) {
        if (horizontal->getVisible() != layout.horizontal) {
            horizontal->setVisible(layout.horizontal);
            visibilityChanged = true;
        }
        if (alive.isNull())
            return;
        horizontal->setRange(0, maxH);
        horizontal->setPageStep(std::max(v.width, 1));
        horizontal->setSingleStep(std::max(characterWidth_, 8));
        horizontal->setValue(horizontalOffset_);
    }
    if (alive.isNull())
        return;
    syncingScrollBars_ = false;
    // With both bars hidden before and after there is nothing to place.
    if (visibilityChanged || layout.vertical || layout.horizontal)
        layoutScrollBars();
    highlightVisibleRows();
    if (alive.isNull())
        return;
    if (visibilityChanged)
        update();
}

// Takes any row and offset: both are stored as given and then clamped to the text.
void RyCodeEditor::setScrollPosition(int firstRow, int offset)
{
    setFirstVisibleRow(firstRow);
    horizontalOffset_ = offset;
    clampFirstVisibleRow(rowsPerPage());
    clampHorizontalOffset();
    updateScrollBars();
    update();
}

// Scrolls by the least that shows the cursor, first by rows and then by pixels.
void RyCodeEditor::ensureCursorVisible()
{
    const MetricsScope metrics(*this);
    const int p = rowsPerPage();
    clampFirstVisibleRow(p);
    const int line = lineAtPosition(cursorPosition());
    int row = rowOfLine(line);
    // A cursor line hidden by a fold has no row. The header row of the region containing it is
    // shown instead, or, without such a region, the line number clamped to the rows there are.
    if (row < 0) {
        const int region = foldRegionContaining(line);
        row = region >= 0 ? std::max(rowOfLine(foldRegions_[static_cast<std::size_t>(region)].startLine), 0)
                          : std::clamp(line, 0, std::max(visibleRowCount() - 1, 0));
    }
    // A row above the page becomes the first one, a row below it the last full one: with a page of
    // 30, row 35 gives a first row of 6.
    if (row < firstVisibleRow())
        setFirstVisibleRow(row);
    else if (row >= firstVisibleRow() + p)
        setFirstVisibleRow(row - p + 1);
    updateCharacterWidth();
    const std::size_t start = lineStart(line);
    // The comparison keeps the unsigned subtraction from wrapping below zero.
    const std::size_t column = cursorPosition() > start ? cursorPosition() - start : 0;
    const std::int64_t x64 = static_cast<std::int64_t>(std::min(column, lineLength(line))) * characterWidth_;
    const int x = static_cast<int>(std::min<std::int64_t>(x64, INT_MAX));
    if (x < horizontalOffset_) {
        horizontalOffset_ = x;
    } else {
        // Leaves two characters, at least 12 pixels, free on the right. At 8 pixels a column and a
        // viewport of 400, the span is 384; a cursor at x 500 with offset 0 moves the offset to
        // 116.
        const int margin = std::max(2 * characterWidth_, 12);
        const int span = std::max(viewportRect().width - margin, 1);
        if (std::int64_t(x) >= std::int64_t(horizontalOffset_) + span)
            horizontalOffset_ = std::max(x - span, 0);
    }
    clampFirstVisibleRow(p);
    clampHorizontalOffset();
    RyPointer<RyCodeEditor> alive(this);
    updateScrollBars();
    if (alive.isNull())
        return;
    highlightVisibleRows();
    startHighlightTimerIfNeeded();
}

// Looks at the rows on screen and about eight more. The rows are translated to document lines, so
// a folded region between them widens the range that is checked.
void RyCodeEditor::highlightVisibleRows()
{
    RySyntaxHighlighter* highlighter = highlighter_.data();
    RyTextDocument* doc = document_.data();
    const int rows = visibleRowCount();
    if (highlighter == nullptr || rows <= 0)
        return;
    const int p = rowsPerPage();
    const int firstRow = std::clamp(firstVisibleRow(), 0, rows - 1);
    const int first = documentLineOfRow(firstRow);
    const int last = documentLineOfRow(static_cast<int>(std::min<std::int64_t>(std::int64_t(firstRow) + p + 8, rows - 1)));
    if (doc != nullptr && doc->blockCount() > 0) {
        const int from = std::clamp(first, 0, doc->blockCount() - 1);
        const int to = std::clamp(last, 0, doc->blockCount() - 1);
        for (int block = from; block <= to; ++block) {
            // A negative user state counts as not yet highlighted. One such block is enough, as
            // the request covers the whole range and eight lines on either side.
            if (doc->block(block).userState() < 0) {
                highlighter->ensureHighlighted(first - 8, last + 8, 512);
                break;
            }
        }
    }
    startHighlightTimerIfNeeded();
}

RyRect RyCodeEditor::cursorRect()
{
    updateCharacterWidth();
    const RyRect v = viewportRect();
    const int h = lineHeight();
    const int line = lineAtPosition(cursorPosition());
    // A cursor inside a folded region is shown at the end of the region's header line. Otherwise
    // column 10 at 8 pixels, with an offset of 30 and a viewport at x 55, gives 55 + 80 - 30 =
    // 105.
    const int shown = canFold() ? foldHeaderLineOf(line) : line;
    const int row = visibleRowOfLine(shown);
    if (row < firstVisibleRow())
        return {v.x, v.y, 1, h};
    std::size_t column = lineLength(shown);
    if (shown == line) {
        const std::size_t start = lineStart(line);
        column = cursorPosition() > start ? cursorPosition() - start : 0;
    }
    const std::int64_t x = std::int64_t(v.x) +
                           static_cast<std::int64_t>(std::min(lineLength(shown), column)) * characterWidth_ -
                           horizontalOffset_;
    return {static_cast<int>(std::clamp<std::int64_t>(x, INT_MIN, INT_MAX)), v.y + (row - firstVisibleRow()) * h, 1,
            h};
}

// Returns -1 for a point outside the viewport or without a document. A point below the last row
// counts as being on it.
int RyCodeEditor::positionAtPoint(int x, int y)
{
    const RyRect v = viewportRect();
    const int h = lineHeight();
    RyTextDocument* doc = document_.data();
    if (x < v.x || y < v.y || x > v.x + v.width || y > v.y + v.height || h <= 0 || doc == nullptr)
        return -1;
    const int row = std::clamp(std::max((y - v.y) / h, 0) + firstVisibleRow(), 0, std::max(visibleRowCount() - 1, 0));
    const int line = documentLineOfRow(row);
    const std::string text = lineText(line);
    const std::size_t offset =
        std::min(textMeasurer().hitTest(font(), text, x + horizontalOffset_ - v.x), text.size());
    return doc->blockStartPosition(line, static_cast<int>(offset));
}

// Returns -1 above the viewport, 1 from its bottom edge down and 0 within it or when it has no
// height; x plays no part.
int RyCodeEditor::verticalSideOfPoint(int, int y)
{
    const RyRect v = viewportRect();
    if (v.height <= 0)
        return 0;
    if (y < v.y)
        return -1;
    if (y >= v.y + v.height)
        return 1;
    return 0;
}

// Unlike positionAtPoint(), it accepts points outside the viewport and uses the nearest row on
// screen.
void RyCodeEditor::moveCursorToPoint(int x, int y)
{
    const int h = lineHeight();
    if (h <= 0)
        return;
    const RyRect v = viewportRect();
    // The inner maximum keeps the upper bound from falling below the lower one at zero height,
    // which std::clamp does not allow.
    y = std::clamp(y, v.y, std::max(v.y, v.y + v.height - 1));
    const int row = std::clamp((y - v.y) / h + firstVisibleRow(), 0, std::max(visibleRowCount() - 1, 0));
    const int line = documentLineOfRow(row);
    const std::string text = lineText(line);
    const std::size_t offset = textMeasurer().hitTest(font(), text, std::max(x, v.x) - v.x + horizontalOffset_);
    const std::size_t position = std::min(lineStart(line) + std::min(offset, text.size()), length());
    // Only the cursor moves; the anchor and selection end are the caller's.
    const std::size_t keepAnchor = anchor();
    setSelection(keepAnchor, position);
}

void RyCodeEditor::wheelEvent(WheelEvent* event)
{
    const MetricsScope metrics(*this);
    if (event == nullptr)
        return;
    if (!containsPoint(event->x(), event->y())) {
        RyPlainTextEdit::wheelEvent(event);
        return;
    }
    if (event->delta() == 0) {
        event->ignore();
        return;
    }
    // One step per 120 units, and a smaller turn still counts as one: 240 gives 2, 60 gives 1 and
    // -60 gives -1. Positive steps scroll towards the start of the text.
    int steps = event->delta() / 120;
    if (steps == 0)
        steps = event->delta() > 0 ? 1 : -1;
    if (event->shift()) {
        const int room =
            static_cast<int>(std::max<std::int64_t>(std::int64_t(contentWidth()) - viewportRect().width, 0));
        if (room > 0) {
            // Three characters a step, at least 16 pixels: at 8 pixels a column, two steps move
            // the text by 48.
            const std::int64_t step = std::max(3 * characterWidth_, 16);
            horizontalOffset_ = static_cast<int>(
                std::clamp<std::int64_t>(std::int64_t(horizontalOffset_) - steps * step, 0, room));
            RyPointer<RyCodeEditor> alive(this);
            updateScrollBars();
            // Touches the event and not the editor, so it can stand before the check.
            event->accept();
            if (alive.isNull())
                return;
            update();
            return;
        }
        // A horizontal wheel over text that fits has nothing to scroll.
        event->ignore();
        return;
    }
    if (lineHeight() <= 0) {
        RyPlainTextEdit::wheelEvent(event);
        return;
    }
    const std::int64_t row = std::int64_t(firstVisibleRow()) - steps;
    // Limits the row to the range of int here; the next call brings it down to the last full page.
    setFirstVisibleRow(static_cast<int>(std::clamp<std::int64_t>(row, 0, INT_MAX)));
    clampFirstVisibleRow(rowsPerPage());
    RyPointer<RyCodeEditor> alive(this);
    updateScrollBars();
    event->accept();
    if (alive.isNull())
        return;
    update();
}

void RyCodeEditor::resizeEvent(ResizeEvent* event)
{
    RyPlainTextEdit::resizeEvent(event);
    update();
    // Called directly because updateScrollBars() skips placing when both bars stay hidden. That
    // call then follows, as the page size and with it the ranges may have changed.
    layoutScrollBars();
    RyPointer<RyCodeEditor> alive(this);
    updateScrollBars();
    if (alive.isNull())
        return;
    updateRequest(rect(), 0);
}
