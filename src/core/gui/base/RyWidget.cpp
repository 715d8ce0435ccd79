/*
 * Implements the widget base: properties, event dispatch, repaint requests, focus, hover, mouse
 * grab, the child tree and layout ownership. A setter such as setEnable() compares, stores, runs
 * its hook and then emits its signal, with an RyAliveGuard in between because handlers may delete
 * the widget. Hooks turn a change into a repaint request to the platform, or into Show and Hide
 * events that come back through event(). The hover chain and the grab live on the window root,
 * while focus entries are kept per window key outside the widget. Effective visibility and the
 * list of child widgets are cached and rebuilt on demand.
 */
#include "core/gui/base/RyWidget.h"

#include "core/gui/base/RyRectMath.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/base/RyWidgetPerf.h"
#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/MoveEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyOffsetPainter.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/routing/RyFocusTracking.h"
#include "core/gui/base/RyWidgetPlatform.h"

#include <algorithm>

using ry::gui::satAdd;
using ry::gui::satClampExtent;
using ry::gui::satSub;

namespace {

// Follows object parents rather than widget parents, so a plain RyObject in between does not break
// the chain. A null object gives false, even for a null ancestor.
bool isObjectAncestorOrSelf(const RyObject* ancestor, const RyObject* object)
{
    for (const RyObject* o = object; o != nullptr; o = o->parent()) {
        if (o == ancestor) {
            return true;
        }
    }
    return false;
}

// The handler runs only when the event really is of the class its code
// names; a foreign RyEvent reusing a code goes to RyObject::event.
template <typename E, typename Handler>
bool deliverAs(RyEvent* event, bool accept, Handler handler)
{
    E* typed = dynamic_cast<E*>(event);
    if (typed == nullptr) {
        return false;
    }
    // Set before the handler runs, so the handler can still take it back. Input events come with
    // accept false, which leaves the decision to the handler.
    if (accept) {
        typed->setAccepted(true);
    }
    handler(typed);
    return true;
}

}  // namespace

// The serial tells the recorded widget from a later one at the same address.
bool RyWidget::HoverEntry::alive() const
{
    return widget != nullptr && RyObject::isAlive(widget, serial);
}

RyWidget::PaintContext::PaintContext() = default;
RyWidget::PaintContext::PaintContext(PaintContext&&) noexcept = default;
RyWidget::PaintContext::~PaintContext() = default;

// ---- construction and destruction -------------------------------------------------

RyWidget::RyWidget(RyWidget* parent) : RyWidgetInterface(parent)
{
    // Each property hands over its storage and its setter, so a write through the property system
    // takes the same compare, hook and signal path as a direct call.
    focusPolicyRegistered_ = registerProperty<RyWidget>(
        "FocusPolicy", &focusPolicy_, [this](const FocusPolicyEnum& v) { setFocusPolicy(v); });
    toolTipsRegistered_ =
        registerProperty<RyWidget>("ToolTips", &toolTips_, [this](const RyString& v) { setToolTips(v); });
    enableRegistered_ = registerProperty<RyWidget>("Enable", &enable_, [this](const bool& v) { setEnable(v); });
    focusRegistered_ = registerProperty<RyWidget>("Focus", &focus_, [this](const bool& v) { setFocus(v); });
    hoverRegistered_ = registerProperty<RyWidget>("Hover", &hover_, [this](const bool& v) { setHover(v); });
    visibleRegistered_ =
        registerProperty<RyWidget>("Visible", &visible_, [this](const bool& v) { setVisible(v); });
    cursorRegistered_ =
        registerProperty<RyWidget>("Cursor", &cursor_, [this](const CursorType& v) { setCursor(v); });
    styleSheetRegistered_ =
        registerProperty<RyWidget>("StyleSheet", &styleSheet_, [this](const RyString& v) { setStyleSheet(v); });
    look_ = std::make_unique<RyWidgetLook>();

    setCursor(CursorType::Arrow);

    if (parent != nullptr) {
        invalidateStyleTree();
        parentWidget_ = parent;
        setNativeWindow(parent->nativeWindow_);
        // The child starts at the parent's own window position, that is at offset (0, 0) inside
        // it: a parent at (40, 30) puts it at (40, 30).
        moveToWindowPos(parent->geometry_.x, parent->geometry_.y);
    }
}

