/*
 * Reads JSON members as fixed-width integers by narrowing what RyJsonValue's own conversions
 * return.
 */
#include "mesh/wire/MeshJsonNumbers.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <string>

std::int32_t jsonIntValue(const RyJsonObject& object, std::string_view key)
{
    return static_cast<std::int32_t>(object.at(std::string(key)).toInt(0));
}

std::int64_t jsonInt64Value(const RyJsonObject& object, std::string_view key)
{
    return static_cast<std::int64_t>(object.at(std::string(key)).toLongLong());
}

std::int64_t jsonValueToInt64(const RyJsonValue& value, std::int64_t defaultValue)
{
    // Testing the kind keeps a real 0 apart from a non-number: 0 stays 0, the text "7" gives
    // defaultValue.
    if (!value.isBool() && !value.isNumber())
        return defaultValue;
    return static_cast<std::int64_t>(value.toLongLong());
}
