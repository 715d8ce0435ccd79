// Setting another (or the own) process's notify event
// "Local\ry_ipc_notify_<pid>", after a publish on a channel it subscribes to.
//
// The set never creates the event: when the process does not watch it (no
// holder) nothing happens and nothing is left behind. A pid of 0 or above
// 0x7FFFFFFF is skipped. Failures are swallowed; safe on any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

namespace ry::ipc::detail {

RyString notifyEventName(std::uint32_t pid);
void notifyProcess(std::uint32_t pid) noexcept;

}  // namespace ry::ipc::detail
