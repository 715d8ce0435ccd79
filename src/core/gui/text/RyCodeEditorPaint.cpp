// The code editor's painting: frame, gutter, current-line and selection
// bands, text runs with their formats, fold markers and guides, the caret.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyUtf8Boundaries.h"
#include "core/gui/text/RyWaveUnderline.h"
#include "core/gui/widgets/RyAliveGuard.h"

#include <algorithm>
#include <climits>
#include <string>

namespace {

// Painting runs back to front in paintEvent(): the frame, the gutter's background, then under the
// viewport's clip the bands, text and caret, then the gutter's guides, numbers and markers, and
// last the child widgets. Each row's text goes through drawLineText(), which asks lineFormats()
// for its ranges, cuts the line into runs of equal format and hands them to drawRunPiece_(). Bands
// and runs share one grid: byte column times characterWidth_, less horizontalOffset_. So the
// character width has to be refreshed and the first row clamped before a row is drawn.
constexpr int kCodeEditorTextFlags = 36;
// Used for the line numbers; row text, the fold dots and the placeholder share the value above.
constexpr int kCodeEditorNumberFlags = 38;

// Saturates instead of wrapping. Column 300,000,000 at 8 pixels is 2,400,000,000, which becomes
// INT_MAX rather than a negative x.
int codeEditorClampInt(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

// The block's own formats come first and the diagnostics after them, and drawLineText() merges in
// that order. Offsets in the result count from the line's start. For a line at position 100 with
// 20 bytes, a diagnostic at 95 of length 10 covers 95 to 105, is cut to 100 to 105 and becomes
// start 0, length 5.
std::vector<RyTextFormatRange> RyCodeEditor::lineFormats(int line) const
{
    std::vector<RyTextFormatRange> ranges;
    const RyTextDocument* doc = document_.data();
    // An empty result sends drawLineText() down its plain path, where the whole visible piece is
    // drawn in one colour.
    if (doc == nullptr || !mirrorable_() || line < 0 || line >= doc->blockCount())
        return ranges;
    ranges = doc->block(line).formats();
    if (diagnostics_.empty())
        return ranges;
    const std::int64_t blockStart = doc->blockStartPosition(line, 0);
    const std::int64_t blockEnd = blockStart + static_cast<std::int64_t>(lineLength(line));
    for (const RyCodeDiagnostic& diagnostic : diagnostics_) {
        const std::int64_t s = std::max<std::int64_t>(diagnostic.start, blockStart);
        // The start is widened before the addition so that the sum cannot overflow. A negative
        // length counts as zero, and the test below then drops the diagnostic.
        const std::int64_t e =
            std::min<std::int64_t>(std::int64_t(diagnostic.start) + std::max(diagnostic.length, 0), blockEnd);
        if (s >= e)
            continue;
        // A copy, so the defaults filled in below do not reach diagnostics_. The colour is looked
        // up at each call, and a changed theme shows without touching the stored diagnostics.
        RyCharFormat format = diagnostic.format;
        // drawLineText() draws no wave for styles 0 and 1, so the default has to be another value
        // for the diagnostic to show.
        if (!format.hasUnderlineStyle())
            format.setUnderlineStyle(2);
        if (!format.hasUnderlineColor()) {
            format.setUnderlineColor(diagnostic.severity == 0 || diagnostic.severity == 1 ? theme_.infoColor
                                     : diagnostic.severity == 2                           ? theme_.warningColor
                                                                                          : theme_.errorColor);
        }
        ranges.push_back(RyTextFormatRange{static_cast<std::int32_t>(s - blockStart),
                                           static_cast<std::int32_t>(e - s), format});
    }
    return ranges;
}

// `from` and `to` are byte offsets with from <= to <= text.size(), and `x` already includes the
// horizontal scroll.
void RyCodeEditor::drawRunPiece_(RyPainter* painter, const std::string& text, std::size_t from, std::size_t to,
                                 int x, const RyRect& lineRect, const RyPaintColor& colour, RyFont& font)
{
    // The grid gives a tab one column; the text engine would expand it to
    // the next tab stop and push everything after it out of its column.
    std::string piece = text.substr(from, to - from);
    std::replace(piece.begin(), piece.end(), '\t', ' ');
    // The width counts bytes, as columnX in drawLineText() does, so one run's box ends where the
    // next one starts. Replacing a tab by a single space keeps that count.
    const std::int64_t width = static_cast<std::int64_t>(to - from) * characterWidth_;
    painter->drawText(RyRect(x, lineRect.y, codeEditorClampInt(std::max<std::int64_t>(width, 1)), lineRect.height),
                      RyString(std::move(piece)), kCodeEditorTextFlags, colour, font);
}

// Returns the x just past the line's last column, even when a part of the line was drawn;
// paintEvent() places the dots of a folded region after it. A line out of range returns the row's
// left edge.
int RyCodeEditor::drawLineText(RyPainter* painter, const RyRect& lineRect, int line, const RyPaintColor& textColor)
{
    if (line < 0 || line >= lineCount())
        return lineRect.x;
    const std::string text = lineText(line);
    // The x of column 0. It lies left of the row once the text is scrolled, and the clip set by
    // paintEvent() cuts off what falls outside.
    const std::int64_t origin = std::int64_t(lineRect.x) - horizontalOffset_;
    if (text.empty())
        return codeEditorClampInt(origin);
    const int cw = characterWidth_;
    // A long line (a log line of a megabyte) is drawn only around what
    // shows: from eight columns before the viewport to eight after it.
    std::size_t visibleFrom = 0;
    std::size_t visibleTo = text.size();
    // With an offset of 8000, a width of 800 and 8 pixels a column, the columns run from 1000 - 8
    // = 992 to 1100 + 8 = 1108. The test on cw also guards the divisions.
    if (text.size() > kLongRunBytes && cw > 0) {
        const std::int64_t firstColumn = std::max<std::int64_t>(horizontalOffset_ / cw - 8, 0);
        const std::int64_t lastColumn = (std::int64_t(horizontalOffset_) + lineRect.width) / cw + 8;
        // Both ends are moved to UTF-8 boundaries, the start backwards and the end forwards, so
        // that no multi-byte character is cut in half.
        visibleFrom = ry::utf8::floorBoundary(std::string_view(text),
                                              static_cast<std::size_t>(std::min<std::int64_t>(firstColumn, text.size())));
        const std::size_t end = static_cast<std::size_t>(std::min<std::int64_t>(lastColumn, text.size()));
        visibleTo = end >= text.size() ? text.size() : ry::utf8::nextBoundary(std::string_view(text), ry::utf8::floorBoundary(std::string_view(text), end));
    }
    const auto columnX = [&](std::size_t column) {
        return codeEditorClampInt(origin + static_cast<std::int64_t>(column) * cw);
    };
    const RyTextDocument* doc = document_.data();
    // The line was checked against lineCount(), so it is checked again here against the document's
    // own block count.
    const bool useFormats = doc != nullptr && !wordWrap() && line < doc->blockCount();
    const std::vector<RyTextFormatRange> ranges = useFormats ? lineFormats(line) : std::vector<RyTextFormatRange>{};
    RyFont baseFont = font();
    if (ranges.empty()) {
        drawRunPiece_(painter, text, visibleFrom, visibleTo, columnX(visibleFrom), lineRect, textColor, baseFont);
        return columnX(text.size());
    }
    // Overlaps are settled byte by byte. Ranges 0 to 5 and 3 to 8 give bytes 0-2 the first format,
    // 3-4 both merged and 5-7 the second, hence three runs if the formats differ. hasFormat tells
    // a byte without a range from one whose format is merely empty.
    std::vector<RyCharFormat> formats(text.size());
    std::vector<unsigned char> hasFormat(text.size(), 0);
    for (const RyTextFormatRange& range : ranges) {
        const std::int64_t from = std::max<std::int32_t>(range.start, 0);
        // A range reaching past the text is cut here, and one with a negative length leaves the
        // loop without a turn.
        const std::int64_t to = std::min<std::int64_t>(std::int64_t(range.start) + range.length, text.size());
        for (std::int64_t i = from; i < to; ++i) {
            const auto at = static_cast<std::size_t>(i);
            if (hasFormat[at] == 0) {
                formats[at] = range.format;
                hasFormat[at] = 1;
            } else {
                formats[at].merge(range.format);
            }
        }
    }
    // A run holds at least one byte, so the loop moves on each time. Neighbours join when both
    // have no format or their merged formats are equal.
    for (std::size_t start = visibleFrom; start < visibleTo;) {
        std::size_t end = start + 1;
        while (end < visibleTo && hasFormat[end] == hasFormat[start] &&
               (hasFormat[start] == 0 || formats[end] == formats[start]))
            ++end;
        const int x = columnX(start);
        const std::int64_t runWidth = static_cast<std::int64_t>(end - start) * cw;
        const RyRect runRect(x, lineRect.y, codeEditorClampInt(std::max<std::int64_t>(runWidth, 1)), lineRect.height);
        if (hasFormat[start] == 0) {
            drawRunPiece_(painter, text, start, end, x, lineRect, textColor, baseFont);
        } else {
            const RyCharFormat& format = formats[start];
            // Painted over the bands paintEvent() has already drawn for the row, and before the
            // run's own text.
            if (format.hasBackground())
                painter->fillRect(runRect, format.background, format.background, 0);
            RyFont runFont = format.toFont(baseFont);
            const RyPaintColor colour = format.hasForeground() ? format.foreground : textColor;
            drawRunPiece_(painter, text, start, end, x, lineRect, colour, runFont);
            if (format.fontStrikeOut) {
                const int midY = runRect.y + runRect.height / 2;
                painter->drawLine(runRect.x, midY, runRect.x + runRect.width, midY, colour, 1);
            }
            if (format.hasUnderlineStyle() && format.underlineStyle != 0 && format.underlineStyle != 1)
                drawWaveUnderline(painter, runRect, runRect.width, format, colour);
        }
        start = end;
    }
    return columnX(text.size());
}

// Draws one vertical line per open region, from the middle of its first row to the middle of its
// last, cut to the rows on screen. For rows 2 to 10 with firstRow 5, endRow 9 and 20 pixel rows,
// it runs from g.y + 10 to g.y + (8 - 5) * 20 + 10 = g.y + 70.
void RyCodeEditor::drawFoldGuides(RyPainter* painter, const RyRect& g, int firstRow, int endRow, int lh)
{
    if (!canFold() || foldMarkerColumnWidth() <= 0)
        return;
    for (const RyFoldRegion& region : foldRegions_) {
        if (region.folded)
            continue;
        // A negative row means the line has no row of its own, for instance inside another folded
        // region, and then no guide is drawn.
        const int s = rowOfLine(region.startLine);
        const int e = rowOfLine(region.endLine);
        if (s < 0 || e < 0 || s >= e || e < firstRow || s >= endRow)
            continue;
        const int x = g.x + g.width - 13;
        const int y1 = g.y + (std::max(s, firstRow) - firstRow) * lh + lh / 2;
        const int y2 = g.y + (std::min(endRow - 1, e) - firstRow) * lh + lh / 2;
        painter->drawLine(x, y1, x, y2, theme_.gutterSeparator, 1);
    }
}

void RyCodeEditor::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr || !isVisible())
        return;
    // While a scope is open, frameMetrics_() answers from cachedMetrics_ after its first reading,
    // so the rectangles below share one border and padding.
    const MetricsScope metrics(*this);
    // Comes before the rectangles: the gutter's width, and through it the viewport, depends on
    // characterWidth_.
    updateCharacterWidth();
    const int w = width();
    const int h = height();

