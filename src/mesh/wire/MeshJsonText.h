// The text reader of the mesh JSON records: a member's text with the white
// space around it dropped, so " abc " and "abc" name the same key or client.
// A member of another kind reads as RyJsonValue::toString gives it (objects
// and arrays empty), an absent key as empty.
//
// Pure function; any thread; never fails.
#pragma once

#include "core/types/RyString.h"

class RyJsonObject;

RyString jsonTrimmedText(const RyJsonObject& object, const char* key);
