#include "core/remote/RuntimeCriticalHooks.h"

#include "core/platform/ipc/IpcObject.h"
#include "core/runtime/FrameworkLockDepth.h"

#include <mutex>

namespace ry::ipc::detail {

namespace {

using ry::runtime::detail::LockDepthCell;

// The calling thread's cell, fetched once; it stays valid while the thread
// lives. Null when it could not be made (out of memory): the section then
// goes uncounted rather than failing.
thread_local LockDepthCell* t_cell = nullptr;
thread_local int t_uncounted = 0;

void enterSection() noexcept
{
    if (!t_cell) {
        try {
            t_cell = ry::runtime::detail::currentLockDepthCell();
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
