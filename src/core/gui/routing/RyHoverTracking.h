// Hover tracking: which widgets lie under the pointer.
//
// The window root keeps the chain of widgets under the pointer at the last
// routed move (root first; entries held by address and serial, used only
// while that very widget lives). updateHoverPath rebuilds it: the widgets
// left lose Hover deepest first, then the widgets entered gain it root
// first; the common part of old and new chain gets nothing. Each change runs
// the widget's onHoverChanged before its "HoverChanged". A handler may
// delete widgets of either chain: each entry is re-checked before it is
// touched, and the walk stops when the root died.
//
// Threads: the GUI thread.
#pragma once

#include <cstdint>

class RyWidget;

namespace ry::gui {

// `x`, `y` in `widget`'s coordinates (converted to the window root's when
// `widget` is not the root). Answers the deepest widget under the point, or
// null when the root is hidden or the point lies outside it.
RyWidget* updateHoverPath(RyWidget* widget, std::int32_t x, std::int32_t y);

}  // namespace ry::gui
