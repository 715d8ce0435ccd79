// The scope directory of the named inter-process objects and the file names
// that stand for the objects' names.
//
// Directory: $RY_IPC_DIR when absolute, else $XDG_RUNTIME_DIR/ry-ipc when that
// is absolute, else /dev/shm/ry-ipc-<euid>; created 0700. It is resolved and
// checked once, at the module's first use: `lstat` must show a directory (not
// a symbolic link) owned by the effective uid (or by root, for RY_IPC_DIR) and
// not writable by others. If the check fails, every open answers
// IpcOpenStatus::Refused and ipcScopeProblem() says why. Objects are created 0600, or 0660 when RY_IPC_DIR is
// group-writable (a directory shared by a root agent and a user console).
// The first use also sweeps the directory: files nobody holds are removed.
//
// Thread-safe.
#pragma once

#include "core/platform/ipc/IpcObject.h"

#include <string>
#include <string_view>

namespace ry::plat {

// File name (no directory) standing for object `name` of `kind`: a leading
// "Local\" is dropped, bytes outside [A-Za-z0-9._-] become %XX (upper-case
// hex), a name longer than 200 bytes after that is cut to 183 bytes plus '_'
// and 16 hex digits of a hash of the whole name, then the kind suffix is added
// (".map", ".mtx", ".sem", ".evt"). Pure; the same in every process.
std::string ipcObjectFileName(std::string_view name, IpcObjectKind kind);

// The resolved directory, or "" when the check failed.
std::string ipcScopeDirectory();

// Why the check failed, in words for the user: the folder, what is wrong
// with it (for one owned by someone else, that uid) and that RY_IPC_DIR
// names another; "" when the scope is usable.
std::string ipcScopeProblem();

// Full path of an object's file ("" when the scope is unusable).
std::string ipcObjectPath(std::string_view name, IpcObjectKind kind);

// Test hook: the next open of `kind` in this process fails with
// IpcOpenStatus::SystemError (errorNumber 5) and touches nothing.
void TEST_failNextIpcOpen(IpcObjectKind kind) noexcept;

// Test hook for a forked child: forget the resolved directory, so the next use
// resolves RY_IPC_DIR and sweeps again.
void TEST_resetIpcScope() noexcept;

}  // namespace ry::plat
