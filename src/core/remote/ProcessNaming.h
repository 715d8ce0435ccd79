// How programs name themselves: the local machine name and a short random id.
// Safe on any thread.
#pragma once

#include "core/types/RyString.h"

namespace ry::ipc {

// ry::plat::machineName() trimmed (COMPUTERNAME, else the host name); "node"
// when that leaves nothing (COMPUTERNAME set to blanks gives "node").
RyString localMachineName();

// 12 characters of "0123456789abcdef" from ry::plat::randomBytes (so a test
// that replaces the generator decides the id). Should the generator fail, the
// id comes from the clock and the pid instead: it names a process, it is not a
// secret, and nothing secret may come from it.
RyString randomHexId();

}  // namespace ry::ipc
