// RyTextEdit: line heights, run widths, painting and pointer input.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyTextEdit.h"
#include "core/gui/text/RyTextMeasurer.h"

#include <algorithm>
#include <climits>
#include <string>

namespace {

constexpr int kRichTextFlags = 36;  // single line | vertical centre
// Added to the text size by richLineHeight, the 10 pixel margin makes a size of 8 exactly this
// height; smaller sizes are raised to it.
constexpr int kRichMinLineHeight = 18;
constexpr int kRichLineMargin = 10;
// Stands in when the font reports a point size below 1, so heights and the strike-out position
// never work from zero.
constexpr std::int32_t kRichFallbackPoints = 12;
const RyPaintColor kRichRule(180, 180, 180);
const RyPaintColor kRichSelection(219, 234, 254);
const RyPaintColor kRichText(24, 28, 36);
const RyPaintColor kRichDisabled(150, 150, 150);
const RyPaintColor kRichPlaceholder(160, 160, 160);

// Drawing and richLineHeight both pass markup sizes through here, so a run asking for 5000 points
// is drawn at 256 and its line is 266 pixels high.
std::int32_t richClampedPoints(std::int32_t points)
{
    return std::clamp(points, RyTextEdit::kMinFontPoints, RyTextEdit::kMaxFontPoints);
}

// One run's part that overlaps [from, to): its text, its run and its start.
template <typename Visit>
void forEachRunPart(const std::vector<RyRichRun>& runs, std::size_t from, std::size_t to, Visit visit)
{
    // `start` is the byte offset of the current run in the whole text, which holds only while the
    // runs spell the text. With runs "abc" and "defg" and the range 2 to 5, the visitor gets "c"
    // and then "de".
    std::size_t start = 0;
    for (const RyRichRun& run : runs) {
        const std::string& t = run.text.toStdString();
        const std::size_t end = start + t.size();
        const std::size_t a = std::max(from, start);
        const std::size_t b = std::min(to, end);
        // Runs outside the range give a >= b and are passed over without a call. A visitor that
        // returns false ends the walk early.
        if (a < b && !visit(std::string_view(t).substr(a - start, b - a), run))
            return;
        start = end;
        if (start >= to)
            return;
    }
}

}  // namespace

int RyTextEdit::fontPoints_() const
{
    const std::int32_t points = font().pointSize();
    return points < 1 ? kRichFallbackPoints : points;
}

RyFont RyTextEdit::fontForFormat(const RyRichFormat& format) const
{
    RyFont f = font();
    if (format.bold)
        f.setWeight(700);
    if (format.italic)
        f.setItalic(true);
    if (format.underline)
        f.setUnderline(true);
    // A size of 0 or less means the run sets none, and the widget font keeps its own point or
    // pixel size.
    if (format.fontSize > 0) {
        // Markup may ask for any size; glyphs of 10^9 points are not drawn.
        f.setPixelSize(0);
        f.setPointSize(richClampedPoints(format.fontSize));
    }
    if (!format.fontFamily.toStdString().empty())
        f.setFamily(format.fontFamily);
    return f;
}

// Each run part is measured alone in its own font, the same way drawRuns_ advances, so selection
// edges and the caret fall where the glyphs are drawn. The sum is kept in 64 bits and capped at
// INT_MAX.
int RyTextEdit::textWidth(std::size_t lineStart, std::size_t length) const
{
    if (length == 0 || runs().empty())
        return 0;
    std::int64_t total = 0;
    forEachRunPart(runs(), lineStart, lineStart + length, [&](std::string_view part, const RyRichRun& run) {
        total += textMeasurer().width(fontForFormat(run.format), part, part.size());
        return true;
    });
    return static_cast<int>(std::min<std::int64_t>(total, INT_MAX));
}