RyWidget::~RyWidget()
{
    // The layout dies with the other children; it must not reach back into
    // a widget that is half destroyed.
    if (RyAbstractLayout* installed = layout_.data()) {
        installed->setParentWidget(nullptr);
    }
    layout_.reset();
    ry::gui::eraseFocusEntriesOf(this);
    // Cleared directly and not through setFocusState(), so no hook or signal runs on an object
    // being destroyed.
    focus_ = false;
    // The children outlive this part (the object base deletes them later),
    // and code run by their destructors may hide or move a sibling: none of
    // them may reach this widget through the cached parent any more.
    for (RyObject* child : children()) {
        if (auto* widget = dynamic_cast<RyWidget*>(child)) {
            widget->parentWidget_ = nullptr;
        }
    }

    // The parent may be half destroyed (deleting its children): walk the
    // object parents as they are now, not the cached parent widget.
    RyWidget* root = this;
    for (RyObject* o = parent(); o != nullptr; o = o->parent()) {
        auto* widget = dynamic_cast<RyWidget*>(o);
        // The root is the last widget in an unbroken run of widget parents that share the native
        // window.
        if (widget == nullptr || !(widget->nativeWindow_ == root->nativeWindow_)) {
            break;
        }
        root = widget;
    }
    // A widget that is its own root takes its grab and chain with it; any other must remove its
    // entries from the root that outlives it.
    if (root != this) {
        if (root->grabber_ == this && root->grabberSerial_ == serial()) {
            root->grabber_ = nullptr;
            root->grabberSerial_ = 0;
            root->grabButtons_ = 0;
        }
        auto& chain = root->hoverChain_;
        chain.erase(std::remove_if(chain.begin(), chain.end(),
                                   [this](const HoverEntry& e) { return e.widget == this && e.serial == serial(); }),
                    chain.end());
    }
}

// ---- RyObject ------------------------------------------------------------------------

bool RyWidget::event(RyEvent* event)
{
    if (event == nullptr) {
        return false;
    }
    bool handled = false;
    switch (event->type()) {
    case Event::Paint:
        handled = deliverAs<PaintEvent>(event, true, [this](PaintEvent* e) { paintEvent(e); });
        break;
    case Event::Resize:
        handled = deliverAs<ResizeEvent>(event, true, [this](ResizeEvent* e) { resizeEvent(e); });
        break;
    case Event::Move:
        handled = deliverAs<MoveEvent>(event, true, [this](MoveEvent* e) { moveEvent(e); });
        break;
    case Event::KeyPress:
        handled = deliverAs<KeyEvent>(event, false, [this](KeyEvent* e) { keyPressEvent(e); });
        break;
    case Event::KeyRelease:
        handled = deliverAs<KeyEvent>(event, false, [this](KeyEvent* e) { keyReleaseEvent(e); });
        break;
    case Event::MouseButtonPress:
        handled = deliverAs<MouseEvent>(event, false, [this](MouseEvent* e) { mousePressEvent(e); });
        break;
    case Event::MouseButtonDblClick:
        handled = deliverAs<MouseEvent>(event, false, [this](MouseEvent* e) { mouseDoubleClickEvent(e); });
        break;
    case Event::MouseMove:
        handled = deliverAs<MouseEvent>(event, false, [this](MouseEvent* e) { mouseMoveEvent(e); });
        break;
    case Event::MouseButtonRelease:
        handled = deliverAs<MouseEvent>(event, false, [this](MouseEvent* e) { mouseReleaseEvent(e); });
        break;
    case Event::Wheel:
        handled = deliverAs<WheelEvent>(event, false, [this](WheelEvent* e) { wheelEvent(e); });
        break;
    case Event::Show: handled = deliverAs<Event>(event, true, [this](Event* e) { showEvent(e); }); break;
    case Event::Hide:
        // A hidden widget keeps neither grab nor hover, so both are given up before hideEvent().
        // Clearing the hover emits signals, and a slot may delete this widget, hence the guard.
        handled = deliverAs<Event>(event, true, [this](Event* e) {
            (void)releaseMouseGrab();
            const RyAliveGuard self(this);
            clearHover();
            if (self.alive()) {
                hideEvent(e);
            }
        });
        break;
    default: break;
    }
    // Handled means that a handler ran, not that the event was accepted: a mouse event the handler
    // ignored still answers true here.
    return handled || RyObject::event(event);
}

