// UTF-8 <-> UTF-16 conversion with the semantics the framework's texts rely on.
//
// Never fails and needs no locale: each maximal invalid subpart of UTF-8 (a
// stray continuation byte, a truncated sequence, an overlong form, an encoded
// surrogate, a code point above U+10FFFF) becomes one U+FFFD; code points above
// U+FFFF become surrogate pairs; a lone surrogate going back to UTF-8 becomes
// U+FFFD (EF BF BD). UTF-16 is char16_t, never wchar_t (32 bits here).
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace ry::plat {

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

}  // namespace ry::plat