// The answer is a byte count from the line start. The walk adds up whole parts until one contains
// x, then hitTest settles the place inside it. With characters 10 pixels wide, parts of 3 and 4
// bytes and x = 45, the first part ends at 30, hitTest gets 15 and answers 1, and the column is 4.
std::size_t RyTextEdit::columnAtX(std::size_t lineStart, std::size_t length, int x) const
{
    if (length == 0 || x <= 0 || runs().empty())
        return 0;
    std::int64_t w = 0;
    std::size_t c = 0;
    bool found = false;
    forEachRunPart(runs(), lineStart, lineStart + length, [&](std::string_view part, const RyRichRun& run) {
        const RyFont f = fontForFormat(run.format);
        const int pw = textMeasurer().width(f, part, part.size());
        // An x exactly on the edge between two parts goes to the later one, where hitTest at 0
        // gives its start, so the column is the same either way.
        if (x < w + pw) {
            c += std::min(part.size(), textMeasurer().hitTest(f, part, static_cast<int>(x - w)));
            found = true;
            return false;
        }
        w += pw;
        c += part.size();
        return true;
    });
    // When x lies beyond the last part the line's end is the answer.
    return found ? c : length;
}

// If two tables carry the same line index the first in the list wins. Lines out of range give
// null, so callers need no check of their own.
const RyRichTable* RyTextEdit::tableForLine(int line) const
{
    if (line < 0 || line >= lineCount())
        return nullptr;
    const int logical = lineAtPosition(lineStart(line));
    for (const RyRichTable& table : tables()) {
        if (table.lineIndex == logical)
            return &table;
    }
    return nullptr;
}

// The order of the cases matters: a horizontal rule beats a table, and a table beats text, as in
// paintEvent. Scrolling, hit testing and the caret all add up these heights, so a change here has
// to match what is painted.
int RyTextEdit::richLineHeight(int line) const
{
    static constexpr std::int32_t kHeadingPoints[6] = {24, 18, 14, 12, 10, 8};
    const RyRichLineInfo info = lineInfo(line);
    std::int64_t size = fontPoints_();
    // A heading level replaces the widget's size even where it is smaller, so level 6 starts from
    // 8. Run sizes further down can only raise the result.
    if (info.headingLevel >= 1 && info.headingLevel <= 6)
        size = kHeadingPoints[info.headingLevel - 1];
    if (info.horizontalRule)
        return 12;
    if (const RyRichTable* table = tableForLine(line)) {
        // The reader bounds border and padding; the sums stay in 64 bits.
        const std::int64_t rows = static_cast<std::int64_t>(table->rows.size());
        const std::int64_t s = fontPoints_();
        // The row term is the rowHeight of drawTable_, and the 8 includes the 4 pixels it leaves
        // above the first row. Two rows at size 12 with padding 2 and border 1 give 2 * 20 + 3 * 1
        // + 8 = 51.
        const std::int64_t h = rows * (s + 2 * std::int64_t(table->cellPadding) + 4) + (rows + 1) * table->border + 8;
        return static_cast<int>(std::clamp<std::int64_t>(h, 0, INT_MAX));
    }
    if (line >= 0 && line < lineCount()) {
        const std::size_t s = lineStart(line);
        const std::size_t e = s + lineLength(line);
        std::size_t start = 0;
        for (const RyRichRun& run : runs()) {
            const std::size_t end = start + run.text.toStdString().size();
            // The tallest run touching the line decides. Both comparisons are strict, yet an empty
            // line (s == e) still takes the size of a run that begins before it and ends after it.
            if (start < e && end > s && run.format.fontSize > 0)
                size = std::max<std::int64_t>(size, richClampedPoints(run.format.fontSize));
            start = end;
            if (start >= e)
                break;
        }
    }
    return static_cast<int>(std::max<std::int64_t>(size + kRichLineMargin, kRichMinLineHeight));
}

int RyTextEdit::linesHeight(int to, int from) const
{
    std::int64_t sum = 0;
    for (int line = std::max(from, 0); line < std::min(to, lineCount()); ++line)
        sum += richLineHeight(line);
    return static_cast<int>(std::min<std::int64_t>(sum, INT_MAX));
}

int RyTextEdit::lineAtOffset(int offset, int from) const
{
    std::int64_t sum = 0;
    for (int line = std::max(from, 0); line < lineCount(); ++line) {
        sum += richLineHeight(line);
        if (sum > offset)
            return line;
    }
    return lineCount() < 2 ? 0 : lineCount() - 1;
}

// Only whole lines count. A last line taller than `height` gives 0, which is why callers raise the
// result to at least 1.
int RyTextEdit::linesFittingFromEnd(int height) const
{
    std::int64_t sum = 0;
    int n = 0;
    for (int line = lineCount() - 1; line >= 0; --line) {
        sum += richLineHeight(line);
        if (sum > height)
            break;
        ++n;
    }
    return n;
}

