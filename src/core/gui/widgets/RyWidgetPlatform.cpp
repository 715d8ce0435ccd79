/*
 * Carries redraw requests, wake-ups, window geometry and cursor shapes from widget code to the
 * window system. Callers reach a platform object through widgetPlatform(), which answers the
 * installed one or, while none is installed, a default that forwards to the platform window and
 * the application's integration. Queries on a window reference without a usable window give an
 * empty optional or the arrow cursor. applyCursorShape sits on top: it reduces the requested shape
 * to the accepted range and changes the window's cursor only when it differs.
 */
#include "core/gui/widgets/RyWidgetPlatform.h"

#include "core/gui/paint/RyRepaint.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/widgets/RyPopupSurface.h"

namespace {

// Forwards to the platform window and the application's integration.
class DefaultWidgetPlatform final : public RyWidgetPlatform {
public:
    void invalidateWindowRect(const RyNativeWindowRef& window, const RyRect& rect) override
    {
        // Through the repaint scheduler, which paces large areas; a window
        // outside a GUI application has none and takes the rectangle at once.
        if (currentRepaintScheduler() != nullptr && window.handle != nullptr) {
            ::invalidateWindowRect(window.handle, rect);
        } else if (auto* x11 = dynamic_cast<RyX11PlatformWindow*>(window.window)) {
            x11->invalidate(rect);
        }
    }
    void wakeUp() override
    {
        // Without an integration there is no event loop to wake here, so the call does nothing.
        if (RyPlatformIntegration* integration = currentPlatformIntegration()) {
            integration->wakeUp();
        }
    }
    std::optional<RyPoint> clientScreenOrigin(const RyNativeWindowRef& window) override
    {
        if (window.window == nullptr) {
            return std::nullopt;
        }
        const RyPlatformWindow::Origin origin = window.window->clientScreenOrigin();
        return RyPoint(origin.x, origin.y);
    }
    std::optional<RyRect> outerFrame(const RyNativeWindowRef& window) override
    {
        // Frame extents are read from the X11 window class; another window type, or a null
        // pointer, makes the cast null and the answer empty.
        auto* x11 = dynamic_cast<RyX11PlatformWindow*>(window.window);
        if (x11 == nullptr) {
            return std::nullopt;
        }
        const RyPlatformWindow::Origin origin = x11->clientScreenOrigin();
        const RyPlatformSize size = x11->clientSize();
        const auto& extents = x11->frameExtents();
        // Client origin (100, 130), size 800 x 600 and extents left 2, right 2, top 30, bottom 2
        // give the frame (98, 100, 804, 632).
        return RyRect(origin.x - static_cast<std::int32_t>(extents.left),
                      origin.y - static_cast<std::int32_t>(extents.top),
                      size.width + static_cast<std::int32_t>(extents.left + extents.right),
                      size.height + static_cast<std::int32_t>(extents.top + extents.bottom));
    }
    CursorType cursorShape(const RyNativeWindowRef& window) override
    {
        return window.window != nullptr ? window.window->cursor() : CursorType::Arrow;
    }
    void setCursorShape(const RyNativeWindowRef& window, CursorType shape) override
    {
        if (window.window != nullptr) {
            window.window->setCursor(shape);
        }
    }
};

DefaultWidgetPlatform& defaultPlatform()
{
    static DefaultWidgetPlatform platform;
    return platform;
}

// Not owned: an installed object must outlive its installation.
RyWidgetPlatform* installedPlatform = nullptr;  // GUI thread

}  // namespace

std::unique_ptr<RyPopupSurface> RyWidgetPlatform::openPopup(const RyNativeWindowRef&, const RyRect&, const char*,
                                                            const RyPopupCallbacks&)
{
    return nullptr;
}

std::optional<RyRect> RyWidgetPlatform::monitorAt(int, int)
{
    return std::nullopt;
}

RyWidgetPlatform& widgetPlatform()
{
    return installedPlatform != nullptr ? *installedPlatform : defaultPlatform();
}

RyWidgetPlatform* setWidgetPlatform(RyWidgetPlatform* platform)
{
    // Handing back the previous pointer lets a caller restore it later; null stands for the
    // default platform.
    RyWidgetPlatform* previous = installedPlatform;
    installedPlatform = platform;
    return previous;
}

CursorType cursorShapeFor(CursorType type)
{
    // Values 1 to 9 pass unchanged; 0, negative and larger values become the arrow.
    const auto value = static_cast<std::int32_t>(type);
    return value >= 1 && value <= 9 ? type : CursorType::Arrow;
}

const char* cursorShapeName(CursorType type)
{
    switch (cursorShapeFor(type)) {
    case CursorType::Hand: return "hand2";
    case CursorType::IBeam: return "xterm";
    case CursorType::Cross: return "crosshair";
    case CursorType::Wait: return "watch";
    case CursorType::SizeAll: return "fleur";
    case CursorType::SizeNS: return "sb_v_double_arrow";
    case CursorType::SizeWE: return "sb_h_double_arrow";
    case CursorType::SizeNWSE: return "bottom_right_corner";
    case CursorType::SizeNESW: return "bottom_left_corner";
    default: return "left_ptr";
    }
}

void applyCursorShape(const RyNativeWindowRef& window, CursorType type)
{
    if (window.window == nullptr && window.handle == nullptr) {
        return;
    }
    RyWidgetPlatform& platform = widgetPlatform();
    const CursorType shape = cursorShapeFor(type);
    // Compares the reduced shape, so an out-of-range request on a window already showing the arrow
    // makes no platform call.
    if (platform.cursorShape(window) != shape) {
        platform.setCursorShape(window, shape);
    }
}
