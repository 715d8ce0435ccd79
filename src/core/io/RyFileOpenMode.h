// The stream mode behind each of RyFile's named open modes, shared by open()
// and openBinary() so both open Read, Write and Append the same way. Pure;
// any thread.
#pragma once

#include "core/io/RyFile.h"
#include "core/platform/fs/FileStreamBuffer.h"

#include <optional>

namespace ry::io {

// Read: read; Write: create or truncate; Append: create, write at the end.
// Empty for any other value (openBinary reads those as a bit set).
inline std::optional<ry::plat::FileStreamMode> namedStreamMode(int mode)
{
    switch (mode) {
    case RyFile::Read:
        return ry::plat::FileStreamMode::Read;
    case RyFile::Write:
        return ry::plat::FileStreamMode::Truncate;
    case RyFile::Append:
        return ry::plat::FileStreamMode::Append;
    default:
        return std::nullopt;
    }
}

}  // namespace ry::io