void RyTextEdit::moveCursorToPoint(int x, int y)
{
    // columnAtX walks the runs and the line heights read their sizes, so the runs must spell the
    // current text before either is asked.
    syncRuns();
    const RyContentPadding padding = contentPadding();
    // The offset counts from the top visible line, so the search has to start at that same line.
    const int line = lineAtOffset(y - padding.top - 1, firstVisibleRow());
    const RyRichLineInfo info = lineInfo(line);
    // Takes off the indent that paintEvent adds: level 2 moves the text 48 pixels right. The
    // 64-bit product keeps a huge indent from overflowing before the clamp below.
    const std::int64_t localX =
        std::int64_t(x) - padding.left - 1 - std::int64_t(std::max(0, info.indent)) * kIndentStep;
    const std::size_t s = lineStart(line);
    const std::size_t n = lineLength(line);
    const int clampedX = static_cast<int>(std::clamp<std::int64_t>(localX, INT_MIN, INT_MAX));
    // A click right of the text lands at the line's end, and one left of it at the line's start.
    placeCursor(std::min(length(), s + std::min(n, columnAtX(s, n, clampedX))));
}

void RyTextEdit::wheelEvent(WheelEvent* event)
{
    if (event == nullptr)
        return;
    const bool inside = event->x() >= 0 && event->x() < width() && event->y() >= 0 && event->y() < height();
    // Shift, a zero delta and points outside the widget stay with the base class; only plain
    // vertical scrolling has to respect the varying line heights.
    if (!inside || event->shift() || event->delta() == 0) {
        RyPlainTextEdit::wheelEvent(event);
        return;
    }
    const RyContentPadding padding = contentPadding();
    const int visible = std::max(1, linesFittingFromEnd(height() - padding.top - padding.bottom - 2));
    // Scrolling stops once the last line is fully in view: with 10 lines of which the last 4 fit,
    // the first line can be at most 6.
    const int maxFirst = std::max(0, lineCount() - visible);
    int first = std::clamp(firstVisibleRow(), 0, maxFirst);
    int steps = event->delta() / 120;
    // The division drops fractions of a notch, so a delta of 30 would give 0 and not move; it
    // still moves one line.
    if (steps == 0)
        steps = event->delta() > 0 ? 1 : -1;
    // A positive delta scrolls towards the start, hence the subtraction. The event is accepted
    // even when the position is already at its limit.
    first = static_cast<int>(std::clamp<std::int64_t>(std::int64_t(first) - steps, 0, maxFirst));
    setFirstVisibleRow(first);
    event->accept();
    update();
}

// Only the x and width of `rect` are used; the vertical place comes from y and h. Parts follow
// each other at their measured widths, each with its background first, then the text, then the
// strike-out line on top.
void RyTextEdit::drawRuns_(RyPainter& painter, const RyRect& rect, int y, int h, std::size_t lineStart,
                           std::size_t length, const RyPaintColor& textColour) const
{
    std::int64_t x = rect.x;
    const std::int64_t right = std::int64_t(rect.x) + rect.width;
    const bool enabled = isEnabled();
    forEachRunPart(runs(), lineStart, lineStart + length, [&](std::string_view part, const RyRichRun& run) {
        // A disabled widget drops the runs' own colours, backgrounds and strike-outs and shows
        // everything in the colour passed in.
        const RyPaintColor colour = enabled && run.format.hasColor ? run.format.color : textColour;
        RyFont f = fontForFormat(run.format);
        const int w = textMeasurer().width(f, part, part.size());
        const int ix = static_cast<int>(x);
        if (enabled && run.format.hasBackground)
            painter.fillRect(RyRect(ix, y, w, h), run.format.background, run.format.background, 0);
        // The text box reaches to the right edge instead of ending at the measured width w.
        painter.drawText(RyRect(ix, y, static_cast<int>(std::max<std::int64_t>(0, right - x)), h),
                         RyString(std::string(part)), kRichTextFlags, colour, f);
        if (enabled && run.format.strikeOut) {
            const int p = f.pointSize() < 1 ? kRichFallbackPoints : f.pointSize();
            // The strike-out sits 48 percent down a box of the font's size centred in the line: h
            // = 22 and p = 12 give y + 5 + 5.
            const int m = y + (h - p) / 2 + p * 48 / 100;
            painter.drawLine(ix, m, ix + w, m, colour, 1);
        }
        x += w;
        // Once a part has passed the right edge nothing further can be seen, so the walk ends
        // there.
        return x <= right;
    });
}

