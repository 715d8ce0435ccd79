#include "core/platform/handle/UniqueFd.h"

#include <unistd.h>

namespace ry::plat {

void UniqueFd::reset(int fd) noexcept
{
    const int old = std::exchange(fd_, fd);
    // Linux releases the descriptor even when close reports EINTR; a retry
    // could close a descriptor another thread has just been given.
    if (old >= 0 && old != fd)
        ::close(old);
}

}  // namespace ry::plat
