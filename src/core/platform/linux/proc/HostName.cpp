#include "core/platform/proc/HostName.h"

#include <unistd.h>

namespace ry::plat {

std::string hostName()
{
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

}  // namespace ry::plat