// Columns share the width equally and the longest row sets their number, so a shorter row leaves
// its right end empty. Rows share one height, taken from the widget's font size.
void RyTextEdit::drawTable_(RyPainter& painter, const RyRichTable& table, int y, int contentX, int contentWidth,
                            const RyPaintColor& textColour) const
{
    const int left = contentX + 4;
    const int top = y + 4;
    const int available = contentWidth - 8;
    std::size_t columns = 0;
    for (const auto& row : table.rows)
        columns = std::max(columns, row.size());
    const int s = fontPoints_();
    const int border = table.border;
    // One border is taken off for each column plus one. A content width of 308 leaves 300, so
    // three columns with border 1 get (300 - 4) / 3 = 98 pixels and the remainder stays unused.
    // With no columns the division is skipped.
    const int cellWidth =
        columns == 0 ? available : (available - border * (static_cast<int>(columns) + 1)) / static_cast<int>(columns);
    const int rowHeight = 2 * table.cellPadding + 4 + s;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
            const RyRichTableCell& cell = table.rows[r][c];
            const RyRect box(left + border + static_cast<int>(c) * (cellWidth + border),
                             top + static_cast<int>(r) * (rowHeight + border), cellWidth, rowHeight);
            // A cell's own background wins over the table's; with neither, nothing is filled. The
            // outline comes after the fill so that the fill cannot cover it.
            if (cell.hasBackground)
                painter.fillRect(box, cell.background, cell.background, 0);
            else if (table.hasBackground)
                painter.fillRect(box, table.background, table.background, 0);
            painter.drawRect(box, table.borderColor, border);
            RyFont f = font();
            if (cell.format.bold)
                f.setWeight(700);
            if (cell.format.italic)
                f.setItalic(true);
            if (cell.format.fontSize > 0) {
                f.setPixelSize(0);
                f.setPointSize(richClampedPoints(cell.format.fontSize));
            }
            // Padding narrows the text on the left and right only, because rowHeight already holds
            // it above and below.
            const RyRect textBox(box.x + table.cellPadding, box.y, std::max(0, box.width - 2 * table.cellPadding),
                                 box.height);
            painter.drawText(textBox, cell.text, kRichTextFlags, cell.format.hasColor ? cell.format.color : textColour,
                             f);
        }
    }
}

