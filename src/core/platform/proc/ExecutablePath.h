// The running program's own file, as the kernel knows it.
//
// executablePath() answers the absolute path of the program's file (the
// target of /proc/self/exe), "" when it cannot be read. A program file
// replaced or deleted after start still answers the path it was started
// from. Safe on any thread.
#pragma once

#include <string>

namespace ry::plat {

std::string executablePath();

}  // namespace ry::plat
