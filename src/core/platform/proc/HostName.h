// The machine's names as the system reports them. Safe on any thread.
#pragma once

#include <string>

namespace ry::plat {

// The host name (gethostname), untrimmed; "" when it cannot be read.
std::string hostName();

// The name a program shows for this machine: the COMPUTERNAME variable when it
// is set (even to blanks, so a launcher can choose the name), else hostName().
// Untrimmed.
std::string machineName();

}  // namespace ry::plat