void RyWidget::addChild(RyObject* child)
{
    // Marks the cached widget list stale; childWidgets() rebuilds it on its next call.
    childrenChanged_ = true;
    RyObject::addChild(child);
}

void RyWidget::removeChild(RyObject* child)
{
    childrenChanged_ = true;
    RyObject::removeChild(child);
}

void RyWidget::onParentChanged(RyObject* newParent)
{
    // A parent that is not a widget gives null, which makes this widget the top for the walks over
    // parentWidget_.
    parentWidget_ = dynamic_cast<RyWidget*>(newParent);
    // The effective sheets below carry the old ancestors' rules.
    invalidateStyleTree();
    invalidateVisibilityCache();
    const RyAliveGuard self(this);
    if (parentWidget_ != nullptr) {
        RyWidget* parent = parentWidget_;
        setNativeWindow(parent->nativeWindow_);
        if (self.gone()) {
            return;
        }
        // The present position is taken as an offset inside the new parent: with the parent at
        // (100, 50) and geometry_ at (10, 20) the widget goes to (110, 70). The sums stop at the
        // int32 limits.
        moveToWindowPos(satAdd(parent->geometry_.x, geometry_.x), satAdd(parent->geometry_.y, geometry_.y));
        if (self.gone()) {
            return;
        }
    }
    if (focus_) {
        reregisterFocus();
    }
}

// ---- properties ------------------------------------------------------------------------

void RyWidget::setFocusPolicy(FocusPolicyEnum policy)
{
    if (focusPolicy_ == policy) {
        return;
    }
    // Stored before the hook and the signal, so both see the new value, and a slot that sets the
    // same value again ends at the comparison above.
    focusPolicy_ = policy;
    const RyAliveGuard self(this);
    onFocusPolicyChanged(policy);
    if (self.alive()) {
        FocusPolicyChanged(policy);
    }
}

void RyWidget::setToolTips(const RyString& text)
{
    // The sizes are compared first, so texts of different length need no comparison of their
    // content.
    if (toolTips_.size() == text.size() && toolTips_ == text) {
        return;
    }
    toolTips_ = text;
    const RyAliveGuard self(this);
    onToolTipsChanged(toolTips_);
    if (self.alive()) {
        ToolTipsChanged(toolTips_);
    }
}

void RyWidget::setEnable(bool enable)
{
    if (enable_ == enable) {
        return;
    }
    enable_ = enable;
    const RyAliveGuard self(this);
    onEnableChanged(enable);
    if (self.alive()) {
        EnableChanged(enable);
    }
}

void RyWidget::setHover(bool hover)
{
    if (hover_ == hover) {
        return;
    }
    hover_ = hover;
    const RyAliveGuard self(this);
    onHoverChanged(hover);
    if (self.alive()) {
        HoverChanged(hover);
    }
}

void RyWidget::setVisible(bool visible)
{
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    const RyAliveGuard self(this);
    onVisibleChanged(visible);
    if (self.alive()) {
        VisibleChanged(visible);
    }
}

void RyWidget::setCursor(CursorType cursor)
{
    if (cursor_ == cursor) {
        return;
    }
    cursor_ = cursor;
    const RyAliveGuard self(this);
    onCursorChanged(cursor);
    if (self.alive()) {
        CursorChanged(cursor);
    }
}

void RyWidget::setStyleSheet(const RyString& text)
{
    if (styleSheet_.size() == text.size() && styleSheet_ == text) {
        return;
    }
    styleSheet_ = text;
    const RyAliveGuard self(this);
    onStyleSheetChanged(styleSheet_);
    if (self.alive()) {
        StyleSheetChanged(styleSheet_);
    }
}

// Changes the flag and notifies, but leaves the window's focus entry alone; setFocus() records
// that entry before it comes here.
void RyWidget::setFocusState(bool focus)
{
    if (focus_ == focus) {
        return;
    }
    focus_ = focus;
    const RyAliveGuard self(this);
    onFocusChanged(focus);
    if (self.alive()) {
        FocusChanged(focus);
    }
}

