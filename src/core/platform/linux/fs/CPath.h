// A path handed to a system call: a copy of the bytes with a terminating NUL.
//
// A path holding a NUL byte is refused rather than cut at it, so text from
// outside cannot name a shorter path than the one it spells.
#pragma once

#include <string>
#include <string_view>

namespace ry::plat::detail {

inline bool toCPath(std::string_view path, std::string& out)
{
    if (path.find('\0') != std::string_view::npos)
        return false;
    out.assign(path);
    return true;
}

}  // namespace ry::plat::detail
