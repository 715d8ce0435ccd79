/*
 * Connects widget code to the X11 window system for repaints, wake-ups, screen geometry, cursors
 * and pop-ups. Callers reach it through widgetPlatform, which answers the installed platform or
 * one shared default object. The default forwards to the window in the reference or to the current
 * integration, and answers none, null or the arrow when what it needs is missing. A pop-up is
 * opened with callbacks adapted to the platform's types and is then owned by the surface handed
 * back.
 */
#include "core/gui/base/RyWidgetPlatform.h"

#include "core/gui/paint/RyRepaint.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/platform/gui/PopupWindow.h"
#include "core/platform/gui/XPopupSurface.h"
#include "core/gui/widgets/RyPopupSurface.h"

namespace {

// The X11 pop-up behind RyPopupSurface: painting through RyCairoPainter on
// the pop-up's back buffer, buttons and keys handed on as widget codes.
class X11PopupSurface final : public RyPopupSurface {
public:
    // The integration is only referenced and must outlive the surface. The pop-up must not be
    // null, since the methods use it unchecked; openPopup tests it first.
    X11PopupSurface(RyX11PlatformIntegration& integration, std::unique_ptr<ry::plat::gui::PopupWindow> popup)
        : integration_(integration), popup_(std::move(popup))
    {
    }
    void update() override { popup_->update(); }
    void setShape(int width, int height, const std::array<int, 4>& radii) override
    {
        (void)ry::plat::gui::setWindowShape(integration_.connection(), popup_->window(), width, height, radii);
    }
    std::uint32_t windowId() const override { return popup_->window(); }

    static RyMouseButton buttonOf(int xButton)
    {
        // Button 1 is left and 3 is right; every other number, not just 2, counts as the middle
        // button.
        return xButton == 1 ? RyMouseButton::Left : xButton == 3 ? RyMouseButton::Right : RyMouseButton::Middle;
    }
    static ry::plat::gui::PopupCallbacks adapt(const RyPopupCallbacks& in)
    {
        // The lambdas hold copies of the callbacks, so the caller's structure may go away once the
        // pop-up is open. Only painting and buttons need translating; the others are assigned as
        // they are.
        ry::plat::gui::PopupCallbacks out;
        out.paint = [paint = in.paint](ry::plat::gui::CairoCanvas& canvas) {
            if (!paint)
                return;
            // The paint target points at this local, so it has to stay in scope until
            // painter.end().
            RyNativeGraphics graphics;
            graphics.canvas = &canvas;
            graphics.kind = RyNativeGraphics::Kind::Image;
            RyPlatformPaintEvent target;
            target.nativeContext = &graphics;
            target.clientSize = RyPlatformSize(canvas.width(), canvas.height());
            // The whole canvas is marked dirty, so the callback has to draw the complete pop-up
            // each time.
            target.dirty = RyRect(0, 0, canvas.width(), canvas.height());
            RyCairoPainter painter;
            painter.begin(target);
            // The painter is valid only between begin and end; the callback must not store it.
            paint(painter, canvas.width(), canvas.height());
            painter.end();
        };
        out.keyPress = in.keyPress;
        out.buttonPress = [press = in.buttonPress](int x, int y, int button) {
            if (press)
                press(x, y, buttonOf(button));
        };
        out.buttonRelease = [release = in.buttonRelease](int x, int y, int button) {
            if (release)
                release(x, y, buttonOf(button));
        };
        out.motion = in.motion;
        out.wheel = in.wheel;
        out.deactivated = in.deactivated;
        return out;
    }

private:
    RyX11PlatformIntegration& integration_;
    std::unique_ptr<ry::plat::gui::PopupWindow> popup_;
};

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
            // Also reached when there is a scheduler but the reference has no handle. A window of
            // another type is left alone.
            x11->invalidate(rect);
        }
    }
    void wakeUp() override
    {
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
        // The cast gives null both for a missing window and for one that is not X11, so the single
        // test below covers both.
        auto* x11 = dynamic_cast<RyX11PlatformWindow*>(window.window);
        if (x11 == nullptr) {
            return std::nullopt;
        }
        const RyPlatformWindow::Origin origin = x11->clientScreenOrigin();
        const RyPlatformSize size = x11->clientSize();
        const auto& extents = x11->frameExtents();
        // The client area grows by the frame on each side: origin (100, 80), size 400 x 300 and
        // extents of 2 left, 2 right, 24 top and 2 bottom give (98, 56, 404, 326). The casts keep
        // the arithmetic signed, so a frame reaching past the screen's left or top edge gets a
        // negative position.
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
    std::unique_ptr<RyPopupSurface> openPopup(const RyNativeWindowRef& owner, const RyRect& rect, const char* className,
                                              const RyPopupCallbacks& callbacks) override
    {
        auto* integration = dynamic_cast<RyX11PlatformIntegration*>(currentPlatformIntegration());
        if (integration == nullptr || owner.handle == nullptr) {
            return nullptr;
        }
        ry::plat::gui::PopupSpec spec;
        // The native handle carries the X window id as a pointer value; it is turned back into a
        // 32-bit id here.
        spec.owner = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(owner.handle));
        spec.x = rect.x;
        spec.y = rect.y;
        spec.width = rect.width;
        spec.height = rect.height;
        spec.className = className != nullptr ? className : "";
        std::unique_ptr<ry::plat::gui::PopupWindow> popup =
            ry::plat::gui::PopupWindow::open(integration->connection(), integration->presenter(),
                                             integration->keyTranslator(), spec, X11PopupSurface::adapt(callbacks));
        // A pop-up that could not be opened is reported as null, and no surface is built round it.
        if (!popup) {
            return nullptr;
        }
        return std::make_unique<X11PopupSurface>(*integration, std::move(popup));
    }
    std::optional<RyRect> monitorAt(int x, int y) override
    {
        auto* integration = dynamic_cast<RyX11PlatformIntegration*>(currentPlatformIntegration());
        if (integration == nullptr) {
            return std::nullopt;
        }
        const ry::plat::gui::CanvasRect m = ry::plat::gui::monitorAt(integration->connection(), x, y);
        return RyRect(m.x, m.y, m.width, m.height);
    }
    std::optional<RyRect> workAreaAt(int x, int y) override
    {
        auto* integration = dynamic_cast<RyX11PlatformIntegration*>(currentPlatformIntegration());
        if (integration == nullptr) {
            return std::nullopt;
        }
        ry::plat::gui::XConnection& connection = integration->connection();
        // The nearest monitor first; its middle then picks it again for the
        // cut with the desktop's work area.
        const ry::plat::gui::CanvasRect m = ry::plat::gui::monitorAt(connection, x, y);
        // For a monitor at (1920, 0) of 1280 x 1024 the second query asks at (2560, 512), a point
        // inside it even when (x, y) lay outside all monitors.
        const ry::plat::gui::PopupArea area =
            ry::plat::gui::workAreaAt(connection, m.x + m.width / 2, m.y + m.height / 2);
        return RyRect(area.x, area.y, area.width, area.height);
    }
};