void RyTextEdit::paintEvent(PaintEvent* event)
{
    // Has to come before any height is taken: line heights and drawRuns_ both read the runs.
    syncRuns();
    if (event == nullptr || !isVisible())
        return;
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr)
        return;
    RyPainter& painter = *context.painter;

    const FrameLook look = frameLook_();
    paintFrame_(painter, look);

    const RyRect content = textContentRect_(look);
    const int fitting = std::max(1, linesFittingFromEnd(content.height));
    clampFirstVisibleRow(fitting);
    // Pulls the view back after the text has shrunk: with 20 lines of which the last 5 fit, the
    // first visible line is at most 15.
    setFirstVisibleRow(std::clamp(firstVisibleRow(), 0, std::max(0, lineCount() - fitting)));

    RyPaintColor textColour = look.hasTextColour ? look.textColour : kRichText;
    if (!isEnabled())
        textColour = kRichDisabled;
    RyFont widgetFont = font();
    // Lines are drawn whole even when they only partly fit, so the clip cuts the last one and long
    // text. Nothing returns between here and popClip, which keeps the pair balanced.
    painter.pushClip(content);

    const std::size_t selMin = selectionStart();
    const std::size_t selMax = selectionEnd();
    const int first = std::max(firstVisibleRow(), 0);
    const std::int64_t bottom = std::int64_t(content.y) + content.height;
    std::int64_t y = content.y;
    // A line is painted as long as its top is above the bottom edge; those below cost nothing.
    for (int j = first; j < lineCount() && y < bottom; ++j) {
        const int h = richLineHeight(j);
        const int iy = static_cast<int>(y);
        const std::size_t s = lineStart(j);
        const std::size_t n = lineLength(j);
        const RyRichLineInfo info = lineInfo(j);
        if (info.horizontalRule) {
            painter.drawLine(content.x + 4, iy + h / 2, content.x + content.width - 4, iy + h / 2, kRichRule, 1);
        } else if (const RyRichTable* table = tableForLine(j); table != nullptr && !table->rows.empty()) {
            // A table with no rows does not come here but is painted as a text line.
            drawTable_(painter, *table, iy, content.x, content.width, textColour);
        } else {
            // Capped at the content width so that the box left for the text never gets a negative
            // width.
            const int indent = info.indent > 0 ? static_cast<int>(std::min<std::int64_t>(
                                                     std::int64_t(info.indent) * kIndentStep, content.width))
                                               : 0;
            // The marker takes the last indent step before the text: at indent 2 it starts at 24
            // and the text at 48.
            const RyRect marker(content.x + (info.indent - 1) * kIndentStep, iy, kIndentStep, h);
            if (info.listKind == 1)
                painter.drawText(marker, RyString("\xE2\x80\xA2"), kRichTextFlags, textColour, widgetFont);
            else if (info.listKind == 2 && info.listNumber > 0)
                painter.drawText(marker, RyString(std::to_string(info.listNumber) + "."), kRichTextFlags, textColour,
                                 widgetFont);
            const int boxX = content.x + indent;
            const int boxWidth = std::max(0, content.width - indent);
            // Painted before the runs so that the glyphs stay readable on top of it.
            if (selMin != selMax) {
                // Cuts the selection to this line: bytes 5 to 30 on a line starting at 10 with 12
                // bytes give 10 to 22. An empty line gets no rectangle, as lo < hi fails.
                const std::size_t lo = std::max(selMin, s);
                const std::size_t hi = std::min(s + n, selMax);
                if (lo < hi) {
                    const int x0 = boxX + textWidth(s, lo - s);
                    const int x1 = boxX + textWidth(s, hi - s);
                    painter.fillRect(RyRect(x0, iy, x1 - x0, h), kRichSelection, kRichSelection, 0);
                }
            }
            int shift = 0;
            // Alignment 1 centres and 2 sets right: a box of 200 and text of 120 shift by 40 or
            // 80. Text wider than the box keeps shift 0, so its start stays visible.
            if ((info.alignment == 1 || info.alignment == 2) && n > 0) {
                const int free = boxWidth - textWidth(s, n);
                shift = info.alignment == 1 ? std::max(0, free / 2) : std::max(0, free);
            }
            drawRuns_(painter, RyRect(boxX + shift, content.y, std::max(0, boxWidth - shift), content.height), iy, h,
                      s, n, textColour);
        }
        y += h;
    }

    if (isEmpty() && !placeholderText().empty() && !hasFocus()) {
        painter.drawText(RyRect(content.x, content.y, content.width, lineHeight()), RyString(placeholderText()),
                         kRichTextFlags, kRichPlaceholder, widgetFont);
    }
    if (hasFocus() && isCaretVisible()) {
        const RyCursorLocation at = cursorLineColumn();
        // A caret above the first visible line is skipped here, and one below the content by the
        // check against `bottom`.
        if (at.row >= first && at.row < lineCount()) {
            const std::int64_t cy = std::int64_t(content.y) + linesHeight(at.row, first);
            if (cy < bottom) {
                const std::size_t rowLen = lineLength(at.row);
                const std::int64_t indent = std::int64_t(std::max(0, lineInfo(at.row).indent)) * kIndentStep;
                const int x = static_cast<int>(std::clamp<std::int64_t>(
                    content.x + indent + textWidth(lineStart(at.row), std::min<std::size_t>(at.column, rowLen)),
                    INT_MIN, INT_MAX));
                const int icy = static_cast<int>(cy);
                painter.drawLine(x, icy + 4, x, icy + richLineHeight(at.row) - 4,
                                 isEnabled() ? kRichText : kRichDisabled, 1);
            }
        }
    }
    painter.popClip();
    painter.flush();
}