    // Frame: the theme, overridden by what the sheet resolves.
    RyPaintColor fill = theme_.background;
    RyPaintColor border = theme_.border;
    bool fillDrawn = true;
    float opacity = 1.0f;
    int frameBorder = 1;
    int radii[4] = {theme_.cornerRadius, theme_.cornerRadius, theme_.cornerRadius, theme_.cornerRadius};
    const RyResolvedStyle& style = resolvedStyle();
    if (style.valid) {
        if (style.hasBackground) {
            fill = style.background;
            opacity = style.backgroundAlpha;
            fillDrawn = style.backgroundVisible;
        }
        if (style.hasBorderColor)
            border = style.borderColor;
        // A border style of none wins over a width the sheet also gives.
        if (style.borderStyleNone)
            frameBorder = 0;
        else if (style.hasBorderWidth)
            frameBorder = style.borderWidth;
        // The order is top left, top right, bottom right, bottom left. A common radius of 6 with a
        // top left radius of 0 gives 0, 6, 6, 6; without a common radius the theme's fills in.
        const int all = style.hasBorderRadius ? style.borderRadius : radii[0];
        radii[0] = style.hasTopLeftRadius ? style.topLeftRadius : all;
        radii[1] = style.hasTopRightRadius ? style.topRightRadius : all;
        radii[2] = style.hasBottomRightRadius ? style.bottomRightRadius : all;
        radii[3] = style.hasBottomLeftRadius ? style.bottomLeftRadius : all;
    }
    // After the sheet's colours, so the focus colour overrides a border colour set there.
    if (isEnabled() && hasFocus())
        border = theme_.focusBorder;
    const RyRect frame(0, 0, w, h);
    if (!fillDrawn || opacity <= 0.0f)
        painter->drawRect(frame, border, frameBorder);
    else if (radii[0] == radii[1] && radii[1] == radii[2] && radii[2] == radii[3])
        painter->fillRoundedRect(frame, radii[0], fill, border, frameBorder);
    else
        painter->fillRoundedRectCorners(frame, radii[0], radii[1], radii[2], radii[3], fill, border, frameBorder);

