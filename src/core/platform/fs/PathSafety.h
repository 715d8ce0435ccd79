// Path-safe file operations for spool and response files.
//
// Paths are UTF-8 bytes. A path holding a NUL byte is refused with 87 (the
// system call would stop at the NUL and touch another file). Error numbers
// are those of ErrorNumbers.h. Safe on any thread; no state. Every
// descriptor is close-on-exec.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <string_view>

namespace ry::plat {

// Unlinks the file at `path` (never a directory). 0 on success, else the
// mapped error (2 when nothing is there, 87 for a NUL byte or empty path).
int removeFile(std::string_view path) noexcept;

// True when both paths name one file (same device and inode, links
// followed); false when either cannot be examined.
bool sameFile(std::string_view a, std::string_view b) noexcept;

// Creates the missing components of `path`, the last one 0700. True only
// when afterwards it is a directory that is not a symbolic link, is owned by
// the effective user and is writable by neither group nor others; an
// existing folder is checked, never changed.
bool ensurePrivateDirectory(std::string_view path) noexcept;

// Creates `path` for writing with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600
// whatever the umask, and hands the descriptor to `out`. 0 on success; 80
// when anything already has the name (a symbolic link included, whose target
// stays untouched) so the caller can take the next name; 87 for a NUL byte
// or an empty path; else the mapped error.
int createExclusivePrivateFile(std::string_view path, UniqueFd& out) noexcept;

}  // namespace ry::plat
