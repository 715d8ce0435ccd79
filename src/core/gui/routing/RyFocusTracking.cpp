/*
 * Remembers which widget holds the keyboard focus in each window and finds the widget that should
 * get key events. windowKeyOf turns a widget into its window's key, the primitives at the end
 * write and read the shared table under that key, and focusWidgetOf checks an entry before
 * answering with it. keyFocusTarget tries the live Focus flags in the widget tree first and the
 * table second.
 */
#include "core/gui/routing/RyFocusTracking.h"

#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/base/RyWidget.h"

#include <map>
#include <tuple>

// Compares the same three fields as operator==, so the map treats two keys as one exactly when
// they are equal.
bool operator<(const RyWindowKey& a, const RyWindowKey& b)
{
    return std::tie(a.platformWindow, a.nativeHandle, a.topLevel) <
           std::tie(b.platformWindow, b.nativeHandle, b.topLevel);
}

namespace ry::gui {

namespace {

struct FocusEntry {
    RyWidget* widget = nullptr;
    std::uint64_t serial = 0;
};

std::map<RyWindowKey, FocusEntry>& focusTable()
{
    static std::map<RyWindowKey, FocusEntry> table;
    return table;
}

// The widget must not be null; one without a parent is its own outermost widget.
const RyWidget* outermostWidget(const RyWidget* widget)
{
    const RyWidget* top = widget;
    while (top->parentWidget() != nullptr) {
        top = top->parentWidget();
    }
    return top;
}

bool isAncestorOrSelf(const RyWidget* ancestor, const RyWidget* widget)
{
    for (const RyWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w == ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The native handle wins over the tree: widgets sharing a handle share a key, whatever their
// ancestors. A null widget gives the empty key.
RyWindowKey windowKeyOf(const RyWidget* widget)
{
    if (widget == nullptr) {
        return {};
    }
    const RyNativeWindowRef& ref = widget->nativeWindow();
    if (ref.handle != nullptr) {
        return {ref.handle, ref.window != nullptr ? ref.window->nativeAuxHandle() : nullptr, nullptr};
    }
    return {nullptr, nullptr, outermostWidget(widget)};
}

RyWidget* focusWidgetOf(const RyWindowKey& key)
{
    if (key.nativeHandle == nullptr && key.topLevel == nullptr) {
        return nullptr;
    }
    auto& table = focusTable();
    const auto it = table.find(key);
    if (it == table.end()) {
        return nullptr;
    }
    RyWidget* widget = it->second.widget;
    const bool alive = RyObject::isAlive(widget, it->second.serial);
    // The order matters: a dead widget must not be dereferenced, so alive is tested first.
    if (alive && windowKeyOf(widget) == key && widget->isFocusable()) {
        return widget;
    }
    // The entry goes before the flag is cleared, so code run by setFocusState no longer finds it.
    table.erase(it);
    if (alive) {
        widget->setFocusState(false);
    }
    return nullptr;
}

RyWidget* focusWidgetOf(const RyWidget* widget)
{
    return widget != nullptr ? focusWidgetOf(windowKeyOf(widget)) : nullptr;
}

// Each child's subtree is searched before the child itself, so the deepest focused widget wins. A
// hidden child cuts off its whole subtree, and the starting widget's own flag is not looked at.
RyWidget* findFocusedDescendant(const RyWidget* widget)
{
    if (widget == nullptr) {
        return nullptr;
    }
    const RyList<RyObject*>& kids = widget->children();
    for (std::size_t i = kids.size(); i-- > 0;) {
        auto* child = dynamic_cast<RyWidget*>(kids[i]);
        if (child == nullptr || !child->isVisible()) {
            continue;
        }
        if (RyWidget* deeper = findFocusedDescendant(child)) {
            return deeper;
        }
        if (child->hasFocus()) {
            return child;
        }
    }
    return nullptr;
}

RyWidget* keyFocusTarget(RyWidget* root)
{
    if (root == nullptr) {
        return nullptr;
    }
    if (RyWidget* focused = findFocusedDescendant(root); focused != nullptr && focused->isVisible()) {
        return focused;
    }
    // The remembered widget may lie elsewhere in the same window, hence the subtree check.
    RyWidget* remembered = focusWidgetOf(windowKeyOf(root));
    if (remembered != nullptr && remembered->isVisible() && isAncestorOrSelf(root, remembered)) {
        return remembered;
    }
    return root->hasFocus() && root->isVisible() ? root : nullptr;
}

void recordFocusEntry(const RyWindowKey& key, RyWidget* widget)
{
    focusTable()[key] = FocusEntry{widget, widget != nullptr ? widget->serial() : 0};
}

void eraseFocusEntry(const RyWindowKey& key)
{
    focusTable().erase(key);
}

void eraseFocusEntriesOf(const RyWidget* widget)
{
    auto& table = focusTable();
    for (auto it = table.begin(); it != table.end();) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = it->second.widget == widget ? table.erase(it) : std::next(it);
    }
}

// Unlike focusWidgetOf, this leaves a dead entry in place.
RyWidget* focusEntryAt(const RyWindowKey& key)
{
    auto& table = focusTable();
    const auto it = table.find(key);
    if (it == table.end() || !RyObject::isAlive(it->second.widget, it->second.serial)) {
        return nullptr;
    }
    return it->second.widget;
}

}  // namespace ry::gui
