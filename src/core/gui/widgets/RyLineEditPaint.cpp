// RyLineEdit's painting, horizontal scrolling and size hints.
#include "core/gui/base/RySaturate.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleQueries.h"
#include "core/gui/text/RyPangoTextMeasurer.h"
#include "core/gui/text/RyUtf8Offsets.h"
#include "core/gui/widgets/RyLineEdit.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// Shown texts up to this length are drawn whole, as the paint path always
// draws them; longer ones only as far as they show.
constexpr std::size_t kLineEditWholeDrawBytes = 1024;

int lineEditChannelSum(const RyPaintColor& c)
{
    return c.red + c.green + c.blue;
}

// Each channel is clamped by itself: (250, 10, 0) shifted by -15 becomes (235, 0, 0).
RyPaintColor lineEditShifted(const RyPaintColor& c, int delta)
{
    return RyPaintColor(std::clamp(c.red + delta, 0, 255), std::clamp(c.green + delta, 0, 255),
                        std::clamp(c.blue + delta, 0, 255));
}

int lineEditPixelSize(const RyFont& font)
{
    if (font.pixelSize() > 0) {
        return font.pixelSize();
    }
    return static_cast<int>(std::max(1, font.pointSize()) * 96 / 72.0 + 0.5);
}

}  // namespace

// Returns the x position of each byte offset, entry 0 being the start; callers index it with
// offsets up to and including the text's size. A set measurer comes first, then the window's own,
// and without either the fallback width is split evenly: 4 bytes in 100 px give 0, 25, 50, 75,
// 100.
std::vector<int> RyLineEdit::prefixWidths_(const RyString& text, const RyFont& font, int fallbackWidth) const
{
    const std::string_view view = text.view();
    if (measurer_ != nullptr) {
        return measurer_->boundaryPositions(font, view);
    }
    if (nativeWindow().handle != nullptr) {
        // Built at first use and shared by all line edits, since it is a function static.
        static const RyPangoTextMeasurer windowMeasurer;
        return windowMeasurer.boundaryPositions(font, view);
    }
    std::vector<int> widths(view.size() + 1, 0);
    const std::int64_t n = static_cast<std::int64_t>(view.size());
    // For an empty text the loop does not run, so there is no division by zero and the result is a
    // single 0.
    for (std::int64_t k = 1; k <= n; ++k) {
        widths[static_cast<std::size_t>(k)] = static_cast<int>(k * fallbackWidth / n);
    }
    return widths;
}

// For callers without a layout at hand; paintEvent passes its own widths to the function below
// instead of measuring twice.
void RyLineEdit::ensureCursorVisible(const RyString& text, int width)
{
    if (text.isEmpty()) {
        scrollOffset_ = 0;
        return;
    }
    ensureCursorVisibleIn_(text.view(), prefixWidths_(text, resolvedStyle(-1).font, width), width);
}

// Moves scrollOffset_ by whole characters until the cursor lies within width, going no further
// than needed. With 20 one-byte characters of 10 px, width 100, offset 0 and cursor 15, the caret
// is at 150 and the offset advances to 5, where 150 - 50 just fits.
void RyLineEdit::ensureCursorVisibleIn_(std::string_view view, const std::vector<int>& widths, int width)
{
    const std::uint64_t n = view.size();
    if (scrollOffset_ > n) {
        scrollOffset_ = n;
    }
    if (n == 0) {
        scrollOffset_ = 0;
        return;
    }
    const auto widthOf = [&](std::uint64_t k) { return widths[static_cast<std::size_t>(std::min(k, n))]; };
    const int full = widthOf(n);
    std::uint64_t offset = ry::gui::utf8CharStart(view, static_cast<std::size_t>(scrollOffset_));
    const std::uint64_t d = ry::gui::utf8CharStart(view, static_cast<std::size_t>(std::min(cursor_, n)));
    const int e = widthOf(d);
    int h = widthOf(offset);
    // The cursor lies left of the view: the view starts exactly at it.
    if (e < h) {
        scrollOffset_ = d;
        return;
    }
    while (e - h > width && offset < n) {
        offset = ry::gui::utf8NextCharBoundary(view, static_cast<std::size_t>(offset));
        h = widthOf(offset);
    }
    // A text that fits as a whole is never left scrolled, for example after a deletion or when the
    // field grew.
    if (full <= width) {
        scrollOffset_ = 0;
        return;
    }
    // Takes back space left empty at the right end. With 12 characters of 10 px, width 100 and
    // offset 5, h falls from 50 to 20 and the offset ends at 2. Stepping by whole characters can
    // leave h short of full - width, so a caret at the end may fall past the edge; the paint caps
    // its column for that.
    while (offset > 0 && h > full - width) {
        offset = ry::gui::utf8PrevCharBoundary(view, static_cast<std::size_t>(offset));
        h = widthOf(offset);
    }
    scrollOffset_ = std::min(offset, n);
}