void RyWidget::setFont(const RyFont& font)
{
    if (font_ == font) {
        return;
    }
    font_ = font;
    // Raised before the hook, so code run by the hook or the signal already meets the new
    // revision.
    ++styleRevision_;
    const RyAliveGuard self(this);
    onFontChanged(font_);
    if (self.alive()) {
        FontChanged(font_);
    }
}

// Signals go out under their name and under a key made from the member pointer. Renaming one means
// changing the string as well, since the compiler checks only the pointer.
void RyWidget::FocusPolicyChanged(FocusPolicyEnum policy)
{
    emitSignalByNameAndKey("FocusPolicyChanged", RySignalKey::of(&RyWidget::FocusPolicyChanged), policy);
}
void RyWidget::ToolTipsChanged(const RyString& text)
{
    emitSignalByNameAndKey("ToolTipsChanged", RySignalKey::of(&RyWidget::ToolTipsChanged), text);
}
void RyWidget::EnableChanged(bool enable)
{
    emitSignalByNameAndKey("EnableChanged", RySignalKey::of(&RyWidget::EnableChanged), enable);
}
void RyWidget::FocusChanged(bool focus)
{
    emitSignalByNameAndKey("FocusChanged", RySignalKey::of(&RyWidget::FocusChanged), focus);
}
void RyWidget::HoverChanged(bool hover)
{
    emitSignalByNameAndKey("HoverChanged", RySignalKey::of(&RyWidget::HoverChanged), hover);
}
void RyWidget::VisibleChanged(bool visible)
{
    emitSignalByNameAndKey("VisibleChanged", RySignalKey::of(&RyWidget::VisibleChanged), visible);
}
void RyWidget::CursorChanged(CursorType cursor)
{
    emitSignalByNameAndKey("CursorChanged", RySignalKey::of(&RyWidget::CursorChanged), cursor);
}
void RyWidget::FontChanged(const RyFont& font)
{
    emitSignalByNameAndKey("FontChanged", RySignalKey::of(&RyWidget::FontChanged), font);
}
void RyWidget::StyleSheetChanged(const RyString& text)
{
    emitSignalByNameAndKey("StyleSheetChanged", RySignalKey::of(&RyWidget::StyleSheetChanged), text);
}
void RyWidget::moved(int x, int y)
{
    emitSignalByNameAndKey("moved", RySignalKey::of(&RyWidget::moved), x, y);
}
void RyWidget::resized(int width, int height)
{
    emitSignalByNameAndKey("resized", RySignalKey::of(&RyWidget::resized), width, height);
}

// ---- hooks -------------------------------------------------------------------------------

void RyWidget::onFocusPolicyChanged(const FocusPolicyEnum& policy)
{
    const RyAliveGuard self(this);
    // A widget that may no longer take focus gives it up. The entry goes before the flag, so slots
    // of FocusChanged do not find this widget still recorded as the holder.
    if (policy == FocusPolicyEnum::NoFocus && focus_) {
        ry::gui::eraseFocusEntriesOf(this);
        dropFocus_();
    }
    if (self.alive()) {
        update();
    }
}

void RyWidget::onToolTipsChanged(const RyString&) {}

void RyWidget::onEnableChanged(const bool& enable)
{
    const RyAliveGuard self(this);
    // Disabling costs the widget its focus; enabling it again does not bring the focus back.
    if (!enable && focus_) {
        ry::gui::eraseFocusEntriesOf(this);
        dropFocus_();
    }
    if (self.alive()) {
        update();
    }
}

void RyWidget::onFocusChanged(const bool&)
{
    update();
}

void RyWidget::onHoverChanged(const bool&)
{
    update();
}

void RyWidget::onVisibleChanged(const bool& visible)
{
    // Must come before the steps below: slots they run may ask isVisible(), which would otherwise
    // answer from the old state, here or in a descendant.
    invalidateVisibilityCache();
    const RyAliveGuard self(this);
    if (!visible) {
        clearFocusTree();
        if (self.gone()) {
            return;
        }
    }
    // Not update(), which returns early for a widget that is not visible: the area a hidden widget
    // leaves behind would then never be invalidated here.
    invalidateRect();
    // While a Show or Hide event is being sent, a handler that toggles the visibility again still
    // changes the state, but sends no nested event.
    if (visibilityEventGuard_) {
        return;
    }
    visibilityEventGuard_ = true;
    Event event(visible ? Event::Show : Event::Hide);
    (void)RyObject::sendEvent(this, &event);
    // The flag is a member, so it may be written only if the handlers left the widget alive.
    if (self.alive()) {
        visibilityEventGuard_ = false;
    }
}

