// Key and click text routines of the single-line text field: the printable
// US-layout character of a virtual-key code, and the character boundary
// nearest a click.
//
// Free functions without state; the GUI thread (textIndexAtX measures with
// the font system).
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyFont;
class RyTextMeasurer;

namespace ry::gui {

// True with the one-byte character of `keyCode` on a US layout: space,
// digits (")!@#$%^&*(" with Shift), letters (lower case when Shift equals
// Caps Lock) and the OEM punctuation keys 186-192 and 219-222; false for
// every other code.
bool virtualKeyToChar(std::int32_t keyCode, bool shift, bool capsLock, char& out) noexcept;

// The byte offset of the boundary nearest `x` in `text`: the start of the
// first character whose middle lies at or past x, the length when none
// does. With a window the text is laid out once by the painter's Pango
// layout and every boundary's x read from it, so a click lands where the
// caret is drawn; without one each byte is an equal share (at least 1 px)
// of `width`.
std::uint64_t textIndexAtX(const void* window, const RyString& text, const RyFont& font, int x, int width);
// The same with the widths of `measurer` (one layout of the text).
std::uint64_t textIndexAtX(const RyTextMeasurer& measurer, const RyString& text, const RyFont& font, int x);

}  // namespace ry::gui