    const RyRect viewport = viewportRect();
    const RyRect gutter = gutterRect();
    const RyRect gutterBack = gutterBackgroundRect();
    const int lh = lineHeight();
    const int p = rowsPerPage();
    // Must run before firstVisibleRow() is read below: folding or deleting text may have left the
    // first row past the last full page.
    clampFirstVisibleRow(p);
    const RyPaintColor textColor = isEnabled() ? theme_.text : theme_.disabledText;

    // The gutter lies inside the border, so its left corners use the frame's radius less the
    // border: 10 with a border of 1 gives 9, at most half the shorter side. The right corners stay
    // square against the text.
    if (lineNumbersVisible_ && gutterBack.width > 0 && gutterBack.height > 0) {
        const int b = borderWidth();
        const int r = std::min(gutterBack.width, gutterBack.height) / 2;
        const int topLeft = std::clamp(radii[0] - b, 0, r);
        const int bottomLeft = std::clamp(radii[3] - b, 0, r);
        if (topLeft == 0 && bottomLeft == 0)
            painter->fillRect(gutterBack, theme_.gutterBackground, theme_.gutterBackground, 0);
        else
            painter->fillRoundedRectCorners(gutterBack, topLeft, 0, 0, bottomLeft, theme_.gutterBackground,
                                            theme_.gutterBackground, 0);
        const int x = gutterBack.x + gutterBack.width - 1;
        painter->drawLine(x, gutterBack.y, x, gutterBack.y + gutterBack.height, theme_.gutterSeparator, 1);
    }

