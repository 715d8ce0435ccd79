/*
 * Runs pop-up menus as ordinary widgets in the application's window: it creates the overlay and
 * the lists on demand, places them, chains sub-menus and closes them again. showAt() builds
 * missing widgets through ensurePopup_(), emits aboutToShow, then sizes and shows the list.
 * Sub-menus borrow the outermost menu's overlay, so list rectangles of a chain compare in one
 * coordinate system. Overlay events lead back into the menu: a press outside or Escape ends in
 * closeRootMenu(), and moves drive the timer of anchored menus. Signal handlers may destroy the
 * objects involved, so guards and weak pointers are tested after an emission.
 */
#include "core/gui/widgets/RyMenu.h"

#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>

namespace {

// A list's rectangle in its overlay's (the root widget's) coordinates.
RyRect menuListRectInOverlay(const RyWidget* list, const RyWidget* overlay)
{
    // Works through window coordinates: a list at (230, 90) under an overlay at (0, 30) comes out
    // at (230, 60). Without an overlay the result stays in window coordinates.
    const int ox = overlay != nullptr ? overlay->windowX() : 0;
    const int oy = overlay != nullptr ? overlay->windowY() : 0;
    return {list->windowX() - ox, list->windowY() - oy, list->width(), list->height()};
}

bool menuRectHolds(const RyRect& r, int x, int y)
{
    // Both edges count as inside: x 10 with width 100 holds 10 through 110. Rectangles that touch
    // therefore leave no gap for the pointer between them.
    return x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height;
}

}  // namespace

RyMenu::RyMenu(RyObject* parent) : RyObject(parent) {}

RyMenu::~RyMenu()
{
    // The list lives under the overlay and the overlay under the root
    // widget, not under the menu: take both down now, or every menu made and
    // dropped would leave them behind.
    if (RyWidget* list = popupList_.data()) {
        // The pointer is weak, so a list destroyed earlier reads null and is not deleted twice.
        delete list;
    }
    // A sub-menu had this flag cleared in ensurePopup_(), so destroying it leaves the outermost
    // menu's overlay standing.
    if (ownsOverlay_) {
        if (RyWidget* overlay = overlay_.data()) {
            delete overlay;
        }
    }
    if (RyWidget* root = rootWidget_.data()) {
        RyObject::disconnect(root, this);
    }
}

RyMenu::PopupOverlay* RyMenu::overlay() const noexcept
{
    // The member is stored as a RyWidget pointer; the cast holds because ensurePopup_() puts
    // nothing but a PopupOverlay, its own or the root menu's, into it.
    return static_cast<PopupOverlay*>(overlay_.data());
}

RyMenu::PopupList* RyMenu::popupList() const noexcept
{
    return static_cast<PopupList*>(popupList_.data());
}

RyTimer* RyMenu::closeTimer() const noexcept
{
    return static_cast<RyTimer*>(closeTimer_.data());
}

void RyMenu::setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer)
{
    measurer_ = std::move(measurer);
}

RyAction* RyMenu::addAction(const RyString& text)
{
    auto* action = new RyAction(text, this);
    addAction(action);
    return action;
}

RyAction* RyMenu::addAction(const RyString& text, std::function<void()> callable)
{
    auto* action = new RyAction(text, this);
    if (callable) {
        RyObject::connectWithContext(action, &RyAction::triggered, this,
                                     [callable = std::move(callable)](bool) { callable(); });
    }
    addAction(action);
    return action;
}

void RyMenu::addAction(RyAction* action)
{
    if (action == nullptr) {
        return;
    }
    // An action that has a parent keeps that owner. Duplicates are not filtered: adding an action
    // twice gives two rows.
    if (action->parent() == nullptr) {
        action->setParent(this);
    }
    actions_.append(RyPointer<RyAction>(action));
    RyObject::connectWithContext(action, &RyAction::changed, this, [this]() {
        // The list is looked up when the signal arrives, as it may be created after this
        // connection is made or be gone by then.
        if (PopupList* list = popupList()) {
            list->updateSize();
            list->update();
        }
    });
    if (PopupList* list = popupList()) {
        list->updateSize();
        list->update();
    }
}