void RyWidget::onCursorChanged(const CursorType& cursor)
{
    applyCursorShape(nativeWindow_, cursor);
}

void RyWidget::onFontChanged(const RyFont&)
{
    // The resolved style is marked stale before the repaint is requested, so that paint does not
    // start from the old font.
    markResolvedStyleStale();
    update();
}

void RyWidget::onStyleSheetChanged(const RyString&)
{
    // The widget's own sheet is parsed before the tree is invalidated, so descendants that resolve
    // their style again meet the new rules.
    parseOwnSheet_();
    invalidateStyleTreeAndUpdate();
}

// ---- repaint -------------------------------------------------------------------------

void RyWidget::update()
{
    ry::gui::widgetPerfCount("update");
    if (!isVisible()) {
        return;
    }
    // Requests made during a resize dispatch are counted and dropped, so handlers that call
    // update() repeatedly cost no platform calls.
    if (resizeDispatch_) {
        ry::gui::widgetPerfCount("update.suppressedDuringResize");
        return;
    }
    invalidateRect();
    // Follows the invalidation, so a loop that wakes finds the area already reported.
    wakeUp_();
}

void RyWidget::invalidateRect()
{
    ry::gui::widgetPerfCount("invalidateRect");
    // Without a handle and a window the widget is not attached to anything that could be
    // repainted.
    if (nativeWindow_.handle == nullptr && nativeWindow_.window == nullptr) {
        return;
    }
    widgetPlatform().invalidateWindowRect(nativeWindow_, geometry_);
}

void RyWidget::invalidateGrown_(const RyRect& rect)
{
    if (nativeWindow_.handle == nullptr && nativeWindow_.window == nullptr) {
        return;
    }
    // The growth covers 8 units around the widget: (10, 10, 100, 50) is invalidated as (2, 2, 116,
    // 66).
    widgetPlatform().invalidateWindowRect(nativeWindow_, ry::gui::grownRepaintRect(rect));
}

void RyWidget::wakeUp_()
{
    widgetPlatform().wakeUp();
}

void RyWidget::invalidateGeometryChange(const RyRect& oldRect)
{
    if (!isVisible()) {
        return;
    }
    ry::gui::widgetPerfCount("invalidateGeometryChange.calls");
    // The old rectangle is needed to repaint what the widget uncovers, the new one to draw it in
    // its new place.
    invalidateGrown_(oldRect);
    invalidateGrown_(geometry_);
}

void RyWidget::resizeEvent(ResizeEvent*)
{
    const ry::gui::RyPerfScope scope("resizeEvent");
    // During a resize dispatch update() would drop the request anyway. The layout below is updated
    // in either case, because its items depend on the new size.
    if (!resizeDispatch_) {
        update();
    }
    if (RyAbstractLayout* installed = layout_.data()) {
        installed->updateGeometry();
    }
}

// ---- visibility ----------------------------------------------------------------------

bool RyWidget::isVisible() const
{
    // Only the nearest widget ancestor is asked, since its answer already covers everything above
    // it; parents that are not widgets are skipped. Under a hidden grandparent the parent answers
    // false, and so does this widget, though its own visible_ stays true.
    if (visibilityStale_) {
        bool visible = visible_;
        if (visible) {
            for (const RyObject* o = parent(); o != nullptr; o = o->parent()) {
                if (const auto* widget = dynamic_cast<const RyWidget*>(o)) {
                    visible = widget->isVisible();
                    break;
                }
            }
        }
        effectiveVisible_ = visible;
        visibilityStale_ = false;
    }
    return effectiveVisible_;
}

void RyWidget::invalidateVisibilityCache()
{
    // The whole subtree is marked, because the cached answer of each descendant depends on this
    // one.
    visibilityStale_ = true;
    for (RyWidget* child : childWidgets()) {
        child->invalidateVisibilityCache();
    }
}

// ---- focus ---------------------------------------------------------------------------

