// The number readers of the mesh JSON records: how a member holding an
// integer, a boolean, a double or anything else becomes a 32-bit or 64-bit
// integer. Offline bundles, offline messages and the cache file read their
// numbers through them, so every reader treats odd input alike.
//
// Rules: an integer gives its value (the 32-bit reader keeps the low 32
// bits, so 2^32 + 24 reads 24); true 1 and false 0; a double truncated
// toward zero and saturated to the target range (NaN 0); any other kind (a
// numeric text among them) 0, and an absent key 0.
//
// Pure functions; any thread; none fails.
#pragma once

#include <cstdint>
#include <string_view>

class RyJsonObject;
class RyJsonValue;

std::int32_t jsonIntValue(const RyJsonObject& object, std::string_view key);
std::int64_t jsonInt64Value(const RyJsonObject& object, std::string_view key);

// The value as a 64-bit integer when it is an integer, a boolean or a
// double (by the rules above); `defaultValue` for every other kind.
std::int64_t jsonValueToInt64(const RyJsonValue& value, std::int64_t defaultValue);
