// Wires the named-object layer's critical sections into the runtime: while a
// thread holds a named mutex (or the layer's directory lock), the thread's
// framework-lock depth is raised, so the watchdog never pre-empts it there.
//
// Installed once per process by the first typed mapping opened; anything that
// opens named mutexes of this layer calls ensureRuntimeCriticalHooks() first.
// Thread-safe.
#pragma once

namespace ry::ipc::detail {

void ensureRuntimeCriticalHooks() noexcept;

}  // namespace ry::ipc::detail
