// RyPlainTextEdit: display rows, word wrap, padding, row height and size
// hints.
#include "core/gui/events/WheelEvent.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleText.h"
#include "core/gui/text/RyPlainTextEdit.h"
#include "core/gui/text/RyTextMeasurer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

// ---- style answers ---------------------------------------------------------------------

const RyStyleSheet* RyPlainTextEdit::effectiveStyleSheet_() const
{
    // The merged chain: the class default and own sheets of the edit and
    // its widget ancestors.
    return &effectiveStyleSheet();
}

const RyResolvedStyle& RyPlainTextEdit::styleRecord_() const
{
    // The record is the widget base's cache; reading it changes nothing
    // else.
    return const_cast<RyPlainTextEdit*>(this)->resolvedStyle(currentStateMask());
}

RyFont RyPlainTextEdit::styleFont_() const
{
    return styleRecord_().font;
}

// A style of none wins over any width given with it. With no width set the border counts as 1, so
// an edit without border rules still loses 2 from its inner width in wrapWidth.
int RyPlainTextEdit::borderWidth() const
{
    const RyResolvedStyle& style = styleRecord_();
    if (style.borderStyleNone)
        return 0;
    return style.hasBorderWidth ? style.borderWidth : 1;
}

// Resolves the four sides in two layers: for each key the value from the earliest class in the
// hierarchy is kept, then the shorthand is applied and the single-side keys are laid over it. A
// null sheet or no matching rule gives the default padding.
RyContentPadding RyPlainTextEdit::resolvePadding(const RyStyleSheet* sheet, const RyList<RyString>& classHierarchy)
{
    RyContentPadding padding;
    if (!sheet)
        return padding;
    RyList<RyString> names = classHierarchy;
    // RyWidget goes in last, as the weakest source, unless the hierarchy already names it; then it
    // keeps its place.
    if (std::find(names.begin(), names.end(), RyString("RyWidget")) == names.end())
        names.append(RyString("RyWidget"));

    static const char* const kKeys[5] = {"padding", "padding-top", "padding-right", "padding-bottom", "padding-left"};
    std::string found[5];
    bool any = false;
    // Walking from the last name to the first lets earlier names overwrite later ones. Each key is
    // settled separately, so a "padding-left" found only under RyWidget still beats the left side
    // of a "padding" found under the first class.
    for (std::size_t i = names.size(); i-- > 0;) {
        if (names[i].toStdString().empty())
            continue;
        for (int k = 0; k < 5; ++k) {
            const RyString value = sheet->valueFor(names[i], kKeys[k]);
            if (!value.toStdString().empty()) {
                found[k] = value.toStdString();
                any = true;
            }
        }
    }
    if (!any)
        return padding;

    // The shorthand is cut at runs of blanks. A value made only of blanks yields no parts and
    // leaves the sides as they are.
    if (!found[0].empty()) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        const std::string& shorthand = found[0];
        while (at < shorthand.size()) {
            while (at < shorthand.size() && std::isspace(static_cast<unsigned char>(shorthand[at])))
                ++at;
            std::size_t end = at;
            while (end < shorthand.size() && !std::isspace(static_cast<unsigned char>(shorthand[end])))
                ++end;
            if (end > at)
                parts.push_back(shorthand.substr(at, end - at));
            at = end;
        }
        auto read = [&](std::size_t index, std::int32_t& side) { side = parseStyleLength(parts[index], side); };
        // One to four values spread in the usual CSS order: "4 8" puts 4 at top and bottom and 8
        // at the sides, while "1 2 3" gives top 1, right and left 2, bottom 3. Values after the
        // fourth are ignored.
        if (parts.size() == 1) {
            read(0, padding.top);
            read(0, padding.right);
            read(0, padding.bottom);
            read(0, padding.left);
        } else if (parts.size() == 2) {
            read(0, padding.top);
            read(0, padding.bottom);
            read(1, padding.right);
            read(1, padding.left);
        } else if (parts.size() == 3) {
            read(0, padding.top);
            read(1, padding.right);
            read(1, padding.left);
            read(2, padding.bottom);
        } else if (parts.size() >= 4) {
            read(0, padding.top);
            read(1, padding.right);
            read(2, padding.bottom);
            read(3, padding.left);
        }
    }
    // The indexes match kKeys; slot 0 is the shorthand and has no side of its own, so the loop
    // must start at 1.
    std::int32_t* sides[5] = {nullptr, &padding.top, &padding.right, &padding.bottom, &padding.left};
    for (int k = 1; k < 5; ++k) {
        if (!found[k].empty())
            *sides[k] = parseStyleLength(found[k], *sides[k]);
    }
    // Negative lengths become 0, so padding can only shrink the text area, never widen it.
    padding.top = std::max(0, padding.top);
    padding.right = std::max(0, padding.right);
    padding.bottom = std::max(0, padding.bottom);
    padding.left = std::max(0, padding.left);
    return padding;
}

