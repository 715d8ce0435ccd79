// Small named text values attached to a file (user extended attributes).
//
// A value named N lives in the attribute "user.ry.N" as UTF-16LE code units
// (no byte-order mark, no terminator); a write replaces the whole value.
// Reads keep at most the first 2048 bytes (1024 units). Paths and values are
// UTF-8; links are followed. Safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace ry::plat {

// True when the file system holding `path` stores user attributes; false
// when it does not, or when `path` cannot be examined.
bool userMetadataSupported(std::string_view path);

enum class MetadataWrite { Written, Unsupported, Failed };

// Stores `value` under `name`. Unsupported: the file system has no user
// attributes (nothing written). Failed: `errorNumber` gets the error number
// (a missing file 2, a refused write 5); the file is never created.
MetadataWrite writeMetadataText(std::string_view path, std::string_view name,
                                std::string_view value, int& errorNumber);

// The value stored under `name`, up to its first NUL unit and at most 1024
// units; "" when the file or the value is missing or unreadable.
std::string readMetadataText(std::string_view path, std::string_view name);

}  // namespace ry::plat
