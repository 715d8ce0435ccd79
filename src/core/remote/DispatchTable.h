// The process's dispatch table: up to 64 poll entries, one per program
// module that has loop subscriptions, all run by the process's one notify
// watch.
//
// It is process memory (constant-initialised atomics), never a shared
// mapping: nothing read from shared memory is ever called. Entries change
// only by compare-exchange, so two first users never undo each other.
// Everything here is safe on any thread; the table is never destroyed.
#pragma once

#include <atomic>
#include <cstddef>

namespace ry::ipc::detail {

using PollEntry = void (*)();

inline constexpr std::size_t kDispatchSlots = 64;

// The 64 slots (never null).
std::atomic<PollEntry>* dispatchTable() noexcept;
// Puts `entry` in the first free slot unless a slot holds it; false when it
// is absent and all 64 slots are taken.
bool registerDispatchEntry(PollEntry entry) noexcept;
// Clears every slot holding `entry`.
void unregisterDispatchEntry(PollEntry entry) noexcept;
// Calls every non-empty slot, slot 0 first.
void pollDispatchTable();
inline void dispatchAll() { pollDispatchTable(); }

}  // namespace ry::ipc::detail