    painter->pushClip(viewport);
    const int first = std::max(firstVisibleRow(), 0);
    // One row more than a page, for a row that is partly visible at the bottom. With first 10 and
    // a page of 30, rows 10 to 40 are drawn and end is 41.
    const int end = static_cast<int>(std::min<std::int64_t>(visibleRowCount(), std::int64_t(first) + 1 + p));
    // The anchor may lie after the cursor when the selection was made backwards.
    const std::size_t selFrom = std::min(anchor(), cursorPosition());
    const std::size_t selTo = std::max(anchor(), cursorPosition());
    // With the cursor inside a folded region, the region's header line is marked as current,
    // because the cursor's own line has no row.
    const int cursorLine = foldHeaderLineOf(lineAtPosition(cursorPosition()));
    const int hover = hoveredUnfoldedRegion();
    // Five parts of the fill and two of the selection colour. For green in the light theme that is
    // (5 * 255 + 2 * 234) / 7 = 249.
    RyPaintColor hoverColor;
    hoverColor.red = (5 * fill.red + 2 * theme_.selectionBackground.red) / 7;
    hoverColor.green = (5 * fill.green + 2 * theme_.selectionBackground.green) / 7;
    hoverColor.blue = (5 * fill.blue + 2 * theme_.selectionBackground.blue) / 7;