RyMenu* RyMenu::rootMenu(RyMenu* menu)
{
    if (menu == nullptr) {
        return nullptr;
    }
    RyMenu* root = menu;
    // Stops at the first parent that is not a menu, so a menu hung directly on a widget is its own
    // root.
    while (auto* parent = dynamic_cast<RyMenu*>(root->parent())) {
        root = parent;
    }
    return root;
}

void RyMenu::ensurePopup_()
{
    // The pointers are weak, so this test fails again once one of the widgets was destroyed, and
    // the missing pieces are rebuilt below.
    if (rootWidget_ && overlay_ && popupList_) {
        return;
    }
    RyMenu* root = rootMenu(this);
    if (root != this) {
        // The outermost menu needs its overlay first, because this menu's list becomes a child of
        // it.
        root->ensurePopup_();
        rootWidget_ = root->rootWidget_;
        overlay_ = root->overlay_;
        ownsOverlay_ = false;
        if (overlay_ && !popupList_) {
            auto* list = new PopupList(this, overlay_.data());
            list->hide();
            popupList_ = list;
        }
        return;
    }
    RyWidget* top = nullptr;
    for (RyObject* o = parent(); o != nullptr; o = o->parent()) {
        if (auto* widget = dynamic_cast<RyWidget*>(o)) {
            // No break here: later ancestors overwrite earlier ones, so for a bar inside a panel
            // inside a window the loop ends with the window.
            top = widget;
        }
    }
    // Without a widget among the ancestors there is nowhere to draw; showAt() then returns before
    // it emits aboutToShow.
    if (top == nullptr) {
        return;
    }
    rootWidget_ = top;
    if (!overlay_) {
        auto* overlay = new PopupOverlay(this, top, top);
        overlay->hide();
        overlay->setGeometry(0, 0, top->width(), top->height());
        overlay_ = overlay;
        ownsOverlay_ = true;
    }
    if (!popupList_) {
        auto* list = new PopupList(this, overlay_.data());
        list->hide();
        popupList_ = list;
    }
    // This function can run again after the overlay was destroyed; the flag prevents a second
    // connection to the same signal.
    if (!resizeConnected_) {
        RyObject::connectWithContext(top, &RyWidget::resized, this,
                                     [this](int width, int height) { onRootResized_(width, height); });
        resizeConnected_ = true;
    }
}

void RyMenu::onRootResized_(int width, int height)
{
    if (RyWidget* overlay = overlay_.data()) {
        overlay->setGeometry(0, 0, width, height);
    }
}

void RyMenu::showAt(int x, int y)
{
    ensurePopup_();
    if (!rootWidget_ || !overlay_ || !popupList_) {
        return;
    }
    // Handlers of aboutToShow may still add actions or delete objects, so the widgets are fetched
    // and measured after it returns.
    const RyAliveGuard self(this);
    aboutToShow();
    if (self.gone() || !rootWidget_ || !overlay_ || !popupList_) {
        return;
    }
    RyWidget* root = rootWidget_.data();
    RyWidget* overlay = overlay_.data();
    PopupList* list = popupList();
    overlay->setGeometry(0, 0, root->width(), root->height());
    // A child added to the root after the first opening must not cover the
    // open menu.
    overlay->raise();
    if (self.gone() || !overlay_ || !popupList_) {
        return;
    }
    list->updateSize();
    // With a root 800 wide and a list 220 wide, maxX is 578: a request for x 700 gives 578, and
    // one for x 1 gives 2. The vertical axis works the same way.
    const int maxX = std::max(0, root->width() - list->listWidth() - 2);
    const int maxY = std::max(0, root->height() - list->listHeight() - 2);
    const int lx = x < 2 ? 2 : std::min(x, maxX);
    const int ly = y < 2 ? 2 : std::min(y, maxY);
    list->setGeometry(lx, ly, list->listWidth(), list->listHeight());
    overlay->show();
    list->show();
    if (overlay_ && popupList_) {
        overlay->update();
        list->update();
    }
}

