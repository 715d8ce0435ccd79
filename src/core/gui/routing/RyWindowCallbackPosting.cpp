/*
 * Bridges the window procedure's scalar callbacks and the owner's callbacks that take records.
 * adaptWindowCallbacks builds closures that pack their arguments into a record and call the
 * owner's member directly; postWheelCallback instead logs a wheel input and queues the scalar
 * callback for the loop.
 */
#include "core/gui/routing/RyWindowCallbackPosting.h"

#include "core/gui/routing/RyScrollInputLog.h"

#include <algorithm>

namespace ry::gui {

void postWheelCallback(const std::function<void(int, int, int, bool, bool, bool)>& callback, int x, int y,
                       int delta, bool ctrl, bool shift, bool alt)
{
    // Logged at the time of posting, so the call is made even when the callback is empty and
    // nothing gets queued.
    logScrollInput("dispatch", shift ? "wheel-horizontal" : "wheel-vertical", x, y, delta, ctrl, shift, alt);
    postWindowCallback(callback, x, y, delta, ctrl, shift, alt);
}

RyWin32WindowCallbacks adaptWindowCallbacks(const RyPlatformWindowCallbacks& c,
                                            std::function<RyPlatformSize(void* window)> clientSize)
{
    RyWin32WindowCallbacks w;
    // The two record builders capture nothing and are copied into the closures, which can
    // therefore outlive this call.
    auto mouse = [](int x, int y, RyMouseButton button, bool ctrl, bool shift, bool alt, int delta, int clicks) {
        RyMouseEvent record;
        record.x = x;
        record.y = y;
        record.button = button;
        record.ctrl = ctrl;
        record.shift = shift;
        record.alt = alt;
        record.wheelDelta = delta;
        record.clickCount = clicks;
        return record;
    };
    auto key = [](int k, bool ctrl, bool shift, bool alt, char16_t text, bool separate) {
        RyKeyEvent record;
        record.key = k;
        record.ctrl = ctrl;
        record.shift = shift;
        record.alt = alt;
        record.text = text;
        record.separateText = separate;
        return record;
    };
    // Each closure holds its own copy of the owner's function, so later changes to `c` do not
    // reach it. Presses and releases report a click count of 1, a double click 2.
    w.mousePress = [f = c.mousePress, mouse](int x, int y, RyMouseButton b, bool ctrl, bool shift, bool alt) {
        if (f) f(mouse(x, y, b, ctrl, shift, alt, 0, 1));
    };
    w.mouseRelease = [f = c.mouseRelease, mouse](int x, int y, RyMouseButton b, bool ctrl, bool shift, bool alt) {
        if (f) f(mouse(x, y, b, ctrl, shift, alt, 0, 1));
    };
    w.mouseDoubleClick = [f = c.mouseDoubleClick, mouse](int x, int y, RyMouseButton b, bool ctrl, bool shift,
                                                         bool alt) {
        if (f) f(mouse(x, y, b, ctrl, shift, alt, 0, 2));
    };
    w.mouseMove = [f = c.mouseMove, mouse](int x, int y, bool ctrl, bool shift, bool alt) {
        if (f) f(mouse(x, y, RyMouseButton::None, ctrl, shift, alt, 0, 1));
    };
    w.wheel = [f = c.wheel, mouse](int x, int y, int delta, bool ctrl, bool shift, bool alt) {
        if (f) f(mouse(x, y, RyMouseButton::None, ctrl, shift, alt, delta, 1));
    };
    w.keyPress = [f = c.keyPress, key](int k, bool ctrl, bool shift, bool alt, char16_t text, bool separate) {
        if (f) f(key(k, ctrl, shift, alt, text, separate));
    };
    w.keyRelease = [f = c.keyRelease, key](int k, bool ctrl, bool shift, bool alt, char16_t text, bool separate) {
        if (f) f(key(k, ctrl, shift, alt, text, separate));
    };
    w.resize = [f = c.resize](int width, int height) {
        if (f) f(RyPlatformSize(width, height));
    };
    // Paint stays empty when the owner has none, while the input members above are set regardless
    // and test the owner's function at call time.
    if (c.paint) {
        w.paint = [f = c.paint, clientSize = std::move(clientSize)](void* window, RyNativeGraphics* context,
                                                                    const RyRect& rect) {
            RyPlatformPaintEvent record;
            record.dirty = RyRect(rect.x, rect.y, std::max(rect.width, 0), std::max(rect.height, 0));
            // Without a window or a size function the client size keeps the record's default.
            // Negative sizes become 0: -4 by 30 is stored as 0 by 30.
            if (window != nullptr && clientSize) {
                const RyPlatformSize size = clientSize(window);
                record.clientSize = RyPlatformSize(std::max(size.width, 0), std::max(size.height, 0));
            }
            record.nativeContext = context;
            record.nativeWindow = window;
            f(record);
        };
    }
    // These need no record built, so they are copied as they are and stay empty when the owner's
    // are.
    w.destroyed = c.destroyed;
    w.mouseLeave = c.mouseLeave;
    w.minimumSize = c.minimumSize;
    w.closeRequested = c.closeRequested;
    return w;
}

}  // namespace ry::gui
