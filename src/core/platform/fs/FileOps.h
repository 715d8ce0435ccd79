// Small file-system operations the logger and early code need.
//
// Paths use '/'; a '\' is read as '/'. A path holding a NUL byte is refused
// (false). Safe on any thread; no state.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ry::plat {

// Creates every missing directory of `path` (mode 0777 before the umask),
// one component after the other. A leading '/' is kept; empty components are
// skipped. An existing directory is fine; anything else in the way (a file, a
// dangling link) or a refused creation ends the walk with false. True when a
// directory stands at `path` afterwards; an empty path answers true at once.
bool makeDirectoryPath(std::string_view path);

// Opens `path` for append (creating it 0600), writes all of `data` and
// closes it. Only a regular file is written: a symbolic link as the last
// component, a FIFO (never waited for), a device or a folder answer false
// and get nothing. False also when it cannot be opened or fully written.
bool appendToFile(std::string_view path, std::string_view data);

// Reads the whole content of the file at `path` into `out` (replacing what it
// held). False when it cannot be opened or read, with the errno in
// `*errorNumber` when that is not null (a directory gives EISDIR, anything
// else that is not a regular file EINVAL); `out` is then empty. Readers of small state files use it instead of a stream.
bool readWholeFile(std::string_view path, std::string& out, int* errorNumber = nullptr);

// Narrows the file at `path` to its owner (0600), then renames it to
// `newPath` without ever replacing what stands there. Answers 0, or the errno
// of the step that failed: EEXIST when `newPath` is taken, ELOOP when `path`
// is a link (which is left alone), EINVAL for a path holding a NUL. For
// keeping a file out of the way of a rewrite (a damaged settings file).
int moveAsidePrivately(std::string_view path, std::string_view newPath);

// Opens the regular file at `path` read-only and close-on-exec, with its size
// in `*size` when that is not null, for a sender that hands the descriptor to
// the kernel (Socket::sendFile). An invalid descriptor when it cannot be
// opened or is not a regular file (a FIFO is never waited for), with the
// errno in `*errorNumber` when that is not null (EISDIR for a directory,
// EINVAL for anything else that is not a regular file).
UniqueFd openRegularFileForReading(std::string_view path, std::uint64_t* size = nullptr, int* errorNumber = nullptr);

// Unmaps the `length` bytes at `data`, a read-only view of a mapped file that
// the process no longer reads (the text buffer's mapped base). A null `data`
// or a zero `length` does nothing and answers true. False when the system
// refuses (the range was not a mapping of the caller's).
bool releaseFileView(const void* data, std::size_t length) noexcept;

}  // namespace ry::plat
