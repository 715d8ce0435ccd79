// RyWidgetPlatform: the few window-system services widgets use, behind one
// narrow interface so widget code runs headless against a fake.
//
// Widgets never draw or call the window system themselves: they add dirty
// rectangles to their native window's invalid region, wake the GUI loop,
// ask where a window sits on the screen (from the platform window's cache;
// never a round trip) and set the pointer's shape. The default
// implementation forwards to the platform window and the process's platform
// integration; a test installs its own with setWidgetPlatform.
//
// Threads: the GUI thread, except wakeUp (any thread).
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/widgets/RyNativeWindowRef.h"
#include "core/types/RyEnums.h"

#include <memory>

#include <optional>

class RyPopupSurface;
struct RyPopupCallbacks;

class RyWidgetPlatform {
public:
    virtual ~RyWidgetPlatform() = default;

    // Adds `rect` (window coordinates) to the window's invalid region; the
    // window paints it in a later pass. Nothing without a window.
    virtual void invalidateWindowRect(const RyNativeWindowRef& window, const RyRect& rect) = 0;
    // Makes the GUI loop's wait return; nothing without an integration.
    virtual void wakeUp() = 0;
    // Screen position of the window's client-area origin; none without a
    // window.
    virtual std::optional<RyPoint> clientScreenOrigin(const RyNativeWindowRef& window) = 0;
    // The window's outer frame on the screen (the client area grown by the
    // frame a window manager put round it; without one the client area);
    // none without a window.
    virtual std::optional<RyRect> outerFrame(const RyNativeWindowRef& window) = 0;
    // The shape last set on the window (Arrow for a new window).
    virtual CursorType cursorShape(const RyNativeWindowRef& window) = 0;
    // Sets the pointer's shape over the window: Arrow or one of the nine
    // others, never Default.
    virtual void setCursorShape(const RyNativeWindowRef& window, CursorType shape) = 0;
    // A shown pop-up window `rect` (screen coordinates) for `owner`, with
    // the pointer and the keyboard grabbed, its class name `className`;
    // null when the platform has none, `owner` has no window, or either grab
    // was refused (another client holds one). None here; the window
    // system's platform overrides it.
    virtual std::unique_ptr<RyPopupSurface> openPopup(const RyNativeWindowRef& owner, const RyRect& rect,
                                                      const char* className, const RyPopupCallbacks& callbacks);
    // The monitor holding the screen point (x, y), else the screen; none
    // without a window system.
    virtual std::optional<RyRect> monitorAt(int x, int y);
    // The work area of the monitor nearest to the screen point (x, y): that
    // monitor cut to the desktop's work area a window manager publishes
    // (the whole monitor without one); none without a window system.
    virtual std::optional<RyRect> workAreaAt(int x, int y);
};

// The installed platform, else the default one. Never null.
RyWidgetPlatform& widgetPlatform();
// Installs `platform` (null: the default again); answers the one it
// replaced (null when that was the default). Tests and start-up only.
RyWidgetPlatform* setWidgetPlatform(RyWidgetPlatform* platform);

// The system cursor a type stands for: Default and unknown values are the
// arrow.
CursorType cursorShapeFor(CursorType type);
// The core cursor-font name of a shape ("left_ptr", "hand2", "xterm",
// "crosshair", "watch", "fleur", "sb_v_double_arrow", "sb_h_double_arrow",
// "bottom_right_corner", "bottom_left_corner"); the arrow's for Default and
// unknown values.
const char* cursorShapeName(CursorType type);

// Loads the shape of `type` on the widget's window and makes it current
// unless the window's last-set shape already is it. Nothing without a
// window.
void applyCursorShape(const RyNativeWindowRef& window, CursorType type);
