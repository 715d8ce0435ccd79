/*
 * Carries mouse, key and wheel events from a root widget to the widget that takes them. The
 * dispatch functions pick a target by grab, hover path, hit test or focus, and the deliver
 * functions pass it to bubble, which offers a fresh copy to the target and then to its parents
 * through deliverToWidget. The grabber and its held-button bits live on the window root, so
 * successive mouse events share them. A handler may delete widgets during a delivery, which is why
 * pointers are checked again afterwards.
 */
#include "core/gui/routing/RyInputRouting.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyRoutingHooks.h"
#include "core/gui/widgets/RyShortcut.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"

namespace ry::gui {

namespace {

// Climbs the parent chain from the object. A null object is in no subtree, and the root counts as
// inside its own.
bool isInSubtree(const RyObject* object, const RyWidget* root)
{
    for (const RyObject* o = object; o != nullptr; o = o->parent()) {
        if (o == root) {
            return true;
        }
    }
    return false;
}

// Walks from the target up, handing each widget the copy `makeCopy` builds
// for it. The next widget is held weakly before each delivery, so a handler
// that deletes it (or the whole dialog) ends the walk instead of leaving it
// on freed memory.
template <typename MakeCopy>
bool bubble(RyWidget* root, RyWidget* target, MakeCopy makeCopy, RyWidget** acceptedBy)
{
    RyWidget* current = target != nullptr ? target : root;
    RyPointer<RyWidget> rootAlive(root);
    while (current != nullptr) {
        const bool isRoot = current == root;
        RyPointer<RyWidget> next(isRoot ? nullptr : dynamic_cast<RyWidget*>(current->parent()));
        auto copy = makeCopy(current);
        // Handing over and accepting are separate: deliverToWidget reports the first, the flag on
        // this widget's own copy the second. The caller's event stays unmarked.
        if (deliverToWidget(current, &copy) && copy.isAccepted()) {
            if (acceptedBy != nullptr) {
                *acceptedBy = current;
            }
            return true;
        }
        // With the root gone, its address can no longer serve as the end mark or for converting
        // positions, so the walk ends even if the next widget still lives.
        if (isRoot || (root != nullptr && rootAlive.isNull())) {
            return false;
        }
        current = next.get();
    }
    return false;
}

// Key codes the shortcut kinds 2-12 stand for.
constexpr std::int32_t kKindKeys[] = {0x26, 0x28, 0x25, 0x27, 0x24, 0x23, 0x0D, 0x1B, 0x08, 0x2E, 0x20};

bool shortcutMatches(const RyShortcut& shortcut, const KeyEvent& event)
{
    if (!shortcut.enabled || shortcut.kind == 0) {
        return false;
    }
    if (shortcut.ctrl != event.ctrl() || shortcut.shift != event.shift() || shortcut.alt != event.alt()) {
        return false;
    }
    if (shortcut.kind == 1) {
        // Compared unsigned: a character of 0x80 and above would otherwise
        // turn negative and never match its key code.
        const auto code = static_cast<unsigned char>(shortcut.character);
        if (code == 0) {
            return false;
        }
        // Letters match by their upper-case code: 's' (0x73) becomes 0x53. Other characters keep
        // their value, so '5' needs key 0x35.
        const std::int32_t key = code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
        return event.key() == key;
    }
    if (shortcut.kind >= 2 && shortcut.kind <= 12) {
        // Kind 2 reads index 0 (0x26) and kind 12 index 10 (0x20); the range check has to stay in
        // step with the table's eleven entries.
        return event.key() == kKindKeys[shortcut.kind - 2];
    }
    return false;
}

}  // namespace

unsigned grabBit(int button)
{
    switch (button) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    default: return 0;
    }
}

bool deliverToWidget(RyWidget* widget, RyEvent* event)
{
    if (widget == nullptr || event == nullptr || !RyObject::isAlive(widget)) {
        return false;
    }
    // The result of notify is dropped: true here means only that the event was handed over.
    if (RyCoreApplication* app = RyCoreApplication::instance()) {
        (void)app->notify(widget, event);
        return true;
    }
    // A filter may delete the widget, so its life is checked again before event() is called. An
    // event taken by a filter still counts as delivered.
    RyPointer<RyWidget> alive(widget);
    if (RyObject::applyEventFilters(widget, event)) {
        return true;
    }
    if (alive.isNull()) {
        return false;
    }
    (void)widget->event(event);
    return true;
}


bool deliverMouseEvent(RyWidget* root, RyWidget* target, const MouseEvent& event, RyWidget** acceptedBy)
{
    return bubble(
        root, target, [&](RyWidget* widget) { return MouseEvent(event, root, widget); }, acceptedBy);
}

bool deliverWheelEvent(RyWidget* root, RyWidget* target, const WheelEvent& event)
{
    return bubble(
        root, target, [&](RyWidget* widget) { return WheelEvent(event, root, widget); }, nullptr);
}

bool deliverKeyEvent(RyWidget* root, RyWidget* target, const KeyEvent& event)
{
    return bubble(
        root, target, [&](RyWidget*) { return KeyEvent(event); }, nullptr);
}

