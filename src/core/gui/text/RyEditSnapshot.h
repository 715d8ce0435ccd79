// RyEditSnapshot: the whole state an undo step brings back in a plain-text
// edit. A plain value; `restoreHook` is empty in the plain edit's own
// snapshots and lets derived editors restore state of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct RyEditSnapshot {
    std::string text;
    std::size_t cursorPosition = 0;
    std::size_t anchor = 0;
    std::size_t selectionEnd = 0;
    int firstVisibleRow = 0;
    std::function<void()> restoreHook;
};
