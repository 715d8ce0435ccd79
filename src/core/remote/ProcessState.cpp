#include "core/remote/ProcessState.h"

#include "core/platform/ipc/ProcessLiveness.h"

namespace ry::ipc::detail {

int processState(std::uint32_t pid) noexcept
{
    return static_cast<int>(ry::plat::processState(pid));
}

}  // namespace ry::ipc::detail
