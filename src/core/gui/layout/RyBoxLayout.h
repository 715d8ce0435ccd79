// RyBoxLayout: lines its items up along one axis (RyHorizontalLayout left to
// right, RyVerticalLayout top to bottom). Along that axis the contents are
// shared out from the items' minimum and preferred extents, stretch factors
// and size policies; across it each item is centred and sized by its cross
// policy. Entries are only ever added; the layout owns and deletes the
// items (never their widgets).
//
// Refused without a report beyond a warning, layout unchanged: null items
// and widgets, a widget or item already held, and the owner or one of its
// ancestors. Sums run in 64 bits and saturate where they are stored, so
// hints near 2147483647 neither wrap nor overflow. GUI thread only.
#pragma once

#include "core/gui/layout/RyAbstractLayout.h"

#include <vector>

class RyLayoutItem;
class RySpacerItem;

class RyBoxLayout : public RyAbstractLayout {
public:
    RY_OBJECT_CLASS(RyBoxLayout, RyAbstractLayout)

    struct Entry {
        RyLayoutItem* item = nullptr;  // owned, never null in items()
        std::int32_t stretch = 0;
        // 1 or more: replaces the item's minimum and preferred main extents.
        std::int32_t fixedExtent = -1;
    };

    explicit RyBoxLayout(RyWidget* parent = nullptr);
    // Deletes every item in entry order.
    ~RyBoxLayout() override;

    // Preferred and minimum modes of the size computation, margins included.
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override;
    // Every entry's live widget, in order; nothing for an empty callback.
    void forEachWidget(const std::function<void(RyWidget*)>& callback) const override;
    // 1 horizontal, 2 vertical.
    virtual std::int32_t primaryOrientation() const = 0;

    // Takes ownership of `item` and inserts it at the clamped index with
    // max(stretch, 0) and fixedExtent as given; its widget is adopted by the
    // owner; marks dirty and runs updateGeometry. Ignored (item not taken):
    // null, an item already held, a widget that is the owner or an ancestor.
    void insertItem(int index, RyLayoutItem* item, int stretch = 0, int fixedExtent = -1);
    // Wraps the widget in a new RyWidgetItem and inserts it; a null widget
    // or one already held is ignored without a pass.
    void insertWidget(int index, RyWidget* widget, int stretch = 0, int fixedExtent = -1);
    void addWidget(RyWidget* widget, int stretch = 0, int fixedExtent = -1);
    // A stretch spacer (makeStretchSpacer) with max(stretch, 0).
    void addStretch(int stretch = 0);
    void insertStretch(int index, int stretch = 0);
    // 0 x 0, Expanding along the main axis, Minimum across it. Caller owns.
    RySpacerItem* makeStretchSpacer() const;

    const std::vector<Entry>& items() const noexcept { return entries_; }
    bool containsWidget(const RyWidget* widget) const;
    // min(index, count), then at least 0.
    int clampInsertIndex(int index) const;

    // fixedExtent when 1 or more, else the item's hint (minimum) extent
    // along the axis, 0 when negative; 0 without item.
    std::int32_t entryPreferredExtent(const Entry& entry, bool horizontal) const;
    std::int32_t entryMinimumExtent(const Entry& entry, bool horizontal) const;
    // The extent the item takes in `room` regardless of fixedExtent: the
    // room when it can grow, else min(room, preferred), raised to its
    // minimum.
    std::int32_t entryFittedExtent(const Entry& entry, bool horizontal, std::int32_t room) const;

    // The pass of both subclasses.
    void distribute(const RyRect& contents);

private:
    RySize computeSize_(bool minimumMode) const;

    std::vector<Entry> entries_;
};
