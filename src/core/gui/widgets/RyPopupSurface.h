// RyPopupSurface: a pop-up window of its own that the platform opens for a
// widget (the combo box's drop-down), outside the widget's native window.
//
// The platform opens it already shown, holding the pointer and the keyboard
// (RyWidgetPlatform::openPopup; no pop-up is given when either cannot be
// had). Its input and paints come back through RyPopupCallbacks, each in the
// pop-up's own coordinates; a callback may destroy the surface only through
// a posted call, never inside itself. Destroying the surface releases the
// grabs and destroys the window; events still queued for it are dropped.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <array>
#include <functional>

class RyPainter;

struct RyPopupCallbacks {
    // The whole client area into `painter`, `width` x `height`.
    std::function<void(RyPainter& painter, int width, int height)> paint;
    // A key press as its virtual-key code; typed characters are not
    // delivered.
    std::function<void(int key)> keyPress;
    // Left, middle or right button (1, 3, 2 as RyMouseButton) at (x, y).
    std::function<void(int x, int y, RyMouseButton button)> buttonPress;
    std::function<void(int x, int y, RyMouseButton button)> buttonRelease;
    std::function<void(int x, int y)> motion;
    // Signed notches x 120, positive away from the user.
    std::function<void(int delta)> wheel;
    // The pop-up lost the pointer or the keyboard: a press outside it, the
    // owner window lost the focus, or another client took a grab.
    std::function<void()> deactivated;
};

class RyPopupSurface {
public:
    virtual ~RyPopupSurface() = default;
    // Repaints the whole pop-up in a later pass.
    virtual void update() = 0;
    // Clips the window to a rounded rectangle of `width` x `height` with
    // the corner radii top-left, top-right, bottom-right, bottom-left (each
    // limited to half the smaller side). Without the window system's shape
    // support nothing changes.
    virtual void setShape(int width, int height, const std::array<int, 4>& radii) = 0;
    // The window system's id of the pop-up window (tests).
    virtual std::uint32_t windowId() const = 0;
};
