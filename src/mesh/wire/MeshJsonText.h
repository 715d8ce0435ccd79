// The text reader of the mesh JSON records: a member's text with the white
// space around it dropped, so " abc " and "abc" name the same key or client.
// A member of another kind reads as RyJsonValue::toString gives it (objects
// and arrays empty), an absent key as empty. A flag is set only by a real
// boolean or number: the text "true" is not a flag. A blank text is empty
// once trimmed.
//
// Pure functions; any thread; never fail.
#pragma once

#include "core/types/RyString.h"

class RyJsonObject;
class RyJsonValue;

RyString jsonTrimmedText(const RyJsonObject& object, const char* key);
bool jsonFlag(const RyJsonValue& value);
bool isBlankText(const RyString& text);
