// Matching a file name against a name filter.
//
// A filter is a glob: '*' matches any run of bytes (also none), '?' exactly
// one character (one UTF-8 sequence; a stray byte counts as one), every other
// byte itself, ASCII letters without regard to case. Nothing else is special,
// so "[" or "a.c" are plain names. Runs in time bounded by the product of the
// two lengths, with no recursion; never throws. Pure, safe on any thread.
#pragma once

#include <string_view>

namespace ry::plat {

bool matchesNameFilter(std::string_view name, std::string_view filter) noexcept;

}  // namespace ry::plat