DefaultWidgetPlatform& defaultPlatform()
{
    // Built on first use and kept for the life of the process, so references to it stay valid
    // until exit.
    static DefaultWidgetPlatform platform;
    return platform;
}

// Not owned: whoever installs a platform keeps it alive until another one, or null, replaces it.
RyWidgetPlatform* installedPlatform = nullptr;  // GUI thread

}  // namespace

// The pop-up and monitor services have bodies answering none, so a platform without them, such as
// a test's fake, need not override them.
std::unique_ptr<RyPopupSurface> RyWidgetPlatform::openPopup(const RyNativeWindowRef&, const RyRect&, const char*,
                                                            const RyPopupCallbacks&)
{
    return nullptr;
}

std::optional<RyRect> RyWidgetPlatform::monitorAt(int, int)
{
    return std::nullopt;
}

std::optional<RyRect> RyWidgetPlatform::workAreaAt(int, int)
{
    return std::nullopt;
}

RyWidgetPlatform& widgetPlatform()
{
    // Chosen anew on each call, so a newly installed platform takes effect at the next call; a
    // reference kept across a swap still means the old one.
    return installedPlatform != nullptr ? *installedPlatform : defaultPlatform();
}

RyWidgetPlatform* setWidgetPlatform(RyWidgetPlatform* platform)
{
    // Handing the returned value back to this function restores the earlier state, because null
    // selects the default again.
    RyWidgetPlatform* previous = installedPlatform;
    installedPlatform = platform;
    return previous;
}

CursorType cursorShapeFor(CursorType type)
{
    const auto value = static_cast<std::int32_t>(type);
    // Relies on the enumerators' numeric values: 1 to 9 pass through and anything else, such as 0
    // or 10, becomes the arrow. A new shape numbered above 9 needs this range widened as well as a
    // name below.
    return value >= 1 && value <= 9 ? type : CursorType::Arrow;
}

const char* cursorShapeName(CursorType type)
{
    // Unknown values are already the arrow here, so the default branch names the arrow for them
    // too.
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
    // One of the two is enough to go on. The default platform works from the window object, so
    // with a handle alone it reports the arrow and sets nothing.
    if (window.window == nullptr && window.handle == nullptr) {
        return;
    }
    RyWidgetPlatform& platform = widgetPlatform();
    const CursorType shape = cursorShapeFor(type);
    // The normalised shape is compared, so asking for an unknown type while the arrow is set
    // causes no second call.
    if (platform.cursorShape(window) != shape) {
        platform.setCursorShape(window, shape);
    }
}
