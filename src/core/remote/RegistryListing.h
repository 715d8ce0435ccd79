// A snapshot of a domain's signals registry as JSON rows, for programs that
// publish nothing themselves (the launcher's unit supervision, the console).
//
// Each row is an Object with exactly nine members: "hash" and "typeId" (16
// lower-case hexadecimal digits), "pid" (integer, the stored 32 bits read as
// signed), "lastSeenMs" (double), and the texts "shmName", "domain", "object",
// "signal" and "typeName" (each up to its first NUL, never beyond its
// field). Rows come in slot order; the caller owns them and nothing refers
// into the shared table afterwards.
//
// The listing prunes stale entries first (registry rules: no pid, no stamp,
// a stamp older than 15000 ms, a gone process), for every process of the
// domain, and copies the rows under the registry's cross-process mutex. It
// waits for that mutex at most 2000 ms: a publisher that hangs while holding
// it must not freeze the caller's loop. After such a time-out, later calls
// for that domain only try the mutex, without waiting, until one listing
// succeeds; the WARNING in category "ry.core.remote.registrylisting"
//   "[listRegistryEntries] registry lock of domain <domain> not acquired; listing unavailable"
// is written once per domain until a listing succeeds again. An abandoned
// mutex (its holder died) is taken as released.
//
// Threads: any thread; the call never parks a fiber while it holds the mutex.
#pragma once

#include "core/remote/RegistryLayouts.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

namespace ry::ipc {

enum class RegistryListStatus {
    Listed,       // the rows are the registry's current live entries
    NoRegistry,   // the registry could not be mapped: no rows, nothing reported
    Unavailable,  // the mutex was not acquired: no rows, and no information
};

// The rows of `domain`'s registry; empty when there is no registry, no live
// entry or the listing is unavailable.
RyList<RyJsonValue> listRegistryEntries(const RyString& domain);
// The same, telling the three outcomes apart. A caller judging liveness must
// treat Unavailable as "nothing known this time", never as "all gone".
RyList<RyJsonValue> listRegistryEntries(const RyString& domain, RegistryListStatus& status);
// The other name of the one-argument form.
inline RyList<RyJsonValue> registryEntriesToJson(const RyString& domain)
{
    return listRegistryEntries(domain);
}

// One entry as its row (see above).
RyJsonValue registryEntryToJson(const detail::RegistryEntry& entry);

}  // namespace ry::ipc
