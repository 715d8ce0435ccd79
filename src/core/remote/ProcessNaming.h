// How programs name themselves: the local machine name and a short random id.
// Safe on any thread (randomHexId reseeds the C library's generator, which
// other threads calling rand() would notice).
#pragma once

#include "core/types/RyString.h"

namespace ry::ipc {

// COMPUTERNAME trimmed when it is set, else the host name trimmed; "node" when
// that leaves nothing (COMPUTERNAME set to blanks gives "node").
RyString localMachineName();

// 12 characters of "0123456789abcdef" from the C library's generator, freshly
// seeded from the clocks and the pid on every call. Not a secret: nothing
// secret may come from it.
RyString randomHexId();

}  // namespace ry::ipc
