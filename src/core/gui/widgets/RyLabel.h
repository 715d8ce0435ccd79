// RyLabel: one line of text, painted through RyWidgetLook::paintTextWidget
// (kind 5): no box unless its style gives a drawn background or a border,
// text (32, 32, 32) unless the style gives a colour.
//
// A label is 200 x 30, takes no focus and does nothing with mouse presses.
// Text ("Label" until set) and Alignment (text-format flags, 36: vertically
// centred, single line, left) are declared properties (RY_PROPERTY): each
// set of a new value repaints, then emits "TextChanged" or
// "AlignmentChanged" by name and by member key. Text is shown as written,
// never read as markup.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/base/RyWidget.h"

class RyLabel : public RyWidget {
public:
    RY_OBJECT_CLASS(RyLabel, RyWidget)

    // Parent may be null. The widget part, Text "Label" and Alignment 36,
    // the size 200 x 30 at the current position, FocusPolicy NoFocus (its
    // hook and signal when it differs); the first form then sets `text`.
    explicit RyLabel(const RyString& text, RyWidget* parent = nullptr);
    explicit RyLabel(RyWidget* parent = nullptr);
    ~RyLabel() override;

    // The measured Text with padding and border (none unless the style sets
    // "border-width"), within the widget's and the style's bounds
    // (textWidgetSizeHint).
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override { return sizeHint(); }

protected:
    // With an event and its painter: paintTextWidget with kind 5 over the
    // whole label, for hover, focus and disabled.
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent*) override {}
    void mouseReleaseEvent(MouseEvent*) override {}
    void mouseMoveEvent(MouseEvent* event) override { RyWidget::mouseMoveEvent(event); }

    RY_PROPERTY_HOOKED(RyString, Text, RyString("Label"))
    RY_PROPERTY_HOOKED(DrawTextFormats, Alignment, DrawTextFormats::fromBits(36))
};
