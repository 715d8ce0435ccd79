// RyNativeWindowRef: the native window a widget tree draws into, as every
// widget of the tree records it. A value; compared field by field.
#pragma once

class RyPlatformWindow;

struct RyNativeWindowRef {
    // The window system's handle (the X window id as a pointer); null
    // outside a window.
    void* handle = nullptr;
    // The platform window object; not owned, null outside a window.
    RyPlatformWindow* window = nullptr;
    friend bool operator==(const RyNativeWindowRef&, const RyNativeWindowRef&) = default;
};
