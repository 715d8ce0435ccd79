// The frame a main window asks for after creation (RyMainWindow::
// setWindowFlags), as a RyFlagSet. The values are those stored properties
// and callers hold as plain numbers: "6" is a window without minimise and
// maximise boxes.
#pragma once

#include "core/types/RyEnums.h"
#include "core/types/RyFlagSet.h"

#include <cstdint>

enum class WindowFlag : std::uint32_t {
    // No decorations at all, still a managed and focusable top-level; the
    // two box flags below are then ignored.
    FramelessPopup = 1,
    NoMinimizeButton = 2,
    // The window stays resizable.
    NoMaximizeButton = 4,
    // The window manager offers no close; a close request from elsewhere
    // still arrives.
    NoCloseButton = 8,
    // A utility window kept off the task bar.
    ToolWindow = 16,
    StaysOnTop = 32,
};

using WindowFlags = RyFlagSet<WindowFlag>;
