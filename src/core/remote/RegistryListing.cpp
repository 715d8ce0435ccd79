/*
 * Turns the shared registry table of a domain into JSON rows the caller owns. A listing maps the
 * table, takes its cross-process mutex, prunes, converts the remaining entries and reports how it
 * ended through the status. A small process-wide map remembers, per domain, that the mutex was
 * busy, which decides whether the next call waits or only tries, and that the warning was already
 * written.
 */
#include "core/remote/RegistryListing.h"

#include "core/platform/ipc/IpcClock.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/TableMapping.h"
#include "core/base/RyLogStream.h"
#include "core/types/RyJsonObject.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ry::ipc {

namespace {

constexpr const char* kCategory = "ry.core.remote.registrylisting";
constexpr std::uint32_t kLockWaitMs = 2000;

// Per domain: whether the last attempt timed out (later ones only try) and
// whether the warning was written since the last successful listing.
struct DomainLockState {
    bool wedged = false;
    bool warned = false;
};

struct LockStates {
    std::mutex mutex;
    std::map<RyString, DomainLockState> domains;
};

LockStates& lockStates()
{
    // Never deleted, so a listing made during static destruction still finds it.
    static LockStates* const states = new LockStates;
    return *states;
}

RyString hex16(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return RyString(text);
}

template <std::size_t N>
RyString fieldText(const char (&field)[N])
{
    const char* end = std::find(field, field + N, '\0');
    return RyString(std::string_view(field, static_cast<std::size_t>(end - field)));
}

}  // namespace

RyJsonValue registryEntryToJson(const detail::RegistryEntry& entry)
{
    RyJsonObject row;
    // The two 64-bit values travel as text because a double holds whole numbers exactly only up to
    // 2^53.
    row.insert("hash", RyJsonValue(hex16(entry.key)));
    row.insert("typeId", RyJsonValue(hex16(entry.typeId)));
    // A stored 0xFFFFFFFF comes out as -1.
    row.insert("pid", RyJsonValue(static_cast<long long>(static_cast<std::int32_t>(entry.pid))));
    row.insert("lastSeenMs", RyJsonValue(static_cast<double>(entry.lastSeenMs)));
    row.insert("shmName", RyJsonValue(fieldText(entry.shmName)));
    row.insert("domain", RyJsonValue(fieldText(entry.domain)));
    row.insert("object", RyJsonValue(fieldText(entry.object)));
    row.insert("signal", RyJsonValue(fieldText(entry.channel)));
    row.insert("typeName", RyJsonValue(fieldText(entry.typeName)));
    return RyJsonValue(std::move(row));
}

RyList<RyJsonValue> listRegistryEntries(const RyString& domain)
{
    RegistryListStatus status = RegistryListStatus::Listed;
    return listRegistryEntries(domain, status);
}

RyList<RyJsonValue> listRegistryEntries(const RyString& domain, RegistryListStatus& status)
{
    RyList<RyJsonValue> rows;
    const std::shared_ptr<detail::RegistryTable::Mapping> mapping = detail::RegistryTable::open(domain);
    if (!mapping || mapping->table() == nullptr) {
        status = RegistryListStatus::NoRegistry;
        return rows;
    }

    bool wedged = false;
    {
        LockStates& states = lockStates();
        std::lock_guard<std::mutex> hold(states.mutex);
        // Copied out so that states.mutex is free again before the wait below; otherwise one stuck
        // domain would hold up the listings of the others for up to 2000 ms.
        wedged = states.domains[domain].wedged;
    }
    const ry::plat::MutexLockOutcome outcome =
        wedged ? mapping->mutex().tryLock() : mapping->mutex().lockWithin(kLockWaitMs);
    if (!ry::plat::lockHeld(outcome)) {
        bool warn = false;
        {
            LockStates& states = lockStates();
            std::lock_guard<std::mutex> hold(states.mutex);
            DomainLockState& state = states.domains[domain];
            // Only a busy mutex sets this; another failure leaves the waiting rule as it was.
            if (outcome == ry::plat::MutexLockOutcome::Busy)
                state.wedged = true;
            // Decided under the lock, so of two threads failing together just one writes the
            // warning.
            warn = !state.warned;
            state.warned = true;
        }
        if (warn) {
            RY_LOG_WARNING(kCategory) << "[listRegistryEntries] registry lock of domain " << domain
                                      << " not acquired; listing unavailable";
        }
        status = RegistryListStatus::Unavailable;
        return rows;
    }

    {
        detail::HeldTableLock held(mapping);
        detail::RegistryTableLayout& table = *mapping->table();
        detail::RegistryTable::pruneStale(table, ry::plat::ipcTickMilliseconds());
        // Read after the prune, which can shorten the table.
        const std::uint32_t count = detail::clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i)
            rows.append(registryEntryToJson(table.entries[i]));
    }
    {
        LockStates& states = lockStates();
        std::lock_guard<std::mutex> hold(states.mutex);
        // Forgets both flags: the next call waits the full time again, and the next failure warns
        // again.
        states.domains.erase(domain);
    }
    status = RegistryListStatus::Listed;
    return rows;
}

}  // namespace ry::ipc
