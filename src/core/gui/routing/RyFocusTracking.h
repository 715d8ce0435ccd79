// Keyboard focus per window: the process-wide focus table and the lookups
// built on it.
//
// A window is named by its RyWindowKey: for a widget inside a native window
// {handle, the platform window's auxiliary handle (null on X11), null}; for
// a widget outside any window {null, null, its outermost widget ancestor}.
// The table maps a key to the widget that holds the focus there; it owns
// nothing and records each widget with its serial, so an entry whose widget
// died, or whose address now holds another widget, is never answered.
// focusWidgetOf also drops entries that went stale otherwise (the widget
// moved to another window, was disabled or takes no focus) and clears the
// widget's Focus flag without the table.
//
// RyWidget::setFocus and its relatives are the writers (RyWidget.h).
//
// Threads: the table is created thread-safely on first use; its contents
// are used on the GUI thread only.
#pragma once

#include <cstdint>

class RyWidget;

struct RyWindowKey {
    void* nativeHandle = nullptr;
    void* platformWindow = nullptr;
    const RyWidget* topLevel = nullptr;
    friend bool operator==(const RyWindowKey&, const RyWindowKey&) = default;
};

// Ordered by platformWindow, then nativeHandle, then topLevel.
bool operator<(const RyWindowKey& a, const RyWindowKey& b);

namespace ry::gui {

RyWindowKey windowKeyOf(const RyWidget* widget);

// The remembered focus widget of a window, validated as above; null for the
// empty key and for a window without a (valid) entry.
RyWidget* focusWidgetOf(const RyWindowKey& key);
RyWidget* focusWidgetOf(const RyWidget* widget);

// The last-added visible child first, depth first: the first visible widget
// below `widget` whose Focus flag is set; null when none.
RyWidget* findFocusedDescendant(const RyWidget* widget);

// Where the window's key events go: a visible focused descendant of the
// root, else the remembered widget when it is visible and inside the root's
// subtree, else the root when it has Focus and is visible; else null.
RyWidget* keyFocusTarget(RyWidget* root);

// ---- table primitives, for RyWidget ----------------------------------------------------
void recordFocusEntry(const RyWindowKey& key, RyWidget* widget);
void eraseFocusEntry(const RyWindowKey& key);
// Erases every entry naming `widget` (a full scan).
void eraseFocusEntriesOf(const RyWidget* widget);
// The widget recorded under `key` while it lives (address and serial), with
// no other check; null otherwise.
RyWidget* focusEntryAt(const RyWindowKey& key);

}  // namespace ry::gui
