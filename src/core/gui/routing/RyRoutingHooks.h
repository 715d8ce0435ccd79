// The points where routing calls into hover tracking, tool tips and the
// window's cursor. The hover hooks start as the widgets' hover tracking
// (RyHoverTracking.h, RyWidget::clearHover); the others are empty until the
// code that owns that state sets them. An empty hook does nothing (and an
// empty updateHoverPath makes a move hit-tested instead).
//
// Threads: set once at start-up, called on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>

class RyWidget;

namespace ry::gui::hooks {

// The deepest widget under (x, y) after the root's hover chain was updated.
extern std::function<RyWidget*(RyWidget* root, std::int32_t x, std::int32_t y)> updateHoverPath;
extern std::function<void(RyWidget* root)> clearHover;
extern std::function<void()> hideToolTip;
extern std::function<void(RyWidget* root, RyWidget* hovered, std::int32_t x, std::int32_t y)> toolTipHoverUpdate;
// Sets the standard arrow on the root's window when its cursor differs.
extern std::function<void(RyWidget* root)> resetArrowCursor;

}  // namespace ry::gui::hooks
