// The callback set the window procedure calls, in scalar arguments; the
// platform window builds it from its owner's RyPlatformWindowCallbacks.
// The name is kept for the code written against it; the "window handle" of
// paint is the X window id as a pointer, the context an RyNativeGraphics.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <functional>

struct RyWin32WindowCallbacks {
    std::function<void(void* window, RyNativeGraphics* context, const RyRect& rect)> paint;
    std::function<void()> destroyed;
    std::function<void(int x, int y, RyMouseButton button, bool ctrl, bool shift, bool alt)> mousePress;
    std::function<void(int x, int y, RyMouseButton button, bool ctrl, bool shift, bool alt)> mouseRelease;
    std::function<void(int x, int y, RyMouseButton button, bool ctrl, bool shift, bool alt)> mouseDoubleClick;
    std::function<void(int x, int y, bool ctrl, bool shift, bool alt)> mouseMove;
    std::function<void()> mouseLeave;
    std::function<void(int x, int y, int delta, bool ctrl, bool shift, bool alt)> wheel;
    std::function<void(int key, bool ctrl, bool shift, bool alt, char16_t text, bool separateText)> keyPress;
    std::function<void(int key, bool ctrl, bool shift, bool alt, char16_t text, bool separateText)> keyRelease;
    std::function<void(int width, int height)> resize;
    std::function<RyPlatformSize()> minimumSize;
    std::function<bool()> closeRequested;
};
