// The variant types and conversions every program starts with, and the
// bridge from a JSON value to a variant.
//
// registerBuiltinAnyTypes (declared in RyAny.h) runs once per process, from
// the first RyAny construction: it registers storage functions for RyString,
// the JSON types, the list of std::string, the three flag sets and the three
// enumerations (each a heap copy), the enumerations' text forms
// (RyEnums.h), and the plain conversions between text and the basic types:
//   const char* -> RyString   a copy; null gives the empty text
//   std::string <-> RyString  copies
//   RyString -> const char*   a per-thread copy, valid until the next such
//                             conversion on the same thread or its end
//   RyString -> byte vector   the bytes, no terminator
//   RyString <-> int, long long, float, double
//                             RyString::toInt/toLongLong/toFloat/toDouble
//                             without flag (0 and their error line on
//                             failure); number in base 10; float with 10 and
//                             double with 15 significant digits in general
//                             notation ("0.1000000015", "1e+20")
//   int <-> long long         widened; narrowed only inside the int range,
//                             else 0
//   RyString <-> bool         true exactly for "true" (case-sensitive, not
//                             trimmed); "true" / "false"
//   RyString <-> list of std::string
//                             split at ',' with each piece trimmed; joined
//                             with ','
// No conversion throws.
#pragma once

class RyAny;
class RyJsonValue;

// Null -> empty; Bool -> bool; Integer and Double -> double; String ->
// RyString; Object -> RyJsonObject copy; Array -> RyJsonArray copy (empty
// containers when the value carries none).
RyAny fromJsonValue(const RyJsonValue& value);
