// Path texts: the current directory, absolute forms and the separator.
//
// Paths are UTF-8 bytes and use '/'; a '\' is read as '/'. Making a path
// absolute is lexical: a relative path is joined to the current directory and
// "." and ".." are folded; symbolic links are not resolved and no length limit
// applies. Safe on any thread (the current directory is process-wide state:
// another thread changing it races with these calls).
#pragma once

#include <string>
#include <string_view>

namespace ry::plat {

// "/".
inline constexpr std::string_view kPathSeparator = "/";

// Every '\' turned into '/'.
std::string toNativeSeparators(std::string_view path);

// True when the first character is '/'.
bool isAbsolutePath(std::string_view path) noexcept;

// The current directory ending in '/', or "" when it cannot be read.
std::string currentDirectory();

// `path` folded ("/x/./y/../z" -> "/x/z"), a relative one joined to the
// current directory first ("a/../b" -> cwd + "/b"); a trailing '/' stays. An
// empty path answers the current directory without its trailing '/'. When the
// current directory cannot be read, a relative path is answered unchanged.
std::string absolutePath(std::string_view path);

// The long form used by directory operations: trimmed of blanks, tabs, line
// feeds and carriage returns at both ends, '\' turned into '/', and when
// relative made absolute as above (an absolute one is not folded). Only
// blanks: "". No prefix is ever added.
std::string toLongPath(std::string_view path);

}  // namespace ry::plat
