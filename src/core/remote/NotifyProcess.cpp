/*
 * Names a process's notify event after its pid and sets it on a best-effort basis.
 */
#include "core/remote/NotifyProcess.h"

#include "core/platform/ipc/NamedEvent.h"

namespace ry::ipc::detail {

RyString notifyEventName(std::uint32_t pid)
{
    return "Local\\ry_ipc_notify_" + RyString::number(pid);
}

void notifyProcess(std::uint32_t pid) noexcept
{
    if (pid == 0 || pid > 0x7FFFFFFFu) {
        return;
    }
    // Building the name may throw, which noexcept would turn into std::terminate.
    try {
        (void)ry::plat::NamedEvent::setByName(notifyEventName(pid).view());
    } catch (...) {
    }
}

}  // namespace ry::ipc::detail
