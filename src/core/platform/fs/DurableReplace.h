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

// Test hook, off by default: called before each step with the step and the
// path being replaced; a non-zero answer makes that step fail with that errno
// (as if the system had answered it). Set and cleared atomically; the hook
// itself must be safe on every thread that replaces files. nullptr turns it
// off.
using DurableReplaceFaultHook = int (*)(DurableReplaceStep step, std::string_view path);
void TEST_setDurableReplaceFaultHook(DurableReplaceFaultHook hook) noexcept;

}  // namespace ry::plat
