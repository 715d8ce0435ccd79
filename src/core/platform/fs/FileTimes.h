// File times in seconds since 1970-01-01 00:00:00 UTC.
//
// Paths are UTF-8 bytes; links are followed. Safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ry::plat {

struct FileTimes {
    std::uint64_t creation = 0;    // 0 when the file system does not record it
    std::uint64_t lastAccess = 0;
    std::uint64_t lastWrite = 0;
};

// Reads the three times of `path` (times before 1970 read 0). Answers 0, or
// the error number when the file cannot be examined (a missing file 2).
[[nodiscard]] int readFileTimes(std::string_view path, FileTimes& out);

// Sets the last-access and/or last-write time of `path`; a null pointer
// leaves that time alone. True on success. The creation time cannot be set
// on Linux; callers answer false for it.
bool setFileTimes(std::string_view path, const std::uint64_t* lastAccess,
                  const std::uint64_t* lastWrite);

}  // namespace ry::plat