void RyWidget::dropFocus_()
{
    if (focus_) {
        setFocusState(false);
    }
}

void RyWidget::setFocus(bool focus)
{
    if (!focus) {
        // The entries are erased even when the flag is already false; the signal goes out only on
        // a real change.
        ry::gui::eraseFocusEntriesOf(this);
        dropFocus_();
        return;
    }
    if (!isFocusable()) {
        return;
    }
    const RyWindowKey key = ry::gui::windowKeyOf(this);
    RyWidget* current = ry::gui::focusWidgetOf(key);
    if (current != this) {
        if (current != nullptr) {
            // The entry goes before the old holder is told, so slots of its FocusChanged(false)
            // see a window without a focus holder.
            ry::gui::eraseFocusEntry(key);
            const RyAliveGuard self(this);
            current->dropFocus_();
            if (self.gone()) {
                return;
            }
            // A slot of the old holder may have given the focus to a third widget, and that later
            // choice wins. If A loses focus to B and A's slot focuses C, then C keeps it and B's
            // request ends here.
            RyWidget* now = ry::gui::focusEntryAt(key);
            if (now != nullptr && now != this) {
                dropFocus_();
                return;
            }
        }
        // Recorded before the flag changes, so slots of FocusChanged(true) already find this
        // widget as the holder.
        ry::gui::recordFocusEntry(key, this);
    }
    setFocusState(true);
}

void RyWidget::clearFocus()
{
    setFocus(false);
}

void RyWidget::reregisterFocus()
{
    if (!focus_) {
        return;
    }
    // The window key may have changed, so entries under an old key are removed before the new one
    // is recorded.
    ry::gui::eraseFocusEntriesOf(this);
    ry::gui::recordFocusEntry(ry::gui::windowKeyOf(this), this);
}

void RyWidget::removeFocusRegistration()
{
    ry::gui::eraseFocusEntriesOf(this);
}

void RyWidget::clearFocusTree()
{
    const RyAliveGuard self(this);
    if (focus_) {
        ry::gui::eraseFocusEntriesOf(this);
        dropFocus_();
        if (self.gone()) {
            return;
        }
    }
    const RyList<RyObject*>* kids = &children();
    for (std::size_t i = 0; i < kids->size();) {
        RyObject* child = (*kids)[i];
        // Read before the call: afterwards the child may be deleted and another object may stand
        // at its address.
        const std::uint64_t serial = RyObject::serialOf(child);
        if (auto* widget = dynamic_cast<RyWidget*>(child)) {
            widget->clearFocusTree();
        }
        if (self.gone()) {
            return;
        }
        // Slots may have changed the list, so it is fetched again before the index is used.
        kids = &children();
        // A child that left the list moved its successor to this index,
        // which is visited next.
        if (i < kids->size() && (*kids)[i] == child && RyObject::isAlive(child, serial)) {
            ++i;
        }
    }
}

RyWidget* RyWidget::focusedDescendant() const
{
    // The window has one recorded holder, so one lookup and a walk up its parents replace a search
    // of the subtree. The widget itself counts as its own descendant.
    RyWidget* focused = ry::gui::focusWidgetOf(this);
    return focused != nullptr && isObjectAncestorOrSelf(this, focused) ? focused : nullptr;
}

// ---- hover ---------------------------------------------------------------------------

void RyWidget::clearHover()
{
    // The root has the chain of hovered widgets and needs to visit only those. Any other widget
    // has no chain of its own to go by and walks its subtree.
    if (windowRoot() == this) {
        // Slots run below may touch hoverChain_, so the loop works on a chain moved out of the
        // member. The clear() makes the member surely empty, which a move alone does not promise
        // in general.
        const std::vector<HoverEntry> chain = std::move(hoverChain_);
        hoverChain_.clear();
        const RyAliveGuard self(this);
        // Runs from the last entry to the first: three entries give the indices 2, 1, 0, and an
        // empty chain gives none. Each entry is checked when its turn comes, as an earlier slot
        // may have deleted its widget.
        for (std::size_t i = chain.size(); i-- > 0;) {
            if (chain[i].alive() && chain[i].widget->hover_) {
                chain[i].widget->setHover(false);
                if (self.gone()) {
                    return;
                }
            }
        }
        return;
    }
    clearHoverTree_();
}

