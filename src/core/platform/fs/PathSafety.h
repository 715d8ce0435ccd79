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

// Moves `source` over `target`, replacing what stands there (rename(2)).
// Across file systems (EXDEV) the content is copied into a fresh temporary
// name in the target's folder, flushed, renamed over the target, and the
// source removed. 0 on success, else the mapped error (87 for a NUL byte or
// an empty path); a failed copy leaves the target as it was.
int moveReplacing(std::string_view source, std::string_view target) noexcept;

// A second name `target` for the file at `source` (link(2); a link at
// `source` is linked itself, never followed). 0 on success, else the mapped
// error: 17 when the two are on different file systems, 80 when `target`
// exists, 87 for a NUL byte or an empty path.
int hardLink(std::string_view source, std::string_view target) noexcept;

// What stands at a path, links not followed.
struct PathOwnership {
    unsigned mode = 0;  // permission bits (07777)
    unsigned owner = 0;
    unsigned group = 0;
    bool isLink = false;
    bool isRegular = false;
};

// Fills `out` for `path` without following a final symbolic link. 0, else
// the mapped error (2 when nothing is there, 87 for a NUL byte or empty path).
int queryPathOwnership(std::string_view path, PathOwnership& out) noexcept;

// ---- files below a folder someone else controls ----------------------
// Every step works on descriptors opened without following links, so a
// symbolic link placed in such a folder can never send a write, rename or
// removal outside it. Relative folders are "/"-separated with no empty, "."
// or ".." segment (87 otherwise).

// Opens `root` (which must be a folder; links in the root's own path are
// the configuration's and are followed), then each segment of
// `relativeFolder` with openat(O_NOFOLLOW|O_DIRECTORY), creating a missing
// one 0755 when `create` is set. A link or a non-folder on the way is
// refused with the mapped ENOTDIR (3), a missing segment without `create`
// with 2. 0 with the last folder in `out`.
int openContainedFolder(std::string_view root, std::string_view relativeFolder, bool create,
                        UniqueFd& out) noexcept;

// What stands at `name` in `folder`, not followed (2 when nothing).
int queryEntryAt(const UniqueFd& folder, std::string_view name, PathOwnership& out) noexcept;

// Writes a copy of `sourcePath` as `name` in `folder`: whatever stands at
// the name is removed first (never followed; a folder there fails), the
// file is created O_CREAT|O_EXCL|O_NOFOLLOW with exactly `mode`, given
// `owner`/`group` when the process runs as root and `keepOwner` is set, and
// flushed before it is closed. On failure nothing remains at the name.
int writeSideFileAt(const UniqueFd& folder, std::string_view name, std::string_view sourcePath, unsigned mode,
                    bool keepOwner, unsigned owner, unsigned group) noexcept;

// Renames `from` over `to`, both in `folder`, then flushes the folder.
int renameAt(const UniqueFd& folder, std::string_view from, std::string_view to) noexcept;

// Removes the entry `name` in `folder` (never a folder; a link itself, not
// its target). 0 also when nothing is there.
int removeEntryAt(const UniqueFd& folder, std::string_view name) noexcept;

}  // namespace ry::plat
