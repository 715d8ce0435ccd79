// The code editor's fold regions, the visible-row tables between document
// lines and rows, the fold markers and their tool tips.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/text/RyUtf8Boundaries.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/platform/clock/Clock.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <set>
#include <string>

// Finds brace pairs that span several lines, keeps their folded flags and maps document lines to
// visible rows and back. scanFoldRegions() builds the sorted region list, refreshFoldRegions()
// installs it and carries the folded flags over, and rebuildVisibleRows() derives the row tables
// from it. The row lookups, the marker hit test and the cursor and scroll corrections read that
// shared state, so a changed folded flag needs a rebuild before rows are looked up again. Lookups
// by start line depend on the sort order of the list.
std::vector<RyFoldRegion> RyCodeEditor::scanFoldRegions(std::string_view text)
{
    enum class Scan { Normal, LineComment, BlockComment, DoubleQuoted, SingleQuoted };
    std::vector<RyFoldRegion> regions;
    // Lines of the braces still open, innermost last, so that a closing brace pairs with the
    // nearest opener.
    std::vector<int> open;
    Scan state = Scan::Normal;
    bool escaped = false;
    int line = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        // Counted ahead of the state switch, so line breaks inside comments and quotes advance the
        // number as well.
        if (c == '\n')
            ++line;
        switch (state) {
        case Scan::Normal:
            if (c == '"' || c == '\'') {
                state = c == '"' ? Scan::DoubleQuoted : Scan::SingleQuoted;
                escaped = false;
            } else if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
                state = text[i + 1] == '/' ? Scan::LineComment : Scan::BlockComment;
                ++i;
            } else if (c == '{') {
                open.push_back(line);
            } else if (c == '}' && !open.empty()) {
                const int start = open.back();
                open.pop_back();
                if (start < line)
                    regions.push_back(RyFoldRegion{start, line, false});
            }
            break;
        case Scan::LineComment:
            if (c == '\n')
                state = Scan::Normal;
            break;
        case Scan::BlockComment:
            if (c == '*' && i + 1 < n && text[i + 1] == '/') {
                state = Scan::Normal;
                ++i;
            }
            break;
        case Scan::DoubleQuoted:
        case Scan::SingleQuoted: {
            const char quote = state == Scan::DoubleQuoted ? '"' : '\'';
            // The character after a backslash is used up here, so an escaped quote does not end
            // the literal and the second of two backslashes escapes nothing.
            if (escaped)
                escaped = false;
            else if (c == quote)
                state = Scan::Normal;
            else if (c == '\\')
                escaped = true;
            break;
        }
        }
    }
    // foldRegionStartingAt() runs a binary search on this order. With equal start lines the longer
    // region comes first, so the search lands on the outer one.
    std::sort(regions.begin(), regions.end(), [](const RyFoldRegion& a, const RyFoldRegion& b) {
        return a.startLine != b.startLine ? a.startLine < b.startLine : a.endLine > b.endLine;
    });
    return regions;
}

std::vector<RyFoldRegion> RyCodeEditor::computeFoldRegions() const
{
    // With folding unavailable the list becomes empty, which puts rebuildVisibleRows() into its
    // one-row-per-line mode.
    if (!canFold())
        return {};
    return scanFoldRegions(text());
}

void RyCodeEditor::refreshFoldRegions()
{
    // Folds survive a rescan by start line number: a new region is folded when a folded one began
    // on that same line before.
    std::set<int> foldedStarts;
    for (const RyFoldRegion& region : foldRegions_) {
        if (region.folded)
            foldedStarts.insert(region.startLine);
    }
    foldRegions_ = computeFoldRegions();
    for (RyFoldRegion& region : foldRegions_)
        region.folded = foldedStarts.count(region.startLine) != 0;
    // The tables come first, because the cursor and scroll corrections below work on rows and
    // would otherwise use those of the old regions.
    rebuildVisibleRows();
    moveCursorOutOfFold(1, false);
    clampFirstVisibleRow(rowsPerPage());
    ensureCursorVisible();
    // The hovered line may no longer start a region after the scan, and the hover must not outlive
    // its marker.
    if (foldRegionStartingAt(hoveredFoldLine_) < 0)
        hoveredFoldLine_ = -1;
}

void RyCodeEditor::scheduleFoldRefresh()
{
    // The pending flag and the deadline are recorded even when there is no timer to start.
    foldRefreshPending_ = true;
    // Each structural edit pushes the refresh 250 ms further out. A running
    // timer is left alone and, when it fires before the newest deadline,
    // started again for the rest: re-arming it per edit would cost two
    // wake-ups of the loop for every appended log line.
    foldRefreshDueNs_ = ry::plat::steadyNanoseconds() + kFoldRefreshDelayMs * 1000000LL;
    if (RyTimer* timer = foldRefreshTimer_.data()) {
        if (!timer->isActive())
            timer->start(kFoldRefreshDelayMs);
    }
}