void RyWidget::clearHoverTree_()
{
    const RyAliveGuard self(this);
    setHover(false);
    if (self.gone()) {
        return;
    }
    const RyList<RyObject*>* kids = &children();
    // Steps as clearFocusTree() does: the list is fetched again after each child, and the index
    // advances only if the same living child still stands there.
    for (std::size_t i = 0; i < kids->size();) {
        RyObject* child = (*kids)[i];
        const std::uint64_t serial = RyObject::serialOf(child);
        if (auto* widget = dynamic_cast<RyWidget*>(child)) {
            widget->clearHoverTree_();
        }
        if (self.gone()) {
            return;
        }
        kids = &children();
        if (i < kids->size() && (*kids)[i] == child && RyObject::isAlive(child, serial)) {
            ++i;
        }
    }
}

RyWidget* RyWidget::hoveredWidget()
{
    const RyWidget* root = windowRoot();
    // The last entry still alive is the answer. Dead entries are passed over, not removed.
    for (std::size_t i = root->hoverChain_.size(); i-- > 0;) {
        if (root->hoverChain_[i].alive()) {
            return root->hoverChain_[i].widget;
        }
    }
    return nullptr;
}

void RyWidget::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr || !event->inDispatch() || !isVisible()) {
        return;
    }
    const RyAliveGuard self(this);
    // A move outside the widget clears the hover as well, since the flag follows the position.
    setHover(containsPoint(event->x(), event->y()));
    if (self.gone()) {
        return;
    }
    // hover_ is read again because a slot may have changed it. Accepting the event keeps another
    // widget that handles it here from putting its own cursor over this one.
    if (!event->isAccepted() && hover_) {
        applyCursorShape(nativeWindow_, cursor_);
        event->accept();
    }
}

// ---- tree ----------------------------------------------------------------------------

RyWidget* RyWidget::windowRoot()
{
    // Keeps the walk in one place; the cast only takes off the const added on this line.
    return const_cast<RyWidget*>(static_cast<const RyWidget*>(this)->windowRoot());
}

const RyWidget* RyWidget::windowRoot() const
{
    const RyWidget* widget = this;
    // The walk ends where the native window changes, so a child with a window of its own is its
    // own root and has separate hover and grab state.
    while (widget->parentWidget_ != nullptr && widget->parentWidget_->nativeWindow_ == widget->nativeWindow_) {
        widget = widget->parentWidget_;
    }
    return widget;
}

RyWidget* RyWidget::topLevelWidget()
{
    // Unlike windowRoot(), this goes on across native windows.
    RyWidget* widget = this;
    while (widget->parentWidget_ != nullptr) {
        widget = widget->parentWidget_;
    }
    return widget;
}

const std::vector<RyWidget*>& RyWidget::childWidgets() const
{
    // The caller gets a reference to the cache itself, so a rebuild after a child change alters
    // the vector under anyone still iterating over it.
    if (childrenChanged_) {
        childWidgets_.clear();
        for (RyObject* child : children()) {
            if (auto* widget = dynamic_cast<RyWidget*>(child)) {
                childWidgets_.push_back(widget);
            }
        }
        childrenChanged_ = false;
    }
    return childWidgets_;
}

void RyWidget::raise()
{
    RyWidget* parent = parentWidget_;
    // The last child is already where raise() would put it, so nothing is emitted or repainted.
    if (parent == nullptr || parent->children().isEmpty() || parent->children()[parent->children().size() - 1] == this) {
        return;
    }
    // The parent's child signals run slots, which may delete either widget.
    const RyAliveGuard self(this);
    const RyAliveGuard parentAlive(parent);
    // Removing and adding again moves the widget to the end of the list: raising A in A, B, C
    // gives B, C, A.
    parent->removeChild(this);
    if (self.gone() || parentAlive.gone()) {
        return;
    }
    parent->addChild(this);
    if (self.alive()) {
        update();
    }
}

