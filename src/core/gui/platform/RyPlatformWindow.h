// RyPlatformWindow: one native top-level window as the widget layer sees it.
//
// Made by the platform integration's createWindow and owned by its caller.
// Every operation on a window whose native handle is gone does nothing;
// the getters still answer.
//
// Threads: the GUI thread only.
#pragma once

#include "core/types/RyEnums.h"
#include "core/gui/events/RyPlatformRecords.h"
#include "core/platform/gui/NativeIcon.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

class RyPlatformWindow {
public:
    struct Origin {
        std::int32_t x = 0;
        std::int32_t y = 0;
    };

    virtual ~RyPlatformWindow() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    // The whole client area becomes invalid; painted by a later pass.
    virtual void update() = 0;
    virtual void resize(int width, int height) = 0;
    virtual void move(int x, int y) = 0;
    virtual void setTitle(const RyString& title) = 0;
    virtual void destroy() = 0;
    // The native handle as an opaque pointer; null once destroyed.
    virtual void* nativeHandle() const = 0;
    virtual void* nativeAuxHandle() const { return nullptr; }
    // Screen position of the client area's origin, from what the window last
    // learnt (no round trip to the window system).
    virtual Origin clientScreenOrigin() const = 0;
    // The pointer's shape over the window; a shape the window already has
    // changes nothing. Windows start with the arrow.
    virtual void setCursor(CursorType type) { (void)type; }
    virtual CursorType cursor() const { return CursorType::Arrow; }
    // The client area's size as the window last learnt it; 0 x 0 when it
    // does not know.
    virtual RyPlatformSize clientSize() const { return {}; }
    // The pictures the window manager shows for the window, smallest first
    // by convention; null icons are left out, and a list without one
    // changes nothing.
    virtual void setIcons(const std::vector<ry::plat::gui::NativeIcon>& icons) { (void)icons; }
    // A disabled window drops the user's input; a press on it brings its
    // modal dialog forward instead. Windows start enabled.
    virtual void setEnabled(bool enabled) { (void)enabled; }
    virtual bool isEnabled() const { return true; }
    // Gives the window the frame `flags` describe (frameless, boxes, close,
    // tool window, top-most, task bar; type, parent and class stay as
    // created), tells the window manager again and invalidates the whole
    // client area.
    virtual void setFrame(const RyPlatformWindowFlags& flags) { (void)flags; }
    // Asks for a shown window to become the active one, restored first when
    // minimised and brought forward (the window manager may refuse:
    // focus-stealing prevention).
    virtual void activate() {}
};
