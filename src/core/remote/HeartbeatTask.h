// The periodic task behind the table heartbeats, and the per-kind starters
// that run one heartbeat per table kind and domain.
//
// startHeartbeatTask runs `callable` at once and then every `intervalMs` on
// lane 3 of the main thread's application once one has been seen (a call
// from the main thread with an application), else of the calling thread's
// application. The loop keeps a periodic timer, whose refused posts are
// retried. When the application it runs on is destroyed while the token is
// still true, the task moves to the main thread's application, or, without
// one, waits until the next starter call from a thread with an application
// adopts it; so a heartbeat does not die with a RyThread. Clearing the token
// ends the task at its next turn. Answers null when the caller has no
// application (the starter then tries again at its next call).
//
// A domain's registry and subscribers heartbeats end once this process holds
// nothing of that kind in the domain (see the end functions below); the next
// registration starts them again.
//
// Starters and the task are safe on any thread. The token and the task state
// are shared; nothing here is ever destroyed during static destruction.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ry::ipc::detail {

using HeartbeatToken = std::shared_ptr<std::atomic<bool>>;

HeartbeatToken startHeartbeatTask(std::uint32_t intervalMs, std::function<void()> callable);

// Restarts tasks whose loop ended, on the caller's home loop (see above).
void adoptHomelessHeartbeats();

// The registry and subscribers heartbeats of a domain, started once each.
// Callers record their own entry first and then call these, so an end that
// runs meanwhile either sees the entry or is followed by a new start.
void ensureRegistryHeartbeat(const RyString& domain);
void ensureSubscribersHeartbeat(const RyString& domain);

// Unless `inUse` answers true: ends the domain's heartbeat of that kind when
// one runs (its periodic timer is removed at once), then calls `ended` (also
// when none ran, as on a thread without an application). Both run under the
// starter's lock, so an ensure call waits until `ended` has returned. False
// when still in use.
bool endRegistryHeartbeatIfUnused(const RyString& domain, const std::function<bool()>& inUse,
                                  const std::function<void()>& ended);
bool endSubscribersHeartbeatIfUnused(const RyString& domain, const std::function<bool()>& inUse);

// The heartbeat loops that are scheduled on a loop or wait for one; a loop
// whose token was cleared leaves the count when its timer goes.
std::size_t heartbeatTaskCount() noexcept;

// Test switch: while paused every heartbeat tick does nothing, so tests can
// craft table entries without a background stamp or prune.
void TEST_setHeartbeatsPaused(bool paused) noexcept;
bool heartbeatsPaused() noexcept;

}  // namespace ry::ipc::detail
