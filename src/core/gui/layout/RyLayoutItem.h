// RyLayoutItem: what box and grid layouts arrange: a widget (RyWidgetItem)
// or an empty box (RySpacerItem). An item belongs to the layout it was
// handed to, which deletes it through the virtual destructor.
//
// Sizes are (width, height); the largest an item reports is 2147483647.
// Rectangles handed to setGeometry are relative to the layout owner's
// top-left corner. GUI thread only.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/widgets/RySize.h"

#include <cstdint>

class RyAbstractLayout;
class RySpacerItem;
class RyWidget;

class RyLayoutItem {
public:
    RyLayoutItem() = default;
    RyLayoutItem(const RyLayoutItem&) = delete;
    RyLayoutItem& operator=(const RyLayoutItem&) = delete;
    virtual ~RyLayoutItem() = default;

    // 0 none, 1 horizontal, 2 vertical, 3 both.
    virtual std::int32_t expandingDirections() const = 0;
    // The rectangle last given to setGeometry.
    virtual RyRect geometry() const = 0;
    virtual bool isEmpty() const = 0;
    // No item kind is a layout: null.
    virtual RyAbstractLayout* layout() const { return nullptr; }
    virtual RySize maximumSize() const = 0;
    virtual RySize minimumSize() const = 0;
    virtual void setGeometry(const RyRect& rect) = 0;
    virtual RySize sizeHint() const = 0;
    virtual const RySpacerItem* spacerItem() const { return nullptr; }
    virtual RyWidget* widget() const { return nullptr; }
};
