#include "core/remote/RuntimeCriticalHooks.h"

#include "core/platform/ipc/IpcObject.h"
#include "core/base/FrameworkLockDepth.h"

#include <mutex>

namespace ry::ipc::detail {

namespace {

using ry::runtime::detail::LockDepthCell;

// The calling thread's cell, fetched once; it stays valid while the thread
// lives. Null when it could not be made (out of memory): the section then
// goes uncounted rather than failing. Exit handlers run after the main
// thread's thread-local objects are gone, so once the thread's cell has been
// released its sections go uncounted too.
thread_local LockDepthCell* t_cell = nullptr;
thread_local int t_uncounted = 0;
thread_local bool t_cellReleased = false;

// Made right after the cell, so it is destroyed before the cell's release.
struct CellForget {
    ~CellForget()
    {
        t_cell = nullptr;
        t_cellReleased = true;
    }
};

void enterSection() noexcept
{
    if (!t_cell && !t_cellReleased) {
        try {
            t_cell = ry::runtime::detail::currentLockDepthCell();
            thread_local CellForget forget;
            (void)forget;
        } catch (...) {
            t_cell = nullptr;
        }
    }
    if (t_cell)
        ry::runtime::detail::noteLockHeld(t_cell);
    else
        ++t_uncounted;
}

void leaveSection() noexcept
{
    if (t_uncounted > 0)
        --t_uncounted;
    else if (t_cell)
        ry::runtime::detail::noteLockReleased(t_cell);
}

}  // namespace

void ensureRuntimeCriticalHooks() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] { ry::plat::setIpcCriticalSectionHooks({&enterSection, &leaveSection}); });
}

}  // namespace ry::ipc::detail
