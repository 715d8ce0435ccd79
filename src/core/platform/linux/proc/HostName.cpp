/*
 * Finds the host's name, for one lookup preferring an environment variable.
 */
#include "core/platform/proc/HostName.h"

#include <cstdlib>
#include <unistd.h>

namespace ry::plat {

std::string hostName()
{
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    // gethostname need not terminate a name it had to cut.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string machineName()
{
    if (const char* configured = std::getenv("COMPUTERNAME"))
        return configured;
    return hostName();
}

}  // namespace ry::plat
