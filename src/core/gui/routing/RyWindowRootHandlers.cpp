/*
 * Turns a native window's input records into widget events and sends them through the routing
 * functions. Mouse button and move handlers build the event with mouseEventFor and hand it to
 * dispatchMouseEvent; key and wheel handlers choose the target themselves and call the deliver
 * functions. Tool tip, cursor and hover clean-up run through optional hooks around that. Since an
 * event handler may delete the root, code that needs it after a delivery holds it weakly.
 */
#include "core/gui/routing/RyWindowRootHandlers.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/routing/RyRoutingHooks.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"
#include "core/platform/gui/InputModifiers.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyGuardedCallback.h"

namespace ry::gui {

namespace {

void hideToolTip()
{
    if (hooks::hideToolTip) {
        hooks::hideToolTip();
    }
}

// The root must not be null. For a record at x 10, a root at windowX 5 and a screen origin of 100,
// the global x is 115.
MouseEvent mouseEventFor(RyWidget* root, int type, const RyMouseEvent& record, RyMouseButton button)
{
    MouseEvent event(type, record.x, record.y, button, record.ctrl, record.shift, record.alt);
    const RyWidget::Point origin = root->windowScreenOrigin();
    event.setGlobalPosition(record.x + root->windowX() + origin.x, record.y + root->windowY() + origin.y);
    return event;
}

}  // namespace

void handleWindowKeyPress(RyWidget* root, const RyKeyEvent& record)
{
    if (root == nullptr) {
        return;
    }
    hideToolTip();
    // A named local, so it lives until the function returns and spans the shortcut step as well as
    // the delivery.
    const ry::plat::gui::DeliveredInputModifiers delivered(record.shift);
    KeyEvent event(record.key, record.ctrl, record.shift, record.alt, record.text, record.separateText,
                   Event::KeyPress);
    RyPointer<RyWidget> rootAlive(root);
    bool accepted = false;
    if (root->isVisible()) {
        RyWidget* focus = keyFocusTarget(root);
        accepted = deliverKeyEvent(root, focus != nullptr ? focus : root, event);
    }
    // A hidden root gets no key delivery but its shortcuts are still tried. Delivery marks only
    // copies, so `event` is still unaccepted here; dispatchShortcut would refuse it otherwise.
    if (!accepted && !rootAlive.isNull()) {
        (void)dispatchShortcut(root, event);
    }
}

void handleWindowKeyRelease(RyWidget* root, const RyKeyEvent& record)
{
    if (root == nullptr || !root->isVisible()) {
        return;
    }
    const ry::plat::gui::DeliveredInputModifiers delivered(record.shift);
    // A release carries no text and has no fallback to shortcuts.
    const KeyEvent event(record.key, record.ctrl, record.shift, record.alt, 0, false, Event::KeyRelease);
    RyWidget* focus = keyFocusTarget(root);
    (void)deliverKeyEvent(root, focus != nullptr ? focus : root, event);
}

void handleWindowMousePress(RyWidget* root, const RyMouseEvent& record)
{
    if (root == nullptr) {
        return;
    }
    hideToolTip();
    const ry::plat::gui::DeliveredInputModifiers delivered(record.shift);
    (void)dispatchMouseEvent(root, mouseEventFor(root, Event::MouseButtonPress, record, record.button));
}

void handleWindowMouseDoubleClick(RyWidget* root, const RyMouseEvent& record)
{
    if (root != nullptr) {
        // This is not a press, so dispatchMouseEvent neither moves the focus nor starts a grab for
        // it.
        const ry::plat::gui::DeliveredInputModifiers delivered(record.shift);
        (void)dispatchMouseEvent(root, mouseEventFor(root, Event::MouseButtonDblClick, record, record.button));
    }
}

void handleWindowMouseRelease(RyWidget* root, const RyMouseEvent& record)
{
    if (root != nullptr) {
        const ry::plat::gui::DeliveredInputModifiers delivered(record.shift);
        (void)dispatchMouseEvent(root, mouseEventFor(root, Event::MouseButtonRelease, record, record.button));
    }
}

void handleWindowMouseMove(RyWidget* root, const RyMouseEvent& record)
{
    if (root == nullptr) {
        return;
    }
    RyPointer<RyWidget> rootAlive(root);
    const ry::plat::gui::DeliveredInputModifiers delivered(record.shift);
    const bool accepted =
        dispatchMouseEvent(root, mouseEventFor(root, Event::MouseMove, record, RyMouseButton::None));
    // A move handler may have closed the window, and both hooks below are given the root.
    if (rootAlive.isNull()) {
        return;
    }
    // The cursor is reset only after a move nobody accepted, so this step leaves an accepting
    // widget's cursor alone.
    if (!accepted && hooks::resetArrowCursor) {
        hooks::resetArrowCursor(root);
    }
    if (hooks::toolTipHoverUpdate) {
        hooks::toolTipHoverUpdate(root, nullptr, record.x, record.y);
    }
}

void handleWindowMouseLeave(RyWidget* root)
{
    if (root != nullptr && hooks::clearHover) {
        hooks::clearHover(root);
    }
    // Needs no root, so it runs even when the hover step was skipped.
    hideToolTip();
}

void handleWindowWheel(RyWidget* root, const RyMouseEvent& record)
{
    if (root == nullptr || !root->isVisible()) {
        return;
    }
    WheelEvent event(record.x, record.y, record.wheelDelta, record.ctrl, record.shift, record.alt);
    const RyWidget::Point origin = root->windowScreenOrigin();
    event.setGlobalPosition(record.x + root->windowX() + origin.x, record.y + root->windowY() + origin.y);
    // Hit-tested afresh, so a mouse grab does not redirect the wheel.
    RyWidget* hit = root->childAt(record.x, record.y);
    (void)deliverWheelEvent(root, hit != nullptr ? hit : root, event);
}

// Forwards to the global function of the same name with lane 1 filled in.
void postGuardedCallback(RyObject* object, std::function<void(RyObject*)> callable)
{
    ::postGuardedCallback(object, std::move(callable), 1);
}

}  // namespace ry::gui
