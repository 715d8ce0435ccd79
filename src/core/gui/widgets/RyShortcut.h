// RyShortcut: a key combination a widget offers; a child of that widget.
//
// Shortcut dispatch looks for enabled shortcuts among the children of the
// focused widget and its ancestors and emits "activated" on the first that
// matches a key press nobody accepted. Kinds: 1 a character (letters match
// their upper-case key code), 2 Up, 3 Down, 4 Left, 5 Right, 6 Home, 7 End,
// 8 Return, 9 Escape, 10 Backspace, 11 Delete, 12 Space; 0 and other kinds
// never match. The modifiers must equal the key's exactly.
//
// Threads: the GUI thread only.
#pragma once

#include "core/object/RyObject.h"

#include <cstdint>

class RyShortcut : public RyObject {
public:
    explicit RyShortcut(RyObject* parent = nullptr) : RyObject(parent) {}

    std::int32_t kind = 0;
    char character = 0;  // kind 1; compared as an unsigned 8-bit code
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool enabled = true;

    // Signal, emitted by name and by member key.
    void activated();
};
