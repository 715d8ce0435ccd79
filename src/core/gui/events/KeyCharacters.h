// The characters of key records: the US-layout character of a virtual key,
// and the character a key event types.
//
// Window systems deliver typed characters as records of their own (the
// event's separateText flag); virtualKeyToChar only serves synthetic key
// events that carry a key code and no character. Other layouts rely on the
// window system's character records.
#pragma once

#include <cstdint>

class KeyEvent;

namespace ry::gui::keys {

constexpr std::int32_t kCapsLock = 20;

// The printable ASCII character of `key` on the US layout: space; digits
// (with Shift the shifted digit row); letters, lower-case when `shift`
// equals `capsLock`; the punctuation keys 186-192 and 219-222. False (and
// `out` untouched) for every other key.
bool virtualKeyToChar(std::int32_t key, bool shift, bool capsLock, char& out);

// The UTF-16 unit a key event types: its character when it carries one; 0
// for a window-system key record without one (its character comes as a
// record of its own); otherwise virtualKeyToChar of its key and Shift, with
// Caps Lock taken as on only for the Caps Lock key itself, 0 when that
// gives none.
char16_t typedCharacter(const KeyEvent& event);

}  // namespace ry::gui::keys
