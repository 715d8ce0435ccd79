// Internal to the Linux back end of the named objects: the resolved scope and
// the directory lock that serialises every open and close.
#pragma once

#include "core/platform/ipc/IpcObject.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace ry::plat::ipcdetail {

struct ScopeInfo {
    bool valid = false;
    bool groupShared = false;  // RY_IPC_DIR grants its group access
    std::string directory;
    mode_t objectMode = 0600;
    gid_t groupId = 0;
    std::string problem;  // why the scope is unusable, for the user; empty when valid
};

// Whether a file found in the scope may be used: owned by the effective uid,
// or (group-shared directory) carrying the directory's group.
bool ownerAcceptable(const ScopeInfo& scope, const struct stat& st) noexcept;

// Holds the scope's directory lock: this process's mutex (an flock is owned by
// the open file description, so it cannot tell this process's threads apart)
// and flock(LOCK_EX) on ".lock". Resolves and sweeps the scope at first use.
// Runs the critical-section hooks while held.
class DirectoryLock {
public:
    DirectoryLock();
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // The scope as resolved; `valid` false means every open is refused.
    const ScopeInfo& scope() const noexcept { return *scope_; }
    // True when the scope is valid and the cross-process lock is held.
    bool held() const noexcept { return flocked_; }

private:
    const ScopeInfo* scope_ = nullptr;
    bool flocked_ = false;
};

// The resolved scope (resolving and sweeping it at first use).
const ScopeInfo& resolvedScope();

// True once for the kind armed by TEST_failNextIpcOpen.
bool consumeFailNext(IpcObjectKind kind) noexcept;

void criticalEnter() noexcept;
void criticalLeave() noexcept;

}  // namespace ry::plat::ipcdetail
