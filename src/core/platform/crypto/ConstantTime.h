// constantTimeEqual: compares a secret a caller presented with the expected
// one in time that does not depend on where they differ, so a client
// measuring answers cannot guess a token byte by byte.
//
// Any thread; never fails.
#pragma once

#include <string_view>

namespace ry::plat {

// True when both hold the same bytes. The time depends only on the length of
// `expected`: texts of other lengths answer false after a compare over that
// length (a length difference is not hidden).
bool constantTimeEqual(std::string_view presented, std::string_view expected) noexcept;

}  // namespace ry::plat
