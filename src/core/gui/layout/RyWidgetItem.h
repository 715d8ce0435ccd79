// RyWidgetItem: a layout item standing for one widget. It forwards size
// queries and placement to the widget and never deletes it.
//
// The widget is tracked, not owned: once it is destroyed the item answers
// like an item without a widget ((0, 0) sizes, placement stored but not
// forwarded), so a layout never reaches a dead widget. GUI thread only.
#pragma once

#include "core/gui/layout/RyLayoutItem.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"

class RyWidgetItem : public RyLayoutItem {
public:
    // `widget` may be null.
    explicit RyWidgetItem(RyWidget* widget);

    // Always 0: layouts read the widget's policies themselves.
    std::int32_t expandingDirections() const override { return 0; }
    RyRect geometry() const override { return geometry_; }
    // True only without a (live) widget; a hidden widget still takes room.
    bool isEmpty() const override { return widget() == nullptr; }
    // (2147483647, 2147483647): the widget's setGeometry applies its limits.
    RySize maximumSize() const override { return {2147483647, 2147483647}; }
    // The widget's minimumSizeHint, else (0, 0).
    RySize minimumSize() const override;
    // The widget's sizeHint, else (0, 0).
    RySize sizeHint() const override;
    // Stores the rectangle, then places the widget there when it lives.
    void setGeometry(const RyRect& rect) override;
    // The widget, null once it was destroyed.
    RyWidget* widget() const override { return widget_.data(); }

private:
    RyPointer<RyWidget> widget_;
    RyRect geometry_{0, 0, 0, 0};
};
