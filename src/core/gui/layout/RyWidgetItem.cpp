/*
 * Passes size queries and placement on to the tracked widget while it lives.
 */
#include "core/gui/layout/RyWidgetItem.h"

RyWidgetItem::RyWidgetItem(RyWidget* widget) : widget_(widget) {}

RySize RyWidgetItem::minimumSize() const
{
    const RyWidget* w = widget();
    return w != nullptr ? w->minimumSizeHint() : RySize{0, 0};
}

RySize RyWidgetItem::sizeHint() const
{
    const RyWidget* w = widget();
    return w != nullptr ? w->sizeHint() : RySize{0, 0};
}

void RyWidgetItem::setGeometry(const RyRect& rect)
{
    // Stored first, so geometry() answers with the new rectangle even without a widget.
    geometry_ = rect;
    if (RyWidget* w = widget()) {
        w->setGeometry(rect);
    }
}