void RyCodeEditor::rebuildVisibleRows()
{
    rowToLine_.clear();
    lineToRow_.clear();
    const int n = lineCountAtLeastOne();
    const bool anyFolded =
        std::any_of(foldRegions_.begin(), foldRegions_.end(), [](const RyFoldRegion& r) { return r.folded; });
    // Without a fold, row and line numbers are equal, so the tables stay empty and the lookups
    // return their argument.
    if (!anyFolded) {
        identityRows_ = true;
        return;
    }
    identityRows_ = false;
    std::vector<char> hidden(static_cast<std::size_t>(n), 0);
    for (const RyFoldRegion& region : foldRegions_) {
        if (!region.folded)
            continue;
        // The header line stays visible while the closing line is hidden with the body. The bounds
        // keep the index inside the table if a region reaches past the text.
        for (int line = std::max(region.startLine + 1, 0); line <= std::min(region.endLine, n - 1); ++line)
            hidden[static_cast<std::size_t>(line)] = 1;
    }
    lineToRow_.reserve(static_cast<std::size_t>(n));
    for (int line = 0; line < n; ++line) {
        // With six lines and region 1 to 3 folded, lineToRow_ becomes 0, 1, -1, -1, 2, 3 and
        // rowToLine_ becomes 0, 1, 4, 5.
        if (hidden[static_cast<std::size_t>(line)] != 0) {
            lineToRow_.push_back(-1);
        } else {
            lineToRow_.push_back(static_cast<int>(rowToLine_.size()));
            rowToLine_.push_back(line);
        }
    }
}

int RyCodeEditor::visibleRowCount() const
{
    if (!identityRows_ && !rowToLine_.empty())
        return static_cast<int>(rowToLine_.size());
    return lineCountAtLeastOne();
}

int RyCodeEditor::rowOfLine(int line) const
{
    const int lines = lineCountAtLeastOne();
    if (line < 0 || line >= lines)
        return -1;
    if (identityRows_)
        return line;
    // A table whose size differs from the line count belongs to another state of the text. It is
    // not indexed, and the line number itself serves as the row.
    if (!lineToRow_.empty() && static_cast<int>(lineToRow_.size()) == lines)
        return lineToRow_[static_cast<std::size_t>(line)];
    return line;
}

int RyCodeEditor::visibleRowOfLine(int line) const
{
    // Unlike rowOfLine(), this gives a usable row for a hidden line, namely that of the fold's
    // header. A negative line maps to row 0 and one past the end to the last row at most.
    const int row = rowOfLine(line);
    if (row >= 0)
        return row;
    const int region = foldRegionContaining(line);
    if (region >= 0)
        return std::max(rowOfLine(foldRegions_[static_cast<std::size_t>(region)].startLine), 0);
    if (line < 0)
        return 0;
    return std::min(line, std::max(visibleRowCount() - 1, 0));
}

int RyCodeEditor::documentLineOfRow(int row) const
{
    // Rows outside the table are held to its ends, so a row below the text gives the last visible
    // line. The negative test must precede the unsigned cast.
    if (!identityRows_ && !rowToLine_.empty()) {
        if (row < 0)
            return rowToLine_.front();
        return rowToLine_[std::min(static_cast<std::size_t>(row), rowToLine_.size() - 1)];
    }
    return std::clamp(row, 0, std::max(lineCountAtLeastOne() - 1, 0));
}

int RyCodeEditor::foldRegionContaining(int line) const
{
    for (std::size_t i = 0; i < foldRegions_.size(); ++i) {
        const RyFoldRegion& region = foldRegions_[i];
        if (region.folded && region.startLine < line && line <= region.endLine)
            return static_cast<int>(i);
    }
    return -1;
}

int RyCodeEditor::foldRegionStartingAt(int line) const
{
    // Minus one is accepted as input, so results of foldMarkerAt() and an unset hoveredFoldLine_
    // can be passed straight in.
    if (foldRegions_.empty() || line < 0)
        return -1;
    const auto it = std::lower_bound(foldRegions_.begin(), foldRegions_.end(), line,
                                     [](const RyFoldRegion& r, int l) { return r.startLine < l; });
    if (it == foldRegions_.end() || it->startLine != line)
        return -1;
    return static_cast<int>(it - foldRegions_.begin());
}

int RyCodeEditor::foldHeaderLineOf(int line) const
{
    // A line in no folded region is its own header, after being held to the document's range.
    const int region = foldRegionContaining(line);
    if (region >= 0)
        return foldRegions_[static_cast<std::size_t>(region)].startLine;
    return std::clamp(line, 0, lineCountAtLeastOne() - 1);
}

bool RyCodeEditor::toggleFold(int line)
{
    const int index = foldRegionStartingAt(line);
    if (index < 0)
        return false;
    // The top line is noted as a document line because row numbers shift with the rebuild. If that
    // line is now hidden, visibleRowOfLine() puts the fold's header at the top instead.
    const int topLine = documentLineOfRow(firstVisibleRow());
    foldRegions_[static_cast<std::size_t>(index)].folded = !foldRegions_[static_cast<std::size_t>(index)].folded;
    rebuildVisibleRows();
    moveCursorOutOfFold(1, false);
    setFirstVisibleRow(visibleRowOfLine(topLine));
    clampFirstVisibleRow(rowsPerPage());
    updateScrollBars();
    // The editor may be gone once updateRequest() returns, so the guard is asked before update()
    // touches it.
    RyAliveGuard alive(this);
    updateRequest(rect(), 0);
    if (alive.alive())
        update();
    return true;
}