RyContentPadding RyPlainTextEdit::contentPadding() const
{
    return resolvePadding(effectiveStyleSheet_(), classHierarchy());
}

// ---- rows ------------------------------------------------------------------------------

int RyPlainTextEdit::lineHeight() const
{
    // Keeps the row height within 18 to 34: a 6 point font gives 16 and is raised to 18, 12 points
    // give 22, and 30 points give 40 and are cut to 34.
    return std::min(34, std::max(18, font().pointSize() + 10));
}

// Width left for text inside border and padding, never below 1. With width 200, border 1 and
// padding 4 on each side it is 200 - 2 - 8 = 190. The sum is done in 64 bits so that huge style
// values cannot overflow it.
int RyPlainTextEdit::wrapWidth() const
{
    if (width() < 1)
        return 1;
    const RyContentPadding padding = contentPadding();
    const std::int64_t w = std::int64_t(width()) - 2 * std::int64_t(borderWidth()) - padding.right - padding.left;
    return static_cast<int>(std::max<std::int64_t>(1, w));
}

void RyPlainTextEdit::setWordWrap(bool on)
{
    if (wordWrap_ == on)
        return;
    wordWrap_ = on;
    // The rows must be rebuilt first, because ensureCursorVisible works from the row count and the
    // cursor's row.
    rewrap();
    ensureCursorVisible();
    update();
}

// Rebuilds wrapRows_ from the whole buffer. The list stays empty when wrapping is off or there is
// no usable width. Rows must be stored in ascending order of start, since rowAtPosition searches
// them by halving.
void RyPlainTextEdit::rewrap()
{
    wrapRows_.clear();
    if (!wordWrap_ || width() <= 0)
        return;
    const int maxWidth = wrapWidth();
    if (maxWidth <= 1)
        return;
    const RyFont editFont = styleFont_();
    std::string line;
    // One pass over the pieces and one layout per line: measuring every
    // growing prefix would cost a layout per character.
    buffer_.forEachLine([&](std::size_t start, std::size_t n) {
        // An empty line still takes one row, otherwise the cursor could not stand on it.
        if (n == 0) {
            wrapRows_.push_back({start, 0});
            return;
        }
        line = buffer_.slice(start, n);
        const std::vector<int> positions = measurer_->boundaryPositions(editFont, line);
        std::size_t seg = 0;
        // The counts are relative to the line, so seg turns them into buffer positions: a line
        // starting at 10 with counts 5 and 3 gives the rows {10, 5} and {15, 3}.
        for (const std::size_t count : RyTextMeasurer::wrapRowLengths(line, positions, maxWidth)) {
            wrapRows_.push_back({start + seg, count});
            seg += count;
        }
    });
    if (wrapRows_.empty())
        wrapRows_.push_back({0, 0});
}

int RyPlainTextEdit::rowCount() const
{
    if (rowsWrapped_())
        return static_cast<int>(std::min<std::size_t>(wrapRows_.size(), INT_MAX));
    return buffer_.lineCount();
}

int RyPlainTextEdit::rowAtPosition(std::size_t position) const
{
    if (!rowsWrapped_())
        return buffer_.lineAtPosition(position);
    const std::size_t p = std::min(buffer_.length(), position);
    // Finds the first row starting after p and steps back one. With rows starting at 0, 5 and 9,
    // position 7 is in row 1, and position 5, where a row begins, also belongs to row 1 and not to
    // the end of row 0.
    auto it = std::upper_bound(wrapRows_.begin(), wrapRows_.end(), p,
                               [](std::size_t value, const RyWrapRow& row) { return value < row.start; });
    if (it == wrapRows_.begin())
        return 0;
    return static_cast<int>(std::min<std::ptrdiff_t>(it - wrapRows_.begin() - 1, INT_MAX));
}

