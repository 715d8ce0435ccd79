// RyMenuBar: a strip of menu titles at the top of a window. Leading items
// are laid out from the left edge, trailing items from the right (the first
// trailing item is the rightmost). A press on an item opens its menu below
// it, anchored to it; a press on the open item closes it, a press on
// another switches. The bar learns that its menu closed by itself (a click
// outside, Escape, an action run, the close timer) through the menu's
// "aboutToHide", and then forgets its hovered title too: the pointer moved
// over the menu's overlay, not the bar, while the menu was open.
//
// Titles neither open nor hovered take the resolved style's "color" when one
// is set, so a dark bar shows light titles; the open and hover looks keep
// their own colours.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/widgets/RyFrame.h"
#include "core/object/RyPointer.h"

#include <memory>

class RyMenu;
class RyTextMeasurer;

class RyMenuBar : public RyFrame {
public:
    RY_OBJECT_CLASS(RyMenuBar, RyFrame)

    RY_PROPERTY_HOOKED(int, HoverIndex, -1)

public:
    struct Item {
        RyString title;
        RyPointer<RyMenu> menu;
    };

    explicit RyMenuBar(RyWidget* parent = nullptr);
    ~RyMenuBar() override;

    // A new menu, child of the bar, as a trailing item (left of the ones
    // added before).
    RyMenu* addMenu(const RyString& title);
    // The same as a leading item (right of the ones added before).
    RyMenu* addLeadingMenu(const RyString& title);
    // Leading items first, then trailing; null outside both.
    const Item* item(int index) const;
    RyMenu* menuAt(int index) const;
    // The first item whose rectangle holds the point, edges included; -1.
    int indexAt(int x, int y) const;
    void openMenu(int index);
    void closeMenu();
    // Clears the open index when `menu`, the open item's, hides.
    void trackMenuHide(RyMenu* menu);

    int itemCount() const noexcept { return static_cast<int>(leadingItems_.size() + trailingItems_.size()); }
    const RyList<RyRect>& itemRects() const noexcept { return itemRects_; }
    int openIndex() const noexcept { return openIndex_; }
    void layoutItems();

    // Title widths; null (the default) measures on the window. Handed to
    // the bar's menus.
    void setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer);

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

private:
    RyMenu* addItem_(const RyString& title, bool leading);
    int titleWidth_(const RyString& title) const;

    RyList<Item> leadingItems_;
    RyList<Item> trailingItems_;
    RyList<RyRect> itemRects_;
    int margin_ = 8;
    int spacing_ = 6;
    int openIndex_ = -1;
    std::shared_ptr<const RyTextMeasurer> measurer_;
};