    // Fills the part of the positions s to e that falls on this line. For a line starting at 50
    // with 10 bytes, positions 45 to 53 become columns 0 to 3, 24 pixels at 8 a column. An empty
    // line gets no band.
    const auto band = [&](const RyRect& lineRect, int line, std::size_t s, std::size_t e, const RyPaintColor& c) {
        const std::size_t start = lineStart(line);
        const std::size_t from = std::max(s, start);
        const std::size_t to = std::min(e, start + lineLength(line));
        if (from >= to)
            return;
        const std::int64_t x1 = std::int64_t(viewport.x) + std::int64_t(from - start) * characterWidth_ - horizontalOffset_;
        const std::int64_t x2 = std::int64_t(viewport.x) + std::int64_t(to - start) * characterWidth_ - horizontalOffset_;
        painter->fillRect(RyRect(codeEditorClampInt(x1), lineRect.y, codeEditorClampInt(x2 - x1), lineRect.height), c, c,
                          0);
    };

    // Within a row, later fills cover earlier ones: hovered region, current line, extra
    // selections, selection, then the text.
    for (int row = first; row < end; ++row) {
        const int line = documentLineOfRow(row);
        const RyRect lineRect(viewport.x, viewport.y + (row - first) * lh, viewport.width, lh);
        if (hover >= 0) {
            const RyFoldRegion& region = foldRegions_[static_cast<std::size_t>(hover)];
            if (region.startLine <= line && line <= region.endLine)
                painter->fillRect(lineRect, hoverColor, hoverColor, 0);
        }
        if (highlightCurrentLine_ && line == cursorLine)
            painter->fillRect(lineRect, theme_.currentLineBackground, theme_.currentLineBackground, 0);
        for (const RyExtraSelection& extra : extraSelections_) {
            if (!extra.format.hasBackground())
                continue;
            // Negative positions are raised to 0 before the cast, which would otherwise turn them
            // into huge unsigned values.
            const auto s = static_cast<std::size_t>(std::max(extra.cursor.selectionStart(), 0));
            const auto e = static_cast<std::size_t>(std::max(extra.cursor.selectionEnd(), 0));
            if (lineAtPosition(s) != line)
                continue;
            if (extra.fullWidthSelection)
                painter->fillRect(lineRect, extra.format.background, extra.format.background, 0);
            else
                band(lineRect, line, s, e, extra.format.background);
        }
        if (selFrom < selTo)
            band(lineRect, line, selFrom, selTo, theme_.selectionBackground);
        const int textEnd = drawLineText(painter, lineRect, line, textColor);
        if (foldRegionStartingAt(line) >= 0 && foldRegions_[static_cast<std::size_t>(foldRegionStartingAt(line))].folded) {
            const int dots = 3 * characterWidth_;
            // The dots stand 8 pixels after the text, but stay inside the right edge. For a row at
            // x 60, 800 wide, with 24 pixels of dots, text ending at 200 puts them at 208 and the
            // rule runs from 240 to 852. Text running past the edge holds them at 824, where the
            // rule would start at 856 and is left out.
            const int mx = std::min(std::max(lineRect.x + 12, textEnd + 8), lineRect.x + lineRect.width - 12 - dots);
            RyFont dotsFont = font();
            painter->drawText(RyRect(mx, lineRect.y, dots + 4, lh), RyString("..."), kCodeEditorTextFlags, theme_.lineNumber,
                              dotsFont);
            const int ruleEnd = lineRect.x + lineRect.width - 8;
            if (mx + dots + 8 < ruleEnd)
                painter->drawLine(mx + dots + 8, lineRect.y + lh / 2, ruleEnd, lineRect.y + lh / 2,
                                  theme_.gutterSeparator, 1);
        }
    }
    if (length() == 0 && !placeholderText().empty() && !hasFocus()) {
        RyFont placeholderFont = font();
        painter->drawText(RyRect(viewport.x, viewport.y, viewport.width, lh), RyString(placeholderText()), kCodeEditorTextFlags,
                          theme_.placeholder, placeholderFont);
    }
    if (hasFocus() && isCaretVisible()) {
        const RyRect r = cursorRect();
        painter->drawLine(r.x, r.y + 4, r.x, r.y + r.height - 4, textColor, 1);
    }
    painter->popClip();