void RyMenu::popup(int x, int y, const RyRect& anchor)
{
    // Stored before showAt(), so the anchor is in force by the time the list appears. close()
    // clears it, so an anchored menu needs popup() again at its next opening.
    hasAnchorRect_ = true;
    anchorRect_ = anchor;
    showAt(x, y);
}

void RyMenu::close()
{
    const RyAliveGuard self(this);
    if (RyMenu* sub = openSubmenu_.data()) {
        // Forgotten before sub->close(), so a handler that re-enters this menu finds no open
        // sub-menu and does not close it a second time.
        openSubmenu_ = nullptr;
        openSubmenuIndex_ = -1;
        sub->close();
        if (self.gone()) {
            return;
        }
    }
    openSubmenu_ = nullptr;
    openSubmenuIndex_ = -1;
    if (RyTimer* timer = closeTimer(); timer != nullptr && timer->isActive()) {
        timer->stop();
    }
    hasAnchorRect_ = false;
    anchorRect_ = RyRect(0, 0, 0, 0);
    // A hidden list emits no aboutToHide, so closing a closed menu is silent. The signal comes
    // before hide(), which means its handlers still see isOpen() as true.
    if (PopupList* list = popupList(); list != nullptr && list->getVisible()) {
        aboutToHide();
        if (self.gone()) {
            return;
        }
        if (PopupList* still = popupList()) {
            still->hide();
        }
    }
    // A closing sub-menu leaves the shared overlay up, since the menus above it may still show
    // their lists there.
    if (ownsOverlay_) {
        if (RyWidget* overlay = overlay_.data(); overlay != nullptr && overlay->getVisible()) {
            overlay->hide();
        }
    }
}

void RyMenu::closeRootMenu(RyMenu* menu)
{
    if (RyMenu* root = rootMenu(menu)) {
        root->close();
    }
}

void RyMenu::closeSubmenu()
{
    RyMenu* sub = openSubmenu_.data();
    openSubmenu_ = nullptr;
    openSubmenuIndex_ = -1;
    if (sub != nullptr) {
        sub->close();
    }
}

bool RyMenu::isOpen() const
{
    const PopupList* list = popupList();
    return list != nullptr && list->getVisible();
}

void RyMenu::activateAction(RyAction* action)
{
    // A row with a sub-menu is opened through syncSubmenu() and cannot be triggered itself.
    if (action == nullptr || action->isSeparator() || !action->isEnabled() || action->hasMenu()) {
        return;
    }
    const RyPointer<RyMenu> self(this);
    const RyPointer<RyAction> alive(action);
    // Closing first lets the action's handlers run with the chain already down. Handlers of
    // aboutToHide may delete the menu or the action, hence the weak pointers checked afterwards.
    closeRootMenu(this);
    if (alive) {
        alive->trigger();
    }
    if (self && alive) {
        triggered(alive.data());
    }
}

void RyMenu::syncSubmenu(int index, const RyRect& row)
{
    RyAction* action = nullptr;
    // An index outside the rows, such as -1, leaves the action null and ends in closeSubmenu(), as
    // does a row whose action was destroyed.
    if (index >= 0 && static_cast<std::size_t>(index) < actions_.size()) {
        action = actions_[static_cast<std::size_t>(index)].data();
    }
    if (action != nullptr && !action->isSeparator() && action->isEnabled() && action->hasMenu()) {
        openSubmenuFor_(action->menu(), row.y, index);
        return;
    }
    closeSubmenu();
}

