// RyPlainTextEdit: the frame box, the visible rows with the selection
// behind the text, the placeholder and the caret.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/text/RyPlainTextEdit.h"
#include "core/gui/text/RyTextMeasurer.h"

#include <algorithm>

namespace {

constexpr int kPlainEditTextFlags =
    static_cast<int>(DrawTextFormat::SingleLine) | static_cast<int>(DrawTextFormat::VerticalCentre);

// The background, border and text colours are defaults that a style can replace. The disabled,
// selection and placeholder colours are used as they stand.
const RyPaintColor kPlainEditBackground(255, 255, 255);
const RyPaintColor kPlainEditBorder(220, 224, 232);
const RyPaintColor kPlainEditText(24, 28, 36);
const RyPaintColor kPlainEditDisabledText(150, 150, 150);
const RyPaintColor kPlainEditSelection(219, 234, 254);
const RyPaintColor kPlainEditPlaceholder(160, 160, 160);

}  // namespace

RyPlainTextEdit::FrameLook RyPlainTextEdit::frameLook_() const
{
    FrameLook look;
    look.background = kPlainEditBackground;
    look.border = kPlainEditBorder;
    const RyResolvedStyle& style = styleRecord_();
    // Colour, alpha and visibility are taken together or not at all; without a style background
    // the defaults of FrameLook stay.
    if (style.hasBackground) {
        look.background = style.background;
        look.alpha = style.backgroundAlpha;
        look.fill = style.backgroundVisible;
    }
    if (style.hasBorderColor)
        look.border = style.borderColor;
    look.borderWidth = borderWidth();
    if (style.hasBorderRadius)
        look.radius = style.borderRadius;
    if (style.hasTextColor) {
        look.hasTextColour = true;
        look.textColour = style.textColor;
    }
    return look;
}

void RyPlainTextEdit::paintFrame_(RyPainter& painter, const FrameLook& look)
{
    const RyRect box(0, 0, width(), height());
    // Focus overrides even a border colour set by the style, but only on an enabled edit.
    const RyPaintColor border = isEnabled() && hasFocus() ? focusBorderColour_ : look.border;
    // With no background to fill, the outline is still drawn, so the focus colour remains visible.
    if (look.fill && look.alpha > 0.0f)
        painter.fillRoundedRect(box, look.radius, look.background, border, look.borderWidth);
    else
        painter.drawRect(box, border, look.borderWidth);
}

RyRect RyPlainTextEdit::textContentRect_(const FrameLook& look) const
{
    const RyContentPadding padding = contentPadding();
    const int b = look.borderWidth;
    // Width 200 with border 1 and paddings of 12 gives x 13 and width 174. A widget narrower than
    // its border and padding gets 0, not a negative size.
    return RyRect(b + padding.left, b + padding.top, std::max(0, width() - 2 * b - padding.right - padding.left),
                  std::max(0, height() - 2 * b - padding.bottom - padding.top));
}

void RyPlainTextEdit::paintEvent(PaintEvent* event)
{
    if (event == nullptr || !isVisible())
        return;
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr)
        return;
    RyPainter& painter = *context.painter;

    const FrameLook look = frameLook_();
    paintFrame_(painter, look);

    const RyRect content = textContentRect_(look);
    const int h = lineHeight();
    // Counts whole rows, at least one, and avoids dividing by a zero line height. A content height
    // of 100 with rows of 18 gives 5.
    const int visible = h < 1 ? 1 : std::max(1, content.height / h);
    // Painting corrects the stored scroll position, since the text may have shrunk or the widget
    // grown. With 3 rows and room for 5 it becomes 0.
    firstVisibleRow_ = std::clamp(firstVisibleRow_, 0, std::max(0, rowCount() - visible));

    RyPaintColor textColour = look.hasTextColour ? look.textColour : kPlainEditText;
    if (!isEnabled())
        textColour = kPlainEditDisabledText;
    RyFont editFont = styleFont_();

    painter.pushClip(content);
    const std::size_t selMin = selectionStart();
    const std::size_t selMax = selectionEnd();
    const int first = firstVisibleRow_;
    // One row more than fits, for the part row at the bottom: 5 rows of 18 fill 90 of 100 pixels,
    // and the clip cuts the sixth.
    const int end = std::min(rowCount(), first + visible + 1);
    for (int r = first; r < end; ++r) {
        const int y = content.y + (r - first) * h;
        const RyRect rowRect(content.x, y, content.width, h);
        const std::string text = rowText(r);
        const std::size_t g = rowStart(r);
        if (selMin < selMax) {
            // The selection is cut to this row in buffer bytes, then made relative to the row.
            // Selection 5 to 12 on a row starting at 8 with 10 bytes gives 8 to 12, so bytes 0 to
            // 4 are marked. An empty row gets no mark.
            const std::size_t s0 = std::max(selMin, g);
            const std::size_t s1 = std::min(g + text.size(), selMax);
            if (s0 < s1) {
                const int x0 = content.x + measurer_->width(editFont, text, s0 - g);
                const int x1 = content.x + measurer_->width(editFont, text, s1 - g);
                if (x0 != x1) {
                    painter.fillRect(RyRect(std::min(x0, x1), y, std::abs(x1 - x0), h), kPlainEditSelection,
                                     kPlainEditSelection, 0);
                }
            }
        }
        // Drawn after the selection fill, which would otherwise cover the text.
        painter.drawText(rowRect, RyString(text), kPlainEditTextFlags, textColour, editFont);
    }

    if (buffer_.length() == 0 && !placeholderText_.empty() && !hasFocus()) {
        painter.drawText(RyRect(content.x, content.y, content.width, h), RyString(placeholderText_),
                         kPlainEditTextFlags, kPlainEditPlaceholder, editFont);
    }

    if (hasFocus() && caretVisible_) {
        const RyCursorLocation at = cursorLineColumn();
        // The cursor can be scrolled out of view; then no caret is drawn.
        if (at.row >= first && at.row < end) {
            const std::string text = rowText(at.row);
            const int x =
                content.x + measurer_->width(editFont, text, std::min<std::size_t>(at.column, text.size()));
            const int y = content.y + (at.row - first) * h;
            painter.drawLine(x, y + 4, x, y + h - 4, isEnabled() ? kPlainEditText : kPlainEditDisabledText, 1);
        }
    }
    // Pairs with the pushClip above, so no return may be added between them.
    painter.popClip();
    painter.flush();
}