std::string RyPlainTextEdit::rowText(int row) const
{
    if (!rowsWrapped_())
        return buffer_.lineText(row);
    // A row outside the list is answered with an empty text; rowLength and rowStart answer 0 in
    // the same case, so callers need no range check of their own.
    if (row < 0 || std::size_t(row) >= wrapRows_.size())
        return {};
    return buffer_.slice(wrapRows_[row].start, wrapRows_[row].length);
}

std::size_t RyPlainTextEdit::rowLength(int row) const
{
    if (!rowsWrapped_())
        return buffer_.lineLength(row);
    if (row < 0 || std::size_t(row) >= wrapRows_.size())
        return 0;
    return wrapRows_[row].length;
}

std::size_t RyPlainTextEdit::rowStart(int row) const
{
    if (!rowsWrapped_())
        return lineStart(row);
    if (row < 0 || std::size_t(row) >= wrapRows_.size())
        return 0;
    return wrapRows_[row].start;
}

// Works on a copy of the cursor position that is held inside the buffer and moved back to the
// start of a character; cursorPosition_ itself is not changed.
RyCursorLocation RyPlainTextEdit::cursorLineColumn() const
{
    const std::size_t p = charStartAtOrBefore(std::min(buffer_.length(), cursorPosition_));
    const int r = rowAtPosition(p);
    const std::size_t s = rowStart(r);
    RyCursorLocation at;
    at.row = std::clamp(r, 0, std::max(0, rowCount() - 1));
    // Taking the smaller of p and s keeps the unsigned subtraction from wrapping round if the row
    // were to start after p.
    at.column = static_cast<int>(std::min<std::size_t>(p - std::min(p, s), INT_MAX));
    at.rowStart = s;
    return at;
}

void RyPlainTextEdit::clampFirstVisibleRow(int visibleRows)
{
    if (firstVisibleRow_ < 0)
        firstVisibleRow_ = 0;
    else
        firstVisibleRow_ = std::min(firstVisibleRow_, std::max(0, rowCount() - std::max(1, visibleRows)));
}

// Scrolls by the least amount that shows the cursor's row. With 20 rows, 5 visible and the first
// at 3, a cursor in row 9 moves the first row to 9 - 5 + 1 = 5, which puts the cursor on the
// bottom row.
void RyPlainTextEdit::ensureCursorVisible()
{
    const int h = lineHeight();
    if (h <= 0)
        return;
    const RyContentPadding padding = contentPadding();
    // Only whole rows count, but at least one. The 2 covers one pixel above and one below the
    // text, in line with the 1 that moveCursorToPoint takes off y.
    const int v = std::max(1, std::max(0, height() - padding.top - padding.bottom - 2) / h);
    const int top = std::max(0, rowCount() - v);
    firstVisibleRow_ = std::clamp(firstVisibleRow_, 0, top);
    const int r = cursorLineColumn().row;
    if (r < firstVisibleRow_)
        firstVisibleRow_ = r;
    else if (r >= firstVisibleRow_ + v)
        firstVisibleRow_ = r - v + 1;
    firstVisibleRow_ = std::clamp(firstVisibleRow_, 0, top);
}

int RyPlainTextEdit::rowsForHeight(int height) const
{
    const int h = lineHeight();
    return h <= 0 ? 1 : std::max(1, height / h);
}

// ---- pointer and wheel ----------------------------------------------------------------

void RyPlainTextEdit::moveCursorToPoint(int x, int y)
{
    const RyContentPadding padding = contentPadding();
    const int h = lineHeight();
    // With top padding 4, row height 22 and y 50 this gives 45 / 22 = 2, counted from the first
    // visible row. A point above the text is raised to 0 and so lands on the first visible row.
    int row = h < 1 ? 0 : (y - padding.top - 1) / h;
    row = std::max(0, row);
    row = static_cast<int>(std::clamp<std::int64_t>(std::int64_t(row) + firstVisibleRow_, 0,
                                                    std::max(0, rowCount() - 1)));
    const std::string text = rowText(row);
    std::size_t column = measurer_->hitTest(styleFont_(), text, x - padding.left - 1);
    // The hit column is moved back to a character boundary so that the cursor cannot end up inside
    // a multi-byte character.
    column = std::min(charBoundaryAtOrBefore(text, column), text.size());
    cursorPosition_ = std::min(buffer_.length(), rowStart(row) + column);
}