void RyWidget::setNativeWindow(const RyNativeWindowRef& ref)
{
    nativeWindow_ = ref;
    // The focus entry is filed under the window, so a focused widget must be recorded again once
    // its window reference changes.
    if (focus_) {
        reregisterFocus();
    }
    const RyList<RyObject*>* kids = &children();
    for (std::size_t i = 0; i < kids->size();) {
        RyObject* child = (*kids)[i];
        if (auto* widget = dynamic_cast<RyWidget*>(child)) {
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

// ---- grab ----------------------------------------------------------------------------

RyWidget* RyWidget::mouseGrabber() const
{
    const RyWidget* root = windowRoot();
    // A grabber deleted since it was set fails the serial check and reads as none.
    return root->grabber_ != nullptr && RyObject::isAlive(root->grabber_, root->grabberSerial_) ? root->grabber_
                                                                                               : nullptr;
}

void RyWidget::setMouseGrabber(RyWidget* grabber)
{
    RyWidget* root = windowRoot();
    root->grabber_ = grabber;
    // Kept beside the pointer so that mouseGrabber() can recognise a deleted grabber without
    // touching it.
    root->grabberSerial_ = grabber != nullptr ? grabber->serial() : 0;
}

std::uint32_t RyWidget::grabButtons() const
{
    return windowRoot()->grabButtons_;
}

void RyWidget::setGrabButtons(std::uint32_t buttons)
{
    windowRoot()->grabButtons_ = buttons;
}

RyWidget* RyWidget::releaseMouseGrab()
{
    RyWidget* root = windowRoot();
    RyWidget* grabber = root->mouseGrabber();
    // The grab is released if it belongs to this widget or to one below it, or if the call is made
    // on the root. A sibling's grab stays.
    if (grabber != nullptr && (grabber == this || this == root || isObjectAncestorOrSelf(this, grabber))) {
        root->grabber_ = nullptr;
        root->grabberSerial_ = 0;
        root->grabButtons_ = 0;
    }
    // The root is returned whether or not a grab was released.
    return root;
}

// ---- free functions ------------------------------------------------------------------

bool sameNativeWindow(const RyWidget* a, const RyWidget* b)
{
    return a != nullptr && b != nullptr && a->nativeWindow() == b->nativeWindow();
}

RyWidget* toolTipOwnerOf(RyWidget* widget)
{
    // The search starts at the widget itself, so its own text wins over that of a parent;
    // invisible widgets and empty texts are passed over.
    for (RyWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w->isVisible() && !w->getToolTips().isEmpty()) {
            return w;
        }
    }
    return nullptr;
}

RyWidget* focusIfAccepting(RyWidget* widget)
{
    // Null means that the policy allowed the request, though setFocus() may still refuse it.
    // Otherwise the same pointer comes back, which is null for a null argument.
    if (widget != nullptr && widget->getFocusPolicy() != FocusPolicyEnum::NoFocus) {
        widget->setFocus(true);
        return nullptr;
    }
    return widget;
}

// ---- layout --------------------------------------------------------------------------

RyRect RyWidget::contentsRect() const
{
    if (const RyAbstractLayout* installed = layout_.data()) {
        return installed->contentsRect();
    }
    return rect();
}

void RyWidget::setLayout(RyAbstractLayout* layout)
{
    RyAbstractLayout* current = layout_.data();
    if (layout == current) {
        // Installing the same layout again only recalculates it; null over no layout does nothing.
        if (layout != nullptr) {
            layout->updateGeometry();
        }
        return;
    }
    if (current != nullptr) {
        current->setParentWidget(nullptr);
        // Emptied before the old layout changes its object parent, so code run by that change
        // finds no layout installed here.
        layout_.reset();
        current->setParent(nullptr);
        current->destroyAfterPass();
    }
    if (layout == nullptr) {
        return;
    }
    // One owner at a time: the previous owner would delete the layout again
    // when it installs another one.
    RyWidget* previous = layout->parentWidget();
    if (previous != nullptr && previous != this && RyObject::isAlive(previous) && previous->layout_.data() == layout) {
        previous->layout_.reset();
    }
    // The widget points to the layout before the layout is reparented and its widgets are adopted,
    // so code run by those steps sees it as installed.
    layout_ = layout;
    layout->setParentWidget(this);
    layout->setParent(this);
    adoptLayoutWidgets(this, layout);
    // Adopting the widgets may run code that installs another layout or none; the geometry is
    // calculated only if this one is still in place.
    if (layout_.data() == layout) {
        layout->updateGeometry();
    }
}