void RyMenu::openSubmenuFor_(RyMenu* submenu, int rowY, int index)
{
    const RyAliveGuard self(this);
    // Returning to the row whose sub-menu is already open does not close it; showAt() below places
    // it again.
    if (submenu != openSubmenu_.data()) {
        closeSubmenu();
        if (self.gone()) {
            return;
        }
        openSubmenu_ = submenu;
        openSubmenuIndex_ = index;
    }
    const RyPointer<RyMenu> sub(submenu);
    // The sub-menu's list must exist before placement, because its width decides on which side it
    // opens.
    submenu->ensurePopup_();
    PopupList* subList = submenu->popupList();
    PopupList* list = popupList();
    if (subList == nullptr || list == nullptr) {
        return;
    }
    subList->updateSize();
    const RyRect g = menuListRectInOverlay(list, overlay_.data());
    int x = g.x + g.width + 4;
    if (RyWidget* root = rootWidget_.data()) {
        const int sw = subList->listWidth();
        // Flips to the left when the right side is too narrow and the left has room. With a root
        // 800 wide, this list at x 500 and both lists 220 wide, x is 724, beyond the limit of 578,
        // so it becomes 500 - 220 - 4 = 276. If neither side fits, showAt() clamps the right-hand
        // position.
        if (x > std::max(0, root->width() - sw - 2) && g.x - sw - 4 >= 2) {
            x = g.x - sw - 4;
        }
    }
    submenu->showAt(x, g.y + rowY);
}

bool RyMenu::isNearOpenSubmenu(int x, int y) const
{
    const PopupList* list = popupList();
    if (list == nullptr || !openSubmenu_) {
        return false;
    }
    RyRect box = menuListRectInOverlay(list, overlay_.data());
    // Grows one bounding box over the chain, gaps included: lists spanning x 0 to 220 and 224 to
    // 444 give 0 to 444, and the margin then accepts -8 to 452. The pointer can cross the gap
    // towards a sub-menu and still count as near.
    for (const RyMenu* m = openSubmenu_.data(); m != nullptr; m = m->openSubmenu_.data()) {
        const PopupList* l = m->popupList();
        if (l == nullptr || !l->getVisible()) {
            break;
        }
        const RyRect r = menuListRectInOverlay(l, overlay_.data());
        const int left = std::min(box.x, r.x);
        const int top = std::min(box.y, r.y);
        const int right = std::max(box.x + box.width, r.x + r.width);
        const int bottom = std::max(box.y + box.height, r.y + r.height);
        box = RyRect(left, top, right - left, bottom - top);
    }
    return x >= box.x - 8 && x <= box.x + box.width + 8 && y >= box.y - 8 && y <= box.y + box.height + 8;
}

bool RyMenu::popupsContain(int x, int y) const
{
    // Walks downwards from this menu; lists of parent menus are not tested, which is why
    // rootPopupsContain() starts at the outermost menu.
    for (const RyMenu* m = this; m != nullptr; m = m->openSubmenu_.data()) {
        const PopupList* l = m->popupList();
        if (l != nullptr && l->getVisible() && menuRectHolds(menuListRectInOverlay(l, overlay_.data()), x, y)) {
            return true;
        }
    }
    return false;
}

bool RyMenu::rootPopupsContain(int x, int y) const
{
    const RyMenu* root = rootMenu(const_cast<RyMenu*>(this));
    return root->popupsContain(x, y);
}

bool RyMenu::anchorContains(int x, int y) const
{
    return hasAnchorRect_ && menuRectHolds(anchorRect_, x, y);
}

void RyMenu::trackPointer(int x, int y)
{
    // Recorded on every call, because closeCheck_() later judges by the last position reported
    // here.
    lastPointerX_ = x;
    lastPointerY_ = y;
    if (!hasAnchorRect_) {
        return;
    }
    if (rootPopupsContain(x, y) || anchorContains(x, y)) {
        if (RyTimer* timer = closeTimer(); timer != nullptr && timer->isActive()) {
            timer->stop();
        }
        return;
    }
    // Further moves outside do not restart a running timer, so the delay counts from the first of
    // them.
    startCloseTimer_();
}

void RyMenu::startCloseTimer_()
{
    if (!hasAnchorRect_) {
        return;
    }
    // Created on first need and then reused; as a child of the menu it goes away with it.
    if (!closeTimer_) {
        auto* timer = new RyTimer(180, this);
        timer->setSingleShot(true);
        RyObject::connectWithContext(timer, &RyTimer::timeout, this, [this]() { closeCheck_(); });
        closeTimer_ = timer;
    }
    if (RyTimer* timer = closeTimer(); !timer->isActive()) {
        timer->start();
    }
}

