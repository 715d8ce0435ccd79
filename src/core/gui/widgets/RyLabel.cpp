/*
 * Reduces the label's hover, focus and enabled state to a bit mask and leaves the drawing to the
 * shared look. The property hooks only request a repaint, so paintEvent picks up the new text or
 * alignment.
 */
#include "core/gui/widgets/RyLabel.h"

#include "core/gui/events/PaintEvent.h"

RyLabel::RyLabel(RyWidget* parent) : RyWidget(parent)
{
    resize(200, 30);
    setFocusPolicy(FocusPolicyEnum::NoFocus);
}

// Delegates first, so the size and focus policy are in place before setText runs.
RyLabel::RyLabel(const RyString& text, RyWidget* parent) : RyLabel(parent)
{
    setText(text);
}

RyLabel::~RyLabel() = default;

RySize RyLabel::sizeHint() const
{
    return textWidgetSizeHint(*this, getText(), 0);
}

void RyLabel::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr) {
        return;
    }
    int mask = 0;
    if (getHover()) {
        mask |= RyWidgetLook::kHoverBit;
    }
    if (getFocus()) {
        mask |= RyWidgetLook::kFocusBit;
    }
    if (!getEnable()) {
        mask |= RyWidgetLook::kDisabledBit;
    }
    look().paintTextWidget(RyWidgetLook::kLabelKind, rect(), event->painter(), this, mask);
}

void RyLabel::onTextChanged(const RyString&)
{
    update();
}

void RyLabel::onAlignmentChanged(const DrawTextFormats&)
{
    update();
}
