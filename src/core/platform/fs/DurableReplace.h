// Replacing a file's whole content so that a crash or power cut leaves either
// the old content or the new one, never a mix.
//
// Every file that holds state (settings, secrets, configuration saves) is
// written through replaceFileDurably: a new file is written beside the old
// one under a unique hidden name, flushed to disk, renamed over the old name,
// and the folder's entry is flushed. A failed replacement leaves the old file
// byte for byte as it was, so the caller keeps its unsaved state and may
// retry. No folder is created. Safe on any thread; two threads replacing the
// same path at once each leave one complete content (the last rename wins).
#pragma once

#include <string_view>

namespace ry::plat {

// The steps, in order, at which a replacement can fail.
enum class DurableReplaceStep {
    Create,        // the temporary file "<folder>/.<name>.tmp-XXXXXX"
    Write,         // once per write call
    Sync,          // fsync and close of the temporary file
    Rename,        // the temporary file over `path`
    SyncFolder,    // fsync of the folder holding `path`
};

// Writes `bytes` as the new content of `path` with permission bits `mode`
// (exactly, not reduced by the umask). True when the content is in place and
// flushed. False otherwise, with the errno of the failing step in
// `*errorNumber` when it is not null:
//  - before the rename (missing folder ENOENT, full disk ENOSPC, `path` a
//    directory EISDIR, an empty path or one holding NUL EINVAL, ...): the old
//    file is untouched and the temporary file is removed;
//  - the folder flush failing: the new content is already in place, and a
//    retry is harmless.
// A symbolic link at `path` is replaced by the new file, not written through.
bool replaceFileDurably(std::string_view path, std::string_view bytes, unsigned mode = 0600,
                        int* errorNumber = nullptr);

// The replacement through a temporary name the caller chooses, for files
// whose readers or tools expect a fixed side name.
struct DurableReplaceOptions {
    // Beside `path` (same folder), e.g. "<path>.tmp"; required.
    std::string_view temporaryPath;
    // The permission bits when nothing stands at `path` yet.
    unsigned newFileMode = 0600;
    // When not null, the step that failed (left alone on success).
    DurableReplaceStep* failedStep = nullptr;
};

// As above, with these differences: whatever stands at the temporary name
// (a stale file, a symbolic link) is unlinked first, never followed; the
// temporary is created O_CREAT|O_EXCL|O_NOFOLLOW with the permission bits of
// the file at `path` (links not followed; `newFileMode` when there is none),
// and when the process runs as root it takes that file's owner and group, so
// a rewrite keeps who may read the file. An empty temporary name is EINVAL.
// The fault hook sees the same steps (Create covers the stale entry's
// removal and the creation).
bool replaceFileDurably(std::string_view path, std::string_view bytes, const DurableReplaceOptions& options,
                        int* errorNumber = nullptr);

// Test hook, off by default: called before each step with the step and the
// path being replaced; a non-zero answer makes that step fail with that errno
// (as if the system had answered it). Set and cleared atomically; the hook
// itself must be safe on every thread that replaces files. nullptr turns it
// off.
using DurableReplaceFaultHook = int (*)(DurableReplaceStep step, std::string_view path);
void TEST_setDurableReplaceFaultHook(DurableReplaceFaultHook hook) noexcept;

}  // namespace ry::plat
