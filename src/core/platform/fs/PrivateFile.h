// Private spool files: a folder only the effective user can write into, and
// files created in it exclusively, mode 0600, never through a symbolic link.
//
// Paths are UTF-8 bytes; a path or name holding a NUL byte is refused. Safe
// on any thread; the functions keep no state. Every descriptor is
// close-on-exec.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ry::plat {

// Makes sure `folder` is a private directory: missing parents are created as
// makeDirectoryPath creates them (0777 before the umask), the folder itself
// 0700 when missing. True only when afterwards the folder is a directory
// (not a symbolic link to one), owned by the effective user and writable by
// neither group nor others. An existing folder is checked, never changed.
bool preparePrivateFolder(std::string_view folder);

enum class PrivateFileOpen { Ok, Exists, Failed };

// Creates `name` (one path component, no '/') inside `folder` with
// O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 whatever the umask, for writing.
// The folder is opened without following a link and re-checked as
// preparePrivateFolder checks it. Exists when anything (a file, a link,
// a dangling link) already has that name: nothing there is opened or
// changed. Failed for every other refusal.
PrivateFileOpen createPrivateFile(std::string_view folder, std::string_view name, UniqueFd& out) noexcept;

// Writes every byte of `data` to `fd`, retrying interrupted and short
// writes. False when a write fails.
bool writeAllToFd(int fd, const char* data, std::size_t length) noexcept;

// Unlinks `path` (never a directory). True when it is gone afterwards,
// including when nothing was there; false for a path holding a NUL byte or a
// refused removal.
bool removeFileAtPath(std::string_view path) noexcept;

// Replaces the content of the file at `path` (a NUL-terminated path): opened
// with O_WRONLY|O_CREAT|O_TRUNC|O_NOFOLLOW|O_CLOEXEC, created 0600 (an
// existing file is narrowed to 0600), every byte written, closed. A symbolic
// link as the last component or anything but a regular file is refused.
// False on any failure. Async-signal-safe: no allocation, no lock, only
// open, fstat, fchmod, ftruncate, write and close.
bool writePrivateFileAt(const char* path, const char* data, std::size_t length) noexcept;

// Reads the regular file at `path` (O_RDONLY|O_NOFOLLOW|O_CLOEXEC) into
// `out` in 4096-byte chunks until a short read. False, with `out` empty,
// when it cannot be opened, is not a regular file, a read fails, or it holds
// more than `maxBytes`.
bool readFileBounded(std::string_view path, std::string& out, std::size_t maxBytes);

}  // namespace ry::plat
