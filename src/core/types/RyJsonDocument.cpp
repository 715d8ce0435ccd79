#include "core/types/RyJsonDocument.h"

#include "core/types/RyJsonObject.h"

RyJsonDocument::RyJsonDocument(const RyJsonObject& object) : root_(object) {}

RyJsonDocument::RyJsonDocument(const RyJsonValue& root) : root_(root) {}
