// The launcher's small file operations: writing its manifest back, and the
// copies, reads and replacements deployments make.
//
// Every operation answers false with one message in `*error` when `error` is
// not null (the message is only stored then) and never throws for an
// ordinary failure. Paths are UTF-8; one holding a NUL byte is refused by
// the platform and fails with the operation's own message. Texts:
//   "failed to create json directory: <folder>",
//   "failed to create destination directory: <folder>",
//   "failed to open destination file: <path>",
//   "failed to write destination file: <path>",
//   "failed to copy file: <source> -> <destination>",
//   "failed to open file: <path>",
//   "failed to replace file: <target>"
//
// Safe on any thread; no state.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

class RyLaunchFiles {
public:
    // The temporary name beside a file written by writeJsonFileAtomically.
    static constexpr const char* kTemporarySuffix = ".rylaunch.tmp";

    // Writes `object` indented (two blanks per level) to `path` so that a
    // crash leaves the old or the whole new file: its folder made when
    // missing, then "<path>.rylaunch.tmp" (whatever stood there removed, not
    // followed) created exclusively with the mode of the current file (0600
    // for a new one), flushed, renamed over `path`, the folder flushed; as
    // root the current owner and group are kept. On failure no temporary
    // remains and `path` is as it was (except after a failed folder flush,
    // when the new content is already in place).
    static bool writeJsonFileAtomically(const RyString& path, const RyJsonObject& object, RyString* error = nullptr);
    // The same durable replacement with `bytes` as the new content.
    static bool writeBytesAtomically(const RyString& path, const RyByteArray& bytes, RyString* error = nullptr);

    // The bytes as the whole new content of `path` (its folder made when
    // missing), truncating what was there.
    static bool writeBytesToFile(const RyString& path, const RyByteArray& bytes, RyString* error = nullptr);
    static bool writeTextToFile(const RyString& path, const RyString& text, RyString* error = nullptr);

    // Copies `source` over `destination` (its folder made when missing): the
    // file platform's copy, then a chunked copy of 64 KiB pieces.
    static bool copyFileCreatingDirs(const RyString& source, const RyString& destination,
                                     RyString* error = nullptr);

    // The whole file into `text` (cleared first).
    static bool readWholeFile(const RyString& path, RyByteArray& text, RyString* error = nullptr);

    // Moves `source` over `target`, replacing it; a copy across file systems.
    static bool moveFileReplacing(const RyString& source, const RyString& target, RyString* error = nullptr);

    // Removes the file; true also when it or its folder does not exist, and
    // at once for an empty path.
    static bool removeFileIfPresent(const RyString& path);

    // Makes the folder of `path` (nothing for a bare name); true when it
    // stands afterwards. `folder` is the folder part.
    static bool ensureParentDirectory_(const RyString& path, RyString& folder);
};
