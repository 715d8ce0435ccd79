// RyWidgetLook: the five colours of the text painting that labels and push
// buttons share, one record per widget, and the painting routines built on
// it: paintTextWidget (the box, shadow and aligned text of a label or push
// button) and paintRoundedBox (a box whose corners are each rounded or
// square).
//
// A plain value; the routines paint on the GUI thread through the painter
// they are given and never keep it.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/widgets/RySize.h"

class RyPainter;
class RyString;
class RyWidget;

struct RyWidgetLook {
    // State mask bits (the style sheets' pseudo-states).
    static constexpr int kHoverBit = 1;
    static constexpr int kPressedBit = 2;
    static constexpr int kDisabledBit = 4;
    static constexpr int kFocusBit = 8;
    static constexpr int kCheckedBit = 16;

    // The kinds of paintTextWidget.
    static constexpr int kPushButtonKind = 1;
    static constexpr int kLabelKind = 5;

    RyPaintColor normalBackground{243, 243, 243};
    RyPaintColor hoverBackground{229, 241, 251};
    RyPaintColor pressedBackground{204, 228, 247};
    RyPaintColor border{173, 173, 173};
    RyPaintColor text{18, 18, 18};

    // Pressed wins over hover, hover over normal.
    const RyPaintColor& backgroundFor(int stateMask) const noexcept
    {
        if ((stateMask & kPressedBit) != 0) {
            return pressedBackground;
        }
        return (stateMask & kHoverBit) != 0 ? hoverBackground : normalBackground;
    }

    // Paints a label (kind 5) or push button (kind 1) into `rect` (the
    // widget's own coordinates) for `stateMask`; nothing without a widget or
    // painter. Starts from this look (a label: no fill, no border, text
    // (32, 32, 32); a button: border 1, radius 4), takes what the widget's
    // style sets for the mask, then the automatic state look:
    // - a background from a state rule of a theme (a rule that is not the
    //   class's built-in look) stands as it is;
    // - otherwise, when a theme gives the button a background, border or
    //   text colour, the theme's colours of the plain state are taken and
    //   the background shaded for the state (pressed -30; checked -16, +20
    //   more when hovered; hovered +20; each component kept in 0 ... 255), so
    //   a themed button shows its own colours at rest;
    // - otherwise a background from a built-in state rule stands, and an
    //   unthemed button takes the built-in push-button colours of the state
    //   (disabled, pressed, checked, hover, in that order of precedence);
    // - a label keeps its colours when a state rule gives its background
    //   and is shaded for the state otherwise.
    // Then a readable "box-shadow" (offsets and spread, alpha darkening the
    // colour toward black; no blur) under the box; a shadow whose colour
    // cannot be read is not drawn. The text is the widget's "Text", else
    // "DisplayText", else "Placeholder" property (text-typed ones only);
    // the alignment its "Alignment" property when that holds text-format
    // flags, else 4. Text goes into the box less border and padding, and
    // flush ends every paint, also without text. Never throws.
    void paintTextWidget(int kind, const RyRect& rect, RyPainter* painter, RyWidget* widget, int stateMask) const;
};

// Fills `rect` with per-corner radii (topLeft, topRight, bottomRight,
// bottomLeft). The largest radius r, limited to half the smaller side,
// rounds the box; a corner of radius 0 is then squared with an r x r fill
// (top-left, top-right, bottom-left, bottom-right) and, with a border, the
// straight edges are drawn as lines between the rounded and square parts.
// Mixed non-zero radii are drawn with r alone; r of 0, or a side of 0 or 1
// with a positive r, gives a plain fillRect.
void paintRoundedBox(RyPainter* painter, const RyRect& rect, int topLeft, int topRight, int bottomRight,
                     int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth);

// The size hint of a label or push button showing `text`, from the
// widget's resolved style of its current state: the text's width and the
// font's line height, plus padding and twice the border (the style's
// "border-width" when set, else `classBorder`; 0 with border style none).
// The result is raised to the larger of the widget's and the style's
// minimum and lowered to the smaller of their maxima, the maxima last. The
// style bounds add padding and twice the resolved border width; an
// unlimited maximum (2147483647) stays unlimited. Sums saturate.
RySize textWidgetSizeHint(const RyWidget& widget, const RyString& text, int classBorder);
