// Reading a configuration text as a typed value, for the remote-object
// templates and the JSON typed reads.
//
// Pure functions; safe on any thread once the variant registries are filled
// (the first RyAny does that). They never throw.
#pragma once

#include "core/types/RyString.h"

// Reads text as T into out and answers true; on false out is untouched.
//   int:  RyString::toInt with its success flag: a text that is not a number
//         fails (and RyString logs its "Invalid int conversion" line).
//   bool: the registered text -> bool conversion: true exactly for "true",
//         false for any other text; fails only when that conversion is
//         missing.
template <typename T>
bool convertTextTo(const RyString& text, T& out);
template <>
bool convertTextTo<int>(const RyString& text, int& out);
template <>
bool convertTextTo<bool>(const RyString& text, bool& out);