bool dispatchMouseEvent(RyWidget* root, const MouseEvent& event)
{
    if (root == nullptr || !root->isVisible()) {
        return false;
    }
    RyWidget* candidate = nullptr;
    // Hover is updated even while a grab holds; the widget found becomes the target only when
    // there is no grabber.
    if (event.type() == Event::MouseMove && hooks::updateHoverPath) {
        candidate = hooks::updateHoverPath(root, event.x(), event.y());
    }
    RyWidget* windowRoot = root->windowRoot();
    RyWidget* grabber = windowRoot->mouseGrabber();
    // The held bits go with the grabber, so a button pressed under a lost grab does not count
    // towards the next one.
    if (grabber == nullptr || !isInSubtree(grabber, windowRoot) || !grabber->isVisible()) {
        windowRoot->setMouseGrabber(nullptr);
        windowRoot->setGrabButtons(0);
        grabber = nullptr;
    }
    auto hitTest = [&]() -> RyWidget* {
        RyWidget* hit = root->childAt(event.x(), event.y());
        return hit != nullptr ? hit : root;
    };
    RyWidget* target = nullptr;
    switch (event.type()) {
    case Event::MouseButtonPress:
        target = windowRoot->grabButtons() != 0 && grabber != nullptr ? grabber
                 : candidate != nullptr                                ? candidate
                                                                       : hitTest();
        break;
    case Event::MouseMove:
    case Event::MouseButtonRelease:
        target = grabber != nullptr ? grabber : candidate != nullptr ? candidate : hitTest();
        break;
    // Double clicks come through here: they ignore the grabber and go to the widget under the
    // pointer.
    default: target = candidate != nullptr ? candidate : hitTest(); break;
    }
    RyPointer<RyWidget> windowRootAlive(windowRoot);
    if (event.type() == Event::MouseButtonPress && target->focusPolicy() != FocusPolicyEnum::NoFocus) {
        target->setFocus(true);
    }
    RyWidget* acceptedBy = nullptr;
    const bool accepted = deliverMouseEvent(root, target, event, &acceptedBy);
    // The handler may have closed the window. The grab state lives on the window root, so it must
    // not be touched then.
    if (windowRootAlive.isNull()) {
        return accepted;
    }
    const int button = static_cast<int>(event.button());
    // The acceptor may be an ancestor of the target, and it is the acceptor that gets the grab. It
    // may also have died in its own handler, hence the life check.
    if (event.type() == Event::MouseButtonPress && button != 0 && accepted && acceptedBy != nullptr &&
        RyObject::isAlive(acceptedBy)) {
        windowRoot->setMouseGrabber(acceptedBy);
        windowRoot->setGrabButtons(windowRoot->grabButtons() | grabBit(button));
    }
    // Runs after delivery, so the last release still reaches the grabber. With left and right held
    // the bits are 1 | 2 = 3; releasing left leaves 2 and keeps the grabber, releasing right
    // leaves 0 and drops it.
    if (event.type() == Event::MouseButtonRelease && grabBit(button) != 0) {
        windowRoot->setGrabButtons(windowRoot->grabButtons() & ~grabBit(button));
        if (windowRoot->grabButtons() == 0) {
            windowRoot->setMouseGrabber(nullptr);
        }
    }
    return accepted;
}

bool dispatchKeyEvent(RyWidget* root, const KeyEvent& event)
{
    if (root == nullptr || !root->isVisible()) {
        return false;
    }
    RyWidget* focus = keyFocusTarget(root);
    return deliverKeyEvent(root, focus != nullptr ? focus : root, event);
}

bool dispatchWheelEvent(RyWidget* root, const WheelEvent& event)
{
    if (root == nullptr || !root->isVisible()) {
        return false;
    }
    RyWidget* hit = root->childAt(event.x(), event.y());
    return deliverWheelEvent(root, hit != nullptr ? hit : root, event);
}

bool dispatchShortcut(RyWidget* root, KeyEvent& event)
{
    if (root == nullptr || event.isAccepted()) {
        return false;
    }
    RyWidget* focus = keyFocusTarget(root);
    // The search starts at the focused widget, so the shortcut nearest to the focus wins over one
    // with the same keys further up. Within one widget the first matching child wins.
    for (RyWidget* widget = focus != nullptr ? focus : root; widget != nullptr;) {
        const RyList<RyObject*>& kids = widget->children();
        for (std::size_t i = 0; i < kids.size(); ++i) {
            auto* shortcut = dynamic_cast<RyShortcut*>(kids[i]);
            if (shortcut != nullptr && shortcutMatches(*shortcut, event)) {
                // The slot may delete the shortcut, its widget or the whole
                // window: nothing of the tree is touched after it.
                event.setAccepted(true);
                shortcut->activated();
                return true;
            }
        }
        if (widget == root) {
            break;
        }
        widget = dynamic_cast<RyWidget*>(widget->parent());
    }
    return false;
}

}  // namespace ry::gui