void RyPlainTextEdit::wheelEvent(WheelEvent* event)
{
    if (event == nullptr)
        return;
    const int h = lineHeight();
    const bool inside = event->x() >= 0 && event->x() < width() && event->y() >= 0 && event->y() < height();
    // A horizontal turn arrives with Shift set; this edit has no sideways
    // scrolling.
    if (event->delta() == 0 || event->shift() || !inside || h <= 0) {
        RyFrame::wheelEvent(event);
        return;
    }
    const RyContentPadding padding = contentPadding();
    const int visible = std::max(1, std::max(0, height() - padding.top - padding.bottom - 2) / h);
    // The first row may be out of date if the text shrank. Left at 30 when the limit is 14, one
    // step up would give 29, be cut to 14 and show no movement; clamped beforehand, it goes to 13.
    clampFirstVisibleRow(visible);
    // A delta of 240 scrolls up two rows and -120 scrolls down one. Smaller turns divide to 0 and
    // are rounded up to a full step in their own direction.
    int steps = event->delta() / 120;
    if (steps == 0)
        steps = event->delta() > 0 ? 1 : -1;
    const std::int64_t row = std::int64_t(firstVisibleRow_) - steps;
    firstVisibleRow_ = static_cast<int>(std::clamp<std::int64_t>(row, 0, std::max(0, rowCount() - visible)));
    event->accept();
    update();
}

// ---- sizes -----------------------------------------------------------------------------

RySize RyPlainTextEdit::sizeHintFor_(int minWidth, int minHeight, int emCount, int rowFactor) const
{
    const RyContentPadding padding = contentPadding();
    const std::int64_t b = std::max(0, borderWidth());
    const std::int64_t extraW = 2 * b + padding.right + padding.left;
    const std::int64_t extraH = 2 * b + padding.bottom + padding.top;
    const RyFont editFont = styleFont_();
    // Takes the larger of the clamped row height and the font's measured height, so a font taller
    // than 34 still gets enough room in the hint.
    const std::int64_t h = std::max(lineHeight(), measurer_->lineHeight(editFont));
    const std::string ems(static_cast<std::size_t>(emCount), 'M');
    const std::int64_t emWidth = measurer_->width(editFont, ems, ems.size());

    std::int64_t w = std::max<std::int64_t>(minWidth, extraW + emWidth);
    // For sizeHint with border 1, padding 4 above and below and h 22, this is 10 + 8 * 22 = 186,
    // so the floor of 192 is used; with h 24 it is 202.
    std::int64_t hh = std::max<std::int64_t>(minHeight, extraH + rowFactor * h);
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    w = std::max<std::int64_t>(w, std::max(minimumSize().width, smin.width));
    hh = std::max<std::int64_t>(hh, std::max(minimumSize().height, smin.height));
    // The maximum is applied after the minimum and therefore wins when the two contradict each
    // other.
    w = std::min<std::int64_t>(w, std::min(maximumSize().width, smax.width));
    hh = std::min<std::int64_t>(hh, std::min(maximumSize().height, smax.height));
    return {static_cast<std::int32_t>(w), static_cast<std::int32_t>(hh)};
}

RySize RyPlainTextEdit::sizeHint() const
{
    return sizeHintFor_(256, 192, 24, 8);
}

RySize RyPlainTextEdit::minimumSizeHint() const
{
    return sizeHintFor_(160, 96, 12, 4);
}

void RyPlainTextEdit::resizeEvent(ResizeEvent* event)
{
    RyFrame::resizeEvent(event);
    // Only wrapped rows depend on the width; unwrapped rows follow the buffer's lines and need no
    // rebuilding here.
    if (wordWrap_) {
        rewrap();
        ensureCursorVisible();
        update();
    }
}