    if (lineNumbersVisible_ && gutter.width > 0) {
        painter->pushClip(gutter);
        drawFoldGuides(painter, gutter, first, end, lh);
        for (int row = first; row < end; ++row) {
            // Numbers belong to document lines, not rows, so they jump after a folded region.
            const int line = documentLineOfRow(row);
            const RyRect numberRect(gutter.x + 4, gutter.y + (row - first) * lh,
                                    std::max(gutter.width - foldMarkerColumnWidth() - 8, 0), lh);
            const RyPaintColor colour = line == cursorLine ? theme_.currentLineNumber : theme_.lineNumber;
            RyFont numberFont = font();
            painter->drawText(numberRect, RyString(std::to_string(std::int64_t(line) + 1)), kCodeEditorNumberFlags, colour,
                              numberFont);
            const int index = foldRegionStartingAt(line);
            if (index < 0 || foldMarkerColumnWidth() <= 0)
                continue;
            const RyRect m = foldMarkerRect(row, first, lh, gutter);
            const int cx = m.x + m.width / 2;
            const int cy = m.y + m.height / 2;
            const RyPaintColor markerColour = line == hoveredFoldLine_ ? theme_.currentLineNumber : colour;
            // A folded region gets an arrowhead pointing right, an open one an arrowhead pointing
            // down.
            if (foldRegions_[static_cast<std::size_t>(index)].folded) {
                painter->drawLine(cx - 2, cy - 4, cx + 2, cy, markerColour, 1);
                painter->drawLine(cx - 2, cy + 4, cx + 2, cy, markerColour, 1);
            } else {
                painter->drawLine(cx - 4, cy - 2, cx, cy + 2, markerColour, 1);
                painter->drawLine(cx, cy + 2, cx + 4, cy - 2, markerColour, 1);
            }
        }
        painter->popClip();
    }

    // Painting a child may run code that destroys this editor. The loop therefore walks a copy of
    // the child list, checks that a child still lives before using it, and returns without
    // touching a member once the editor is gone.
    const RyAliveGuard alive(this);
    for (RyWidget* child : std::vector<RyWidget*>(childWidgets())) {
        if (!RyObject::isAlive(child) || !child->isVisible())
            continue;
        paintChild(event, child);
        if (alive.gone())
            return;
    }
    painter->flush();
}
