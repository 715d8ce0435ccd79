// ry::ipc::detail::repostLater: the one re-post routine of the remote-object
// layer. Work that must not be lost when a post is refused goes through it.
//
// `attempt` runs on the calling thread's loop through RyTimer::singleShot,
// first after 1 ms, then after 2, 4, ... at most 50 ms, until it answers
// true. On a thread without an application nothing is scheduled (drains and
// hops never run there) and `attempt` is dropped. Call on the thread whose
// loop should retry.
#pragma once

#include <functional>

namespace ry::ipc::detail {

inline constexpr int kRepostFirstDelayMs = 1;
inline constexpr int kRepostMaxDelayMs = 50;

void repostLater(std::function<bool()> attempt, int delayMs = kRepostFirstDelayMs);

}  // namespace ry::ipc::detail
