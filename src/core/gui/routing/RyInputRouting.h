// Input routing: carries a widget event from a native window's root widget
// to the widget that takes it.
//
// Delivery walks from the target up its parents (each gets a fresh copy,
// the position re-expressed for it) until one accepts, the root is passed,
// or a parent is not a widget. A handler may delete widgets on the way (its
// own dialog): the walk holds a weak pointer to the next widget before each
// delivery and stops once it is gone.
//
// Mouse dispatch keeps the window root's grab: the widget that accepted a
// press of a real button receives the moves and releases until its last
// held button is released (bits: left 1, right 2, middle 4, fourth 8); a
// grabber that died, left the root's subtree or is hidden is dropped first.
// Presses focus a focusable target before delivery. The wheel always goes
// to the widget under the pointer. Key presses nobody accepted go to the
// shortcuts of the focused widget and its ancestors.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/routing/RyFocusTracking.h"

class KeyEvent;
class MouseEvent;
class WheelEvent;
class RyWidget;
class RyEvent;

namespace ry::gui {

// One event to one widget: through the application's notify when the thread
// has an application, else the widget's filters and its event(). A dead
// widget gets nothing. Answers whether the event ended up accepted.
bool deliverToWidget(RyWidget* widget, RyEvent* event);

bool deliverMouseEvent(RyWidget* root, RyWidget* target, const MouseEvent& event, RyWidget** acceptedBy = nullptr);
bool deliverKeyEvent(RyWidget* root, RyWidget* target, const KeyEvent& event);
bool deliverWheelEvent(RyWidget* root, RyWidget* target, const WheelEvent& event);

// False at once when the root is hidden.
bool dispatchMouseEvent(RyWidget* root, const MouseEvent& event);
// Key-press routing to the focus target (or the root), no shortcuts.
bool dispatchKeyEvent(RyWidget* root, const KeyEvent& event);
bool dispatchWheelEvent(RyWidget* root, const WheelEvent& event);
// Marks `event` accepted and emits "activated" of the first matching
// shortcut; false when none matched, the event was accepted already or an
// argument is missing.
bool dispatchShortcut(RyWidget* root, KeyEvent& event);

// The grab bit of a button value; 0 for None and unknown values.
unsigned grabBit(int button);

}  // namespace ry::gui
