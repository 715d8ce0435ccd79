// Reading a JSON object stored whole in a file (settings and state documents
// the framework's programs keep beside their other files). Safe from any
// thread; nothing is shared.
#pragma once

#include "core/types/RyString.h"

class RyJsonValue;

// Reads the whole regular file at `path` and, when it holds one JSON object,
// stores it in `out` and answers true. A missing file, a folder, text that
// does not parse or any other JSON value answers false with `out` unchanged.
// Nothing is logged.
bool readJsonObjectFile(const RyString& path, RyJsonValue& out);
