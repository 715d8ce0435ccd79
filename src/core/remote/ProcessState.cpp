/*
 * Answers from the platform's liveness query, passing its result on as a plain int and reading 0
 * as running.
 */
#include "core/remote/ProcessState.h"

#include "core/platform/ipc/ProcessLiveness.h"

namespace ry::ipc::detail {

int processState(std::uint32_t pid) noexcept
{
    return static_cast<int>(ry::plat::processState(pid));
}

}  // namespace ry::ipc::detail

namespace ry::ipc {

bool isProcessRunning(std::uint32_t pid) noexcept
{
    return pid != 0 && detail::processState(pid) == 0;
}

}  // namespace ry::ipc
