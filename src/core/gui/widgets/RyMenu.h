// RyMenu: a list of actions that opens as a pop-up drawn inside the
// application's own window, never as a native pop-up.
//
// Three objects work together. RyMenu holds the logic: its actions, the
// chain of open sub-menus, placement, the closing rules and the signals
// "aboutToShow", "aboutToHide" and "triggered". PopupOverlay is a
// transparent widget over the whole root widget while a chain is open: it
// catches presses outside the lists, closes the chain and replays the press
// to the window content, and tracks the pointer for the close timer of menus
// opened from a menu bar. PopupList, one per menu, measures and draws the
// rows and handles hover, presses and keys. All lists of a chain are
// children of the outermost menu's overlay.
//
// Lifetimes: the menu owns its list and (the outermost menu) the overlay
// and deletes them with itself, so menus made and destroyed under one root
// leave nothing behind; every cross pointer between them is weak. Handlers
// of the menu's and the actions' signals may delete the menu: every step
// after an emission re-checks it.
//
// An anchored menu (opened by a menu bar with its item's rectangle) closes
// by itself 180 ms after the pointer has left both its lists and the anchor.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/widgets/RyAction.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"

#include <functional>
#include <memory>

class RyTextMeasurer;
class RyTimer;

class RyMenu : public RyObject {
public:
    RY_OBJECT_CLASS(RyMenu, RyObject)

    class PopupOverlay;
    class PopupList;

    // The parent decides the window: the highest widget among its ancestors.
    explicit RyMenu(RyObject* parent = nullptr);
    ~RyMenu() override;

    // A new action, child of the menu, appended.
    RyAction* addAction(const RyString& text);
    // The same; a non-empty callable runs on every "triggered" of the action
    // (the menu is its context).
    RyAction* addAction(const RyString& text, std::function<void()> callable);
    // Appends `action` (null ignored; one without a parent becomes the
    // menu's child); its "changed" re-measures and repaints the list.
    void addAction(RyAction* action);
    // The rows in order; an entry reads null once its action was destroyed.
    const RyList<RyPointer<RyAction>>& actions() const noexcept { return actions_; }

    // Opens with the list's top-left at (x, y) in the root widget's
    // coordinates, kept 2 px inside the root. "aboutToShow" on every call.
    void showAt(int x, int y);
    // showAt with an anchor rectangle (root coordinates): the menu then
    // closes 180 ms after the pointer has left the lists and the anchor.
    void popup(int x, int y, const RyRect& anchor);
    // Closes this menu and every sub-menu open below it.
    void close();
    // Closes the outermost menu of `menu`'s chain; nothing for null.
    static void closeRootMenu(RyMenu* menu);
    void closeSubmenu();
    bool isOpen() const;

    // The outermost menu of `menu`'s chain (its parents that are menus);
    // null for null.
    static RyMenu* rootMenu(RyMenu* menu);

    // Widths of row texts; null (the default) measures on the window.
    void setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer);
    const RyTextMeasurer* textMeasurer() const noexcept { return measurer_.get(); }

    // ---- state, for the list, the bar and tests --------------------------
    RyWidget* rootWidget() const noexcept { return rootWidget_.data(); }
    PopupOverlay* overlay() const noexcept;
    PopupList* popupList() const noexcept;
    RyMenu* openSubmenu() const noexcept { return openSubmenu_.data(); }
    int openSubmenuIndex() const noexcept { return openSubmenuIndex_; }
    bool hasAnchorRect() const noexcept { return hasAnchorRect_; }
    const RyRect& anchorRect() const noexcept { return anchorRect_; }
    // Null until the pointer first left an anchored menu.
    RyTimer* closeTimer() const noexcept;

    // ---- called by the list and the overlay ------------------------------
    // Opens the sub-menu of row `index` (row: that row's rectangle in the
    // list) or closes the open one when the row has none.
    void syncSubmenu(int index, const RyRect& row);
    // Closes the chain, triggers the action, then emits "triggered".
    void activateAction(RyAction* action);
    // The point (overlay coordinates) lies in the lists of the open chain
    // below this menu grown by 8 px.
    bool isNearOpenSubmenu(int x, int y) const;
    void trackPointer(int x, int y);
    bool popupsContain(int x, int y) const;
    bool rootPopupsContain(int x, int y) const;
    bool anchorContains(int x, int y) const;

    // ---- signals ----------------------------------------------------------
    void aboutToShow();
    void aboutToHide();
    void triggered(RyAction* action);

private:
    void ensurePopup_();
    void openSubmenuFor_(RyMenu* submenu, int rowY, int index);
    void startCloseTimer_();
    void closeCheck_();
    void onRootResized_(int width, int height);

    RyList<RyPointer<RyAction>> actions_;
    RyPointer<RyWidget> rootWidget_;
    RyPointer<RyWidget> overlay_;
    RyPointer<RyWidget> popupList_;
    bool ownsOverlay_ = true;
    bool resizeConnected_ = false;
    RyPointer<RyMenu> openSubmenu_;
    int openSubmenuIndex_ = -1;
    bool hasAnchorRect_ = false;
    RyRect anchorRect_{0, 0, 0, 0};
    RyPointer<RyObject> closeTimer_;
    int lastPointerX_ = 0;
    int lastPointerY_ = 0;
    std::shared_ptr<const RyTextMeasurer> measurer_;
};

// Covers the root widget while a chain is open; transparent.
class RyMenu::PopupOverlay : public RyWidget {
public:
    RY_OBJECT_CLASS(RyMenu::PopupOverlay, RyWidget)

    PopupOverlay(RyMenu* menu, RyWidget* clickTarget, RyWidget* parent);
    ~PopupOverlay() override;

    RyMenu* menu() const noexcept { return menu_.data(); }
    RyWidget* clickTarget() const noexcept { return clickTarget_.data(); }

protected:
    void mousePressEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent* event) override;

private:
    RyPointer<RyMenu> menu_;
    RyPointer<RyWidget> clickTarget_;
};

// The rows of one menu.
class RyMenu::PopupList : public RyWidget {
public:
    RY_OBJECT_CLASS(RyMenu::PopupList, RyWidget)

    PopupList(RyMenu* menu, RyWidget* parent);
    ~PopupList() override;

    RyMenu* menu() const noexcept { return menu_.data(); }
    // The menu's action at `row`; null outside the rows or without a menu.
    RyAction* actionAt(int row) const;
    // The row under a point of the list, or -1.
    int itemAt(int x, int y) const;
    // Row `index`'s rectangle in the list.
    RyRect rowRect(int index) const;
    void moveHover(int step);
    void updateSize();

    int hoverIndex() const noexcept { return hoverIndex_; }
    void setHoverIndex(int index) noexcept { hoverIndex_ = index; }
    int listWidth() const noexcept { return listWidth_; }
    int listHeight() const noexcept { return listHeight_; }
    int rowHeight() const noexcept { return rowHeight_; }
    int padding() const noexcept { return padding_; }
    int textLeft() const noexcept { return textLeft_; }
    int textRight() const noexcept { return textRight_; }

    RySize sizeHint() const override { return {listWidth_, listHeight_}; }

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent* event) override;

private:
    int textWidth_(const RyString& text) const;

    RyPointer<RyMenu> menu_;
    int hoverIndex_ = -1;
    int rowHeight_ = 28;
    int padding_ = 4;
    int minWidth_ = 220;
    int textLeft_ = 28;
    int textRight_ = 12;
    int listWidth_ = 220;
    int listHeight_ = 0;
};