void RyMenu::closeCheck_()
{
    if (!hasAnchorRect_) {
        return;
    }
    // Tested again on expiry, since the lists or the recorded position may have changed while the
    // timer ran.
    if (rootPopupsContain(lastPointerX_, lastPointerY_) || anchorContains(lastPointerX_, lastPointerY_)) {
        return;
    }
    closeRootMenu(this);
}

void RyMenu::aboutToShow()
{
    // A signal here is a method whose body emits under its name and a key made from the member
    // function, so calling the method is the emission.
    emitSignalByNameAndKey("aboutToShow", RySignalKey::of(&RyMenu::aboutToShow));
}

void RyMenu::aboutToHide()
{
    emitSignalByNameAndKey("aboutToHide", RySignalKey::of(&RyMenu::aboutToHide));
}

void RyMenu::triggered(RyAction* action)
{
    emitSignalByNameAndKey("triggered", RySignalKey::of(&RyMenu::triggered), action);
}

// ---- PopupOverlay ---------------------------------------------------------------

RyMenu::PopupOverlay::PopupOverlay(RyMenu* menu, RyWidget* clickTarget, RyWidget* parent)
    : RyWidget(parent), menu_(menu), clickTarget_(clickTarget)
{
    setStyleSheet("RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }");
    // The overlay has to be able to take keyboard focus for keyPressEvent() to see Escape.
    setFocusPolicy(FocusPolicyEnum::Strong);
}

RyMenu::PopupOverlay::~PopupOverlay() = default;

namespace {

// The press again, through the window's routing from `target`, at the point
// the overlay saw (the overlay lies at the target's origin).
void replayMenuPress(RyWidget* overlay, RyWidget* target, const MouseEvent& press)
{
    // Converts from overlay to window to target coordinates. Button and modifiers are carried
    // over, so a Ctrl press arrives as one.
    const int x = press.x() + overlay->windowX() - target->windowX();
    const int y = press.y() + overlay->windowY() - target->windowY();
    const MouseEvent again(Event::MouseButtonPress, x, y, press.button(), press.ctrl(), press.shift(), press.alt());
    (void)ry::gui::dispatchMouseEvent(target, again);
}

}  // namespace

void RyMenu::PopupOverlay::mousePressEvent(MouseEvent* event)
{
    RyMenu* menu = menu_.data();
    if (event == nullptr || menu == nullptr) {
        return;
    }
    const int x = event->x();
    const int y = event->y();
    if (menu->rootPopupsContain(x, y)) {
        RyWidget::mousePressEvent(event);
        return;
    }
    // Closing and the replay run handlers that may delete the overlay or
    // the menu: the event is accepted first and nothing of either is
    // touched once it is gone.
    event->accept();
    const RyPointer<RyWidget> self(this);
    const RyPointer<RyWidget> target = clickTarget_;
    if (menu->hasAnchorRect() && menu->anchorContains(x, y)) {
        if (!target) {
            return;
        }
        // Hides just the overlay and leaves the menu to the receiver of the replay. Closing here
        // would emit aboutToHide, RyMenuBar would reset its open index, and the replayed press
        // would open the menu again instead of closing it.
        hide();
        if (self && target) {
            replayMenuPress(this, target.data(), *event);
        }
        return;
    }
    const RyPointer<RyMenu> menuAlive(menu);
    closeRootMenu(menu);
    // The overlay must still exist because replayMenuPress() reads its window position.
    if (self && menuAlive && target) {
        replayMenuPress(this, target.data(), *event);
    }
}

void RyMenu::PopupOverlay::mouseMoveEvent(MouseEvent* event)
{
    const RyAliveGuard self(this);
    RyWidget::mouseMoveEvent(event);
    if (self.gone() || event == nullptr) {
        return;
    }
    if (RyMenu* menu = menu_.data()) {
        menu->trackPointer(event->x(), event->y());
    }
}

void RyMenu::PopupOverlay::keyPressEvent(KeyEvent* event)
{
    if (event == nullptr || event->accepted() || event->key() != ry::gui::keys::kEscape) {
        return;
    }
    // Accepted before closing, because handlers run by the close may delete this overlay.
    event->accept();
    closeRootMenu(menu_.data());
}
