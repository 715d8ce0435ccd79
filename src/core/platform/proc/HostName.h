// The machine's host name as the system reports it (gethostname), untrimmed;
// "" when it cannot be read. Safe on any thread.
#pragma once

#include <string>

namespace ry::plat {

std::string hostName();

}  // namespace ry::plat
