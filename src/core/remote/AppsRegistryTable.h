// The machine-wide table of domains ("ry_ipc_registry", 64 entries): which
// processes registered in which domain, each with its own stamp.
//
// registerApp enters the calling process in a domain (and starts that
// domain's apps heartbeat and, once, the process clean-up); the heartbeat
// repeats the registration every second with a try-lock; removeProcess /
// tryRemoveProcess take the process out again (the exit clean-up uses the
// try-lock form, so a hung peer holding the mutex cannot block an exit).
// Every operation swallows its failures and never throws; all of them are
// safe on any thread. Entries read from the table are peer data: counts are
// clamped to 64 and pidCount to 16 before use.
#pragma once

#include "core/remote/RegistryLayouts.h"
#include "core/remote/TableMapping.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>

namespace ry::ipc::detail {

class AppsRegistryTable {
public:
    using Mapping = TableMapping<AppsTableLayout>;

    // The cached record of "ry_ipc_registry", or null.
    static std::shared_ptr<Mapping> open();

    // One heartbeat tick: try-lock (skip the tick when busy), tag when
    // missing, prune, then stamp or add the own pid in the domain's entry.
    static void heartbeat(const RyString& domain);
    // Blocking and try-lock removal of the own pid from the domain's entry.
    static void removeProcess(const RyString& domain);
    static void tryRemoveProcess(const RyString& domain);

    // With the mutex held: drops silent or gone pids, then entries left
    // without any pid; the last entry fills each hole.
    static void pruneStale(AppsTableLayout& table, std::uint64_t nowMs);
    // With the mutex held: an index at or past the count does nothing.
    static void removeAt(AppsTableLayout& table, std::uint32_t index);
    // Drops `pid` from the entry's list (last listed moves in); true when it
    // was listed.
    static bool removePid(AppsEntry& entry, std::uint32_t pid);
};

// Enters the calling process in `domain` (see above).
void registerApp(const RyString& domain);
// Removes the process from `domain`; `tryLockOnly` never waits for the mutex.
void unregisterApp(const RyString& domain, bool tryLockOnly);

}  // namespace ry::ipc::detail