// Draws from back to front: box, selection, text, caret. It also settles scrollOffset_, which
// cursorIndexAt reads, so a click is measured against the scroll position last painted.
void RyLineEdit::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr || !isVisible()) {
        return;
    }
    RyPainter* painter = event->painter();
    const RyRect rect(0, 0, width(), height());
    const bool sheetInForce = !effectiveStyleSheet().rules().empty();

    RyPaintColor background(255, 255, 255);
    float alpha = 1.0f;
    RyPaintColor border(220, 224, 232);
    int borderWidth = 1;
    int radius = 12;
    bool backgroundDrawn = true;
    // Frameless fields start with no fill and no border, but a style sheet can still bring either
    // back below.
    if (frameShape() == 0) {
        alpha = 0.0f;
        borderWidth = 0;
        radius = 0;
    }
    // A copy: later style reads rebuild the cached record.
    const RyResolvedStyle style = resolvedStyle(-1);
    if (sheetInForce) {
        if (style.hasBackground) {
            backgroundDrawn = style.backgroundVisible;
            if (backgroundDrawn) {
                background = style.background;
            }
            alpha = std::clamp(style.backgroundAlpha, 0.0f, 1.0f);
        }
        if (style.hasBorderColor) {
            border = style.borderColor;
        }
        if (style.hasBorderWidth) {
            borderWidth = style.borderWidth;
        }
        // Comes after the width so that a border style of none wins over any width the sheet
        // gives.
        if (style.borderStyleNone) {
            borderWidth = 0;
        }
        if (style.hasBorderRadius) {
            radius = style.borderRadius;
        }
    }

    // The sum runs from 0 to 765: (128, 128, 128) gives 384 and is light, (127, 127, 127) gives
    // 381 and is dark. It is taken after the sheet's background and before the state colours, so
    // these suit what the sheet chose.
    const bool light = lineEditChannelSum(background) >= 384;
    // The disabled look overrides the sheet's colours: fixed greys on a light field, a slightly
    // darker shade of its own colours on a dark one.
    if (!getEnable()) {
        if (light) {
            background = RyPaintColor(245, 245, 245);
            border = RyPaintColor(210, 210, 210);
        } else {
            background = lineEditShifted(background, -15);
            border = lineEditShifted(border, -15);
        }
    } else {
        if (getHover()) {
            // Built-in hover colours step in only where no style property is found; background and
            // border are asked for separately, so a sheet may set just one.
            if (!hasStyleProperty(1, RyString("background-color"))) {
                background = light ? RyPaintColor(250, 251, 253) : lineEditShifted(background, 5);
            }
            if (!hasStyleProperty(1, RyString("border-color"))) {
                border = light ? RyPaintColor(150, 150, 150) : RyPaintColor(85, 85, 85);
            }
        }
        // Runs after the hover step, so a field both hovered and focused gets the accent border.
        if (getFocus() && !hasStyleProperty(8, RyString("border-color"))) {
            border = accentColor_;
        }
    }

    if (backgroundDrawn && alpha > 0.0f) {
        if (radius > 0) {
            painter->fillRoundedRect(rect, radius, background, border, borderWidth);
        } else {
            painter->fillRect(rect, background, border, borderWidth);
        }
    } else if (borderWidth > 0) {
        painter->drawRect(rect, border, borderWidth);
    }

    const RyStyleBox pad = textPadding();
    const int fw = frameWidth();
    // Summed in 64 bits so that large paddings cannot overflow, then held to at least 1 px. A
    // width of 200 with 8 px padding on both sides and a frame of 1 leaves 182.
    const std::int64_t textW = std::int64_t{rect.width} - pad.right - pad.left - 2 * std::int64_t{fw};
    const std::int64_t textH = std::int64_t{rect.height} - pad.bottom - pad.top - 2 * std::int64_t{fw};
    const RyRect textRect(ry::gui::satAdd(pad.left, fw), ry::gui::satAdd(pad.top, fw),
                          ry::gui::satClamp(std::max<std::int64_t>(1, textW)),
                          ry::gui::satClamp(std::max<std::int64_t>(1, textH)));
    const int w = std::max(1, textRect.width);

    const RyString display = getDisplayText();
    const RyString placeholder = getPlaceholder();
    // Focus alone is enough to hide the placeholder, so an empty focused field shows just its
    // caret.
    const bool placeholderMode = display.isEmpty() && !getFocus() && !placeholder.isEmpty();
    if (placeholderMode) {
        scrollOffset_ = 0;
    }
    const RyString shown = placeholderMode ? placeholder : display;
    RyFont font = style.font;
    // Height of the selection and caret bars: a 13 px font gives 17, cut to the area's height in a
    // lower field.
    int ch = lineEditPixelSize(font) + 4;
    ch = std::max(1, std::min(ch, textRect.height));

    RyPaintColor textColour(24, 28, 36);
    if (placeholderMode) {
        textColour = RyPaintColor(160, 160, 160);
    } else if (sheetInForce && style.hasTextColor) {
        textColour = style.textColor;
    }
    // Set last, so it wins over both the placeholder grey and the sheet's text colour.
    if (!getEnable()) {
        textColour = RyPaintColor(150, 150, 150);
    }

    // One layout of the shown text serves the scrolling, the selection and
    // the caret; the placeholder is drawn from its start and needs none.
    const std::string_view shownView = shown.view();
    std::vector<int> widths;
    if (!placeholderMode && !shown.isEmpty()) {
        widths = prefixWidths_(shown, font, w);
    }
    // With no layout every width reads 0, which keeps sx at 0 for the placeholder. Offsets past
    // the end read as the full width.
    const auto widthOf = [&](std::uint64_t k) {
        return widths.empty() ? 0 : widths[static_cast<std::size_t>(std::min<std::uint64_t>(k, shownView.size()))];
    };
    // The scroll offset has to be settled before s and sx are taken from it, or text, selection
    // and caret would be drawn from the old position.
    if (shown.isEmpty()) {
        scrollOffset_ = 0;
    } else if (!placeholderMode) {
        ensureCursorVisibleIn_(shownView, widths, w);
    }
    const std::uint64_t s = ry::gui::utf8CharStart(
        shownView, static_cast<std::size_t>(std::min<std::uint64_t>(scrollOffset_, shownView.size())));
    const int sx = widthOf(s);
    std::string_view visibleView = shownView.substr(static_cast<std::size_t>(s));
    if (!widths.empty() && visibleView.size() > kLineEditWholeDrawBytes) {
        // Only what reaches into the text area is shaped: the text up to the
        // first character that starts past the right edge, which the clip
        // cuts anyway.
        std::size_t end = static_cast<std::size_t>(s);
        // At 10 px per one-byte character, w = 100 and s = 0, the loop still steps past offset 10,
        // which starts at 100, and stops at 11.
        while (end < shownView.size() && std::int64_t{widthOf(end)} - sx <= w) {
            end = ry::gui::utf8NextCharBoundary(shownView, end);
        }
        visibleView = shownView.substr(static_cast<std::size_t>(s), end - static_cast<std::size_t>(s));
    }
    const RyString visible(visibleView);

    painter->pushClip(textRect);
    RyRect selection(0, 0, 0, 0);
    if (!placeholderMode && anchor_ != selectionEnd_ && !shown.isEmpty()) {
        // The selection may have been made leftwards, so the ends are sorted first. With sx = 50,
        // a = 30, b = 120 and an area from x = 9, 182 wide, the bar is cut to run from 9 to 79.
        const int a = widthOf(std::min(anchor_, selectionEnd_));
        const int b = widthOf(std::max(anchor_, selectionEnd_));
        const int x1 = std::max(textRect.x, textRect.x - sx + a);
        const int x2 = std::min(textRect.x + textRect.width, textRect.x - sx + b);
        if (x2 > x1) {
            selection = RyRect(x1, textRect.y + std::max(0, (textRect.height - ch) / 2), x2 - x1, ch);
            const RyPaintColor c = getFocus() ? accentColor_ : RyPaintColor(191, 219, 254);
            painter->fillRect(selection, c, c, 0);
        }
    }
    painter->drawText(textRect, visible, 36, textColour, font);
    if (selection.width > 0 && selection.height > 0) {
        // The same text is drawn again in white, in the same place but clipped to the bar, so a
        // glyph halfway into the selection changes colour exactly at its edge.
        painter->pushClip(selection);
        painter->drawText(textRect, visible, 36, RyPaintColor(255, 255, 255), font);
        painter->popClip();
    }
    // A disabled field shows no caret even while it still holds the focus flag.
    if (!placeholderMode && getFocus() && getEnable() && caretVisible_) {
        // At most the area's last column: one further right the clip would
        // hide the caret of a cursor at the end of a scrolled text.
        const int cx = std::min(widthOf(cursor_) - sx, textRect.width - 1);
        const int h = std::max(1, std::min(ch, textRect.height));
        const RyRect caret(textRect.x + std::max(0, cx), textRect.y + std::max(0, (textRect.height - h) / 2), 1, h);
        const RyPaintColor caretColour(24, 28, 36);
        painter->fillRect(caret, caretColour, caretColour, 0);
    }
    painter->popClip();
    painter->flush();
}

