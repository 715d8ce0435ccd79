/*
 * Keeps three pieces of window-wide state in step with the widget tree: which widget has the
 * focus, which one grabs the mouse, and which native window each widget refers to. Focus lives in
 * one table shared by all windows, while the grab is stored on the window's root widget. Both hold
 * plain addresses with a serial, checked before the address is handed out. Hiding, destroying or
 * moving a widget to another window therefore has to update this state as well. Events arrive
 * through event(), which passes them to the virtual handlers by type.
 */
#include "core/gui/widgets/RyWidget.h"

#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/MoveEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/platform/RyPlatformWindow.h"

#include <map>

namespace {

// Does not own the widget. The address alone proves nothing once the widget is gone; the serial
// has to match too.
struct FocusEntry {
    RyWidget* widget = nullptr;
    std::uint64_t serial = 0;
};

// Window key -> focused widget. GUI thread only, like every widget.
std::map<void*, FocusEntry>& focusTable()
{
    static std::map<void*, FocusEntry> table;
    return table;
}

// Also removes an entry whose widget has died, so a lookup can change the table; iterators to that
// entry do not survive the call.
RyWidget* liveFocus(void* key)
{
    auto& table = focusTable();
    const auto it = table.find(key);
    if (it == table.end()) {
        return nullptr;
    }
    if (!RyObject::isAlive(it->second.widget, it->second.serial)) {
        table.erase(it);
        return nullptr;
    }
    return it->second.widget;
}

RyWidget* asWidget(RyObject* object)
{
    return dynamic_cast<RyWidget*>(object);
}

// An object counts as its own ancestor. setVisible needs this for a grabber that is itself hidden,
// and focusedDescendant for a widget that has the focus itself.
bool isAncestorOf(const RyWidget* ancestor, const RyObject* object)
{
    for (const RyObject* o = object; o != nullptr; o = o->parent()) {
        if (o == ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

RyWidget::RyWidget(RyWidget* parent) : RyObject(parent)
{
    if (parent != nullptr) {
        nativeWindow_ = parent->nativeWindow_;
    }
}

RyWidget::~RyWidget()
{
    // Looks under focusKey_ rather than the present window handle, because setNativeWindowHandle
    // can change the handle without moving the entry. The address check spares an entry that
    // another widget has since taken over.
    if (hasFocus()) {
        auto& table = focusTable();
        const auto it = table.find(focusKey_);
        if (it != table.end() && it->second.widget == this) {
            table.erase(it);
        }
    }
}

void RyWidget::setVisible(bool visible)
{
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    if (!visible) {
        // Hiding the window root, the grabber or one of its ancestors ends
        // the window's grab.
        RyWidget* root = windowRoot();
        // The grabber has to be asked of the root, since that is where the grab is kept; this
        // widget's own grabber_ is normally unset.
        RyWidget* grabber = root->mouseGrabber();
        if (this == root || (grabber != nullptr && isAncestorOf(this, grabber))) {
            root->setMouseGrabber(nullptr);
            root->setGrabButtons(0);
        }
    }
}

// The table entry and the Focus flag change together here; setting the flag alone through setFlag
// would leave the table behind.
void RyWidget::setFocus(bool focus)
{
    void* key = nativeWindow_.handle;
    if (focus) {
        RyWidget* previous = liveFocus(key);
        if (previous == this) {
            return;
        }
        // Only the flag needs clearing when both share a key, as the previous widget's entry is
        // overwritten just below.
        if (previous != nullptr) {
            previous->setFlag(Focus, false);
        }
        focusTable()[key] = FocusEntry{this, serial()};
        focusKey_ = key;
        setFlag(Focus, true);
        return;
    }
    if (!hasFocus()) {
        return;
    }
    // The entry is erased only if it still names this widget, but the flag drops either way.
    if (liveFocus(focusKey_) == this) {
        focusTable().erase(focusKey_);
    }
    setFlag(Focus, false);
}

RyWidget* RyWidget::focusedDescendant() const
{
    RyWidget* focused = liveFocus(nativeWindow_.handle);
    return focused != nullptr && isAncestorOf(this, focused) ? focused : nullptr;
}

// The old entry must go before focusKey_ is overwritten, as that key is the only record of where
// it sits.
void RyWidget::reregisterFocus()
{
    if (!hasFocus()) {
        return;
    }
    auto& table = focusTable();
    const auto it = table.find(focusKey_);
    if (it != table.end() && it->second.widget == this) {
        table.erase(it);
    }
    focusKey_ = nativeWindow_.handle;
    table[focusKey_] = FocusEntry{this, serial()};
}

// Unlike windowRoot, this climbs past native window boundaries to the outermost widget. The climb
// ends at the first parent that is null or not a widget.
RyWidget::Point RyWidget::windowScreenOrigin() const
{
    const RyWidget* top = this;
    while (RyWidget* parent = asWidget(top->parent())) {
        top = parent;
    }
    if (top->nativeWindow_.window == nullptr) {
        return {};
    }
    const RyPlatformWindow::Origin origin = top->nativeWindow_.window->clientScreenOrigin();
    return {origin.x, origin.y};
}

RyWidget* RyWidget::windowRoot()
{
    RyWidget* widget = this;
    while (RyWidget* parent = asWidget(widget->parent())) {
        // Compares handle and window object both; a difference in either ends the climb, leaving
        // the last widget that shares this one's window.
        if (!(parent->nativeWindow_ == widget->nativeWindow_)) {
            break;
        }
        widget = parent;
    }
    return widget;
}

// The point is passed down unchanged because all geometry is in window coordinates. A child is
// searched only if its own rectangle holds the point, so a grandchild reaching outside its parent
// is not found there.
RyWidget* RyWidget::childAt(std::int32_t x, std::int32_t y) const
{
    const RyList<RyObject*>& kids = children();
    // Testing before decrementing keeps the unsigned index from wrapping: size 3 visits 2, 1, 0,
    // and an empty list visits nothing.
    for (std::size_t i = kids.size(); i-- > 0;) {
        RyWidget* child = asWidget(kids[i]);
        if (child == nullptr || !child->isVisible() || !child->geometry_.contains(x, y)) {
            continue;
        }
        RyWidget* deeper = child->childAt(x, y);
        return deeper != nullptr ? deeper : child;
    }
    return nullptr;
}

void RyWidget::setNativeWindow(const RyNativeWindowRef& ref)
{
    const bool focused = hasFocus();
    // Must come before reregisterFocus, which takes the new key from nativeWindow_.
    nativeWindow_ = ref;
    if (focused) {
        reregisterFocus();
    }
    const RyList<RyObject*>* kids = &children();
    // With children A, B, C, if B leaves during its call at index 1, C moves to index 1 and the
    // index stays put, so C is still visited.
    for (std::size_t i = 0; i < kids->size();) {
        RyObject* child = (*kids)[i];
        if (RyWidget* widget = asWidget(child)) {
            widget->setNativeWindow(ref);
        }
        kids = &children();
        // A child that left the list during the call moved its successor to
        // this index, which is visited next.
        if (i < kids->size() && (*kids)[i] == child) {
            ++i;
        }
    }
}

RyWidget* RyWidget::mouseGrabber() const
{
    return grabber_ != nullptr && RyObject::isAlive(grabber_, grabberSerial_) ? grabber_ : nullptr;
}

// Takes no ownership. The serial is read now, while the grabber is known to live, so mouseGrabber
// can later answer null once it has died.
void RyWidget::setMouseGrabber(RyWidget* grabber)
{
    grabber_ = grabber;
    grabberSerial_ = grabber != nullptr ? grabber->serial() : 0;
}

namespace {

// The handler runs only when the event really is of the class its code
// names; a foreign RyEvent reusing a code goes to RyObject::event.
template <typename E, typename Handler>
bool deliverAs(RyEvent* event, Handler handler)
{
    E* typed = dynamic_cast<E*>(event);
    if (typed == nullptr) {
        return false;
    }
    handler(typed);
    return true;
}

}  // namespace

// A true result means a handler ran, not that it accepted the event. Null gives false.
bool RyWidget::event(RyEvent* event)
{
    if (event == nullptr) {
        return false;
    }
    bool handled = false;
    switch (event->type()) {
    case Event::KeyPress: handled = deliverAs<KeyEvent>(event, [this](KeyEvent* e) { keyPressEvent(e); }); break;
    case Event::KeyRelease: handled = deliverAs<KeyEvent>(event, [this](KeyEvent* e) { keyReleaseEvent(e); }); break;
    case Event::MouseButtonPress:
        handled = deliverAs<MouseEvent>(event, [this](MouseEvent* e) { mousePressEvent(e); });
        break;
    case Event::MouseButtonDblClick:
        handled = deliverAs<MouseEvent>(event, [this](MouseEvent* e) { mouseDoubleClickEvent(e); });
        break;
    case Event::MouseMove: handled = deliverAs<MouseEvent>(event, [this](MouseEvent* e) { mouseMoveEvent(e); }); break;
    case Event::MouseButtonRelease:
        handled = deliverAs<MouseEvent>(event, [this](MouseEvent* e) { mouseReleaseEvent(e); });
        break;
    case Event::Wheel: handled = deliverAs<WheelEvent>(event, [this](WheelEvent* e) { wheelEvent(e); }); break;
    case Event::Paint: handled = deliverAs<PaintEvent>(event, [this](PaintEvent* e) { paintEvent(e); }); break;
    case Event::Move: handled = deliverAs<MoveEvent>(event, [this](MoveEvent* e) { moveEvent(e); }); break;
    case Event::Resize: handled = deliverAs<ResizeEvent>(event, [this](ResizeEvent* e) { resizeEvent(e); }); break;
    case Event::Close: handled = deliverAs<CloseEvent>(event, [this](CloseEvent* e) { closeEvent(e); }); break;
    case Event::Show: handled = deliverAs<Event>(event, [this](Event* e) { showEvent(e); }); break;
    case Event::Hide: handled = deliverAs<Event>(event, [this](Event* e) { hideEvent(e); }); break;
    default: break;
    }
    // RyObject::event is reached only when no handler ran, which includes an event whose class did
    // not match its type code.
    return handled || RyObject::event(event);
}

// Two widgets whose references are both null compare as the same window.
bool sameNativeWindow(const RyWidget* a, const RyWidget* b)
{
    return a != nullptr && b != nullptr && a->nativeWindow() == b->nativeWindow();
}
