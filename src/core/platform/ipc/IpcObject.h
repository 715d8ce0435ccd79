// Shared vocabulary of the named inter-process objects: their kinds, the
// outcome of a create-or-open, and the section hooks the runtime installs.
//
// Named objects (mappings, mutexes, semaphores, events) live as files in the
// per-user scope directory (see IpcScope.h). Every holder keeps a shared
// `flock` on its descriptor; the last holder to close removes the file, and a
// file nobody holds is a crash orphan that the next opener re-initialises.
// Everything here is safe on any thread.
#pragma once

#include <cstdint>

namespace ry::plat {

enum class IpcObjectKind { Mapping, Mutex, Semaphore, Event };

enum class IpcOpenStatus {
    Created,       // new, or a crash orphan re-initialised (old content discarded)
    Existed,       // already held by some process
    Refused,       // scope directory or file failed the type/owner checks
    SizeMismatch,  // a held mapping of another size (left untouched)
    MapFailed,     // the file was opened but could not be mapped
    SystemError,   // any other failure; errorNumber holds the Windows number
};

struct IpcOpenResult {
    IpcOpenStatus status = IpcOpenStatus::SystemError;
    int errorNumber = 0;  // Windows system error number; 0 unless SystemError/MapFailed

    bool ok() const noexcept { return status == IpcOpenStatus::Created || status == IpcOpenStatus::Existed; }
    bool created() const noexcept { return status == IpcOpenStatus::Created; }
    bool existed() const noexcept { return status == IpcOpenStatus::Existed; }
};

// Sections that must never be pre-empted by the runtime's watchdog: a thread
// that holds a named mutex (a pre-empted fiber would keep it for good and every
// other process would wait for ever), and the module's own directory lock.
// `enter` runs on the thread right after it has acquired such a section,
// `leave` right after it has let go; calls nest. Both default to doing nothing
// until the runtime installs its runtime-critical depth counter here.
struct IpcCriticalSectionHooks {
    void (*enter)() noexcept = nullptr;
    void (*leave)() noexcept = nullptr;
};

// Installs the hooks (process-wide; install once, before objects are used).
void setIpcCriticalSectionHooks(IpcCriticalSectionHooks hooks) noexcept;

}  // namespace ry::plat
