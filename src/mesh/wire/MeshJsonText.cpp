/*
 * Reads trimmed texts and strict flags from JSON, with the empty text for an absent key and false
 * for a value that is neither boolean nor number.
 */
#include "mesh/wire/MeshJsonText.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

RyString jsonTrimmedText(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toString().trimmed() : RyString();
}

bool jsonFlag(const RyJsonValue& value)
{
    return (value.isBool() || value.isNumber()) && value.toBool(false);
}

bool isBlankText(const RyString& text)
{
    return text.trimmed().isEmpty();
}