void RyCodeEditor::moveCursorOutOfFold(int direction, bool keepAnchor)
{
    if (!canFold())
        return;
    const int line = lineAtPosition(cursorPosition());
    const int index = foldRegionContaining(line);
    if (index < 0)
        return;
    const RyFoldRegion& region = foldRegions_[static_cast<std::size_t>(index)];
    int target = region.startLine;
    if (direction == 2 && region.endLine + 1 < lineCount())
        target = region.endLine + 1;
    const std::size_t start = lineStart(line);
    // The column is kept but cut to the target line's length: column 7 on a line of 4 becomes 4.
    // With keepAnchor the selection grows to the new place instead of collapsing.
    const std::size_t column = cursorPosition() > start ? cursorPosition() - start : 0;
    const std::size_t position = std::min(lineStart(target) + std::min(lineLength(target), column), length());
    setSelection(keepAnchor ? anchor() : position, position);
}

RyRect RyCodeEditor::foldMarkerRect(int row, int firstRow, int lineHeight, const RyRect& gutter) const
{
    if (!canFold() || !lineNumbersVisible_)
        return {};
    // For a line height of 20 the side is 10, and the square sits 18 left of the gutter's right
    // edge and 5 below the row's top. The lower bounds of 0 stop negative offsets on low rows.
    const int d = std::clamp(lineHeight - 10, 8, 12);
    return {gutter.x + gutter.width - 22 + std::max((18 - d) / 2, 0),
            (row - firstRow) * lineHeight + std::max((lineHeight - d) / 2, 0) + gutter.y, d, d};
}

int RyCodeEditor::foldMarkerAt(int x, int y) const
{
    if (!canFold() || !lineNumbersVisible_)
        return -1;
    const RyRect g = gutterRect();
    if (x < g.x || y < g.y || x > g.x + g.width || y > g.y + g.height)
        return -1;
    const int h = lineHeight();
    if (h <= 0)
        return -1;
    // A point below the text is first held to the last row. The test against that row's marker
    // square further down then rejects it.
    const int row = std::clamp(std::max((y - g.y) / h, 0) + firstVisibleRow(), 0, std::max(visibleRowCount() - 1, 0));
    const int line = documentLineOfRow(row);
    if (foldRegionStartingAt(line) < 0)
        return -1;
    const RyRect marker = foldMarkerRect(row, firstVisibleRow(), h, g);
    if (x < marker.x || y < marker.y || x > marker.x + marker.width || y > marker.y + marker.height)
        return -1;
    return line;
}

RyString RyCodeEditor::foldToolTip(const RyFoldRegion& region) const
{
    std::string tip = region.folded ? "Click to expand lines " : "Click to collapse lines ";
    tip += std::to_string(std::int64_t(region.startLine) + 1) + "-" + std::to_string(std::int64_t(region.endLine) + 1);
    // A region that does not fit the present text gets the heading alone, since its lines cannot
    // be read for a preview.
    if (region.startLine < 0 || region.startLine > region.endLine || region.endLine >= lineCount())
        return RyString(tip);
    // A region may hold most of a log: the preview stops at a size a tool
    // tip can show.
    std::string preview;
    bool cut = false;
    for (int line = region.startLine; line <= region.endLine; ++line) {
        if (line - region.startLine >= kFoldPreviewMaxLines) {
            cut = true;
            break;
        }
        std::string text = lineText(line);
        std::string expanded;
        expanded.reserve(text.size());
        for (const char c : text) {
            if (c == '\t')
                expanded += "    ";
            else
                expanded += c;
        }
        std::string next = line == region.startLine ? expanded : "\n" + expanded;
        // The preview stays within the limit after each append, so the subtraction cannot wrap.
        // The cut falls on a UTF-8 boundary at or below the remaining room, so no character is
        // split.
        if (preview.size() + next.size() > kFoldPreviewMaxBytes) {
            const std::size_t room = kFoldPreviewMaxBytes - preview.size();
            next.resize(ry::utf8::floorBoundary(std::string_view(next), room));
            preview += next;
            cut = true;
            break;
        }
        preview += next;
    }
    if (cut)
        preview += "\n...";
    if (preview.empty())
        return RyString(tip);
    return RyString(tip + "\n\n" + preview);
}

RyString RyCodeEditor::foldToolTipAt(int x, int y) const
{
    const int line = foldMarkerAt(x, y);
    // Off a marker the line is -1, the search returns -1 too, and the result is an empty tip.
    const int index = foldRegionStartingAt(line);
    if (index < 0)
        return {};
    return foldToolTip(foldRegions_[static_cast<std::size_t>(index)]);
}

int RyCodeEditor::hoveredUnfoldedRegion() const
{
    const int index = foldRegionStartingAt(hoveredFoldLine_);
    if (index < 0 || foldRegions_[static_cast<std::size_t>(index)].folded)
        return -1;
    return index;
}
