#include "mesh/wire/MeshJsonText.h"

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

RyString jsonTrimmedText(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toString().trimmed() : RyString();
}