// Text width and line height plus padding and frame, then bounded by the limits of both widget and
// style sheet.
RySize RyLineEdit::sizeHint() const
{
    const RyResolvedStyle style = resolvedStyle(-1);
    const RyStyleBox pad =
        styleTextPaddingFrom(&effectiveStyleSheet(), styleClassNames(), objectName(), styleStateMask(), style);
    const int fw = frameWidth();
    // An empty field is measured by its placeholder, or by one letter, so that it does not shrink
    // to its padding.
    const RyString sample = !getDisplayText().isEmpty() ? getDisplayText()
                            : !getPlaceholder().isEmpty() ? getPlaceholder()
                                                          : RyString("M");
    std::int64_t w = std::int64_t{fontTextWidth(style.font, sample)} + 2 * std::int64_t{fw} + pad.right + pad.left;
    std::int64_t h = std::int64_t{fontLineHeight(style.font)} + 2 * std::int64_t{fw} + pad.bottom + pad.top;
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    const RySize wmin = minimumSize();
    const RySize wmax = maximumSize();
    // Minimums are applied before maximums, so a maximum wins a conflict: minimum 100 and maximum
    // 80 give 80.
    w = std::max<std::int64_t>(w, std::max(wmin.width, smin.width));
    h = std::max<std::int64_t>(h, std::max(wmin.height, smin.height));
    w = std::min<std::int64_t>(w, std::min(wmax.width, smax.width));
    h = std::min<std::int64_t>(h, std::min(wmax.height, smax.height));
    return {ry::gui::satClamp(w), ry::gui::satClamp(h)};
}
