// What a native window reports to its owner, and the frame its owner asks
// for. Any callback may be empty; an empty one is skipped.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <cstdint>
#include <functional>

struct RyPlatformWindowCallbacks {
    std::function<void(const RyPlatformSize&)> resize;  // new client size
    std::function<void(const RyMouseEvent&)> mousePress;
    std::function<void(const RyMouseEvent&)> mouseDoubleClick;
    std::function<void(const RyMouseEvent&)> mouseRelease;
    std::function<void(const RyMouseEvent&)> mouseMove;
    std::function<void()> mouseLeave;
    std::function<void(const RyMouseEvent&)> wheel;
    std::function<void(const RyKeyEvent&)> keyPress;
    std::function<void(const RyKeyEvent&)> keyRelease;
    std::function<void()> destroyed;
    std::function<void(const RyPlatformPaintEvent&)> paint;
    // Smallest client size; 0 or less in a direction: no minimum there.
    std::function<RyPlatformSize()> minimumSize;
    // true allows the window to close.
    std::function<bool()> closeRequested;
};

struct RyPlatformWindowFlags {
    std::int32_t type = 0;     // 0 normal, 1 dialog, 2 tool window
    void* parent = nullptr;    // owner window handle, or null
    bool resizable = true;
    bool minimizeButton = true;  // normal windows only
    bool maximizeButton = true;  // normal windows only
    bool showInTaskbar = true;
    bool frameless = false;
    bool modal = false;  // a dialog that blocks its owner (_NET_WM_STATE_MODAL)
    // WM_CLASS names the program (its name, then the name capitalised), so
    // a desktop groups the window with the program; otherwise the layer's
    // own class "RyPlatformWindowClass".
    bool programClass = false;
    // Normal windows: the window manager offers close (a close request
    // arrives either way).
    bool closeButton = true;
    // A normal window shown as a utility window off the task bar; size and
    // boxes as the fields above say.
    bool toolWindow = false;
    // Kept above the other windows.
    bool topMost = false;
};
