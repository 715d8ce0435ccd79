/*
 * Keeps a table of app domains, each entry holding the pids that use the domain and when each was
 * last seen. Joining and heartbeats go through enter(), departures through leave(); both open the
 * table, take its lock, prune stale pids and only then touch their own domain. Registration waits
 * for the lock, while heartbeats give up when it is taken. The static helpers that change a table
 * take no lock themselves, so their caller must hold it.
 */
#include "core/remote/AppsRegistryTable.h"

#include "core/platform/ipc/IpcClock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/IpcNames.h"
#include "core/remote/ProcessCleanup.h"
#include "core/types/RyStringFunctions.h"

#include <cstring>

namespace ry::ipc::detail {

namespace {

enum class LockMode { Wait, Try };

bool takeLock(const std::shared_ptr<AppsRegistryTable::Mapping>& mapping, LockMode mode)
{
    return mode == LockMode::Wait ? lockTable(mapping) : tryLockTable(mapping);
}

// Finds the domain by its key and refreshes this pid's time, or appends a new entry. With the
// table full, nothing is added. The caller holds the lock and has pruned, so slots of stale pids
// are free again.
void stampOrAdd(AppsTableLayout& table, const RyString& domain, std::uint64_t now, std::uint32_t pid)
{
    const std::uint64_t key = nameHash(domain);
    const RyString registryName = "ry_ipc_registry_" + sanitizeDomain(domain);
    const std::uint32_t count = clampedCount(table);
    for (std::uint32_t i = 0; i < count; ++i) {
        AppsEntry& entry = table.entries[i];
        if (entry.key != key) {
            continue;
        }
        entry.lastSeenMs = now;
        copyToFixedBuffer(entry.domain, sizeof entry.domain, domain.view());
        copyToFixedBuffer(entry.registryName, sizeof entry.registryName, registryName.view());
        // The stored count bounds the walk over pids, so a value above kMaxPids is cut before it
        // can index past the array.
        if (entry.pidCount > AppsEntry::kMaxPids) {
            entry.pidCount = AppsEntry::kMaxPids;
        }
        for (std::uint32_t j = 0; j < entry.pidCount; ++j) {
            if (entry.pids[j] == pid) {
                entry.pidSeenMs[j] = now;
                return;
            }
        }
        // With the pid list full, only the entry's own time and names have been refreshed.
        if (entry.pidCount < AppsEntry::kMaxPids) {
            entry.pids[entry.pidCount] = pid;
            entry.pidSeenMs[entry.pidCount] = now;
            ++entry.pidCount;
        }
        return;
    }
    if (count >= AppsTableLayout::kCapacity) {
        return;
    }
    AppsEntry& entry = table.entries[count];
    // Clears whatever the slot held before, so unused pid slots start at zero.
    std::memset(&entry, 0, sizeof entry);
    entry.key = key;
    entry.lastSeenMs = now;
    entry.pids[0] = pid;
    entry.pidSeenMs[0] = now;
    entry.pidCount = 1;
    copyToFixedBuffer(entry.domain, sizeof entry.domain, domain.view());
    copyToFixedBuffer(entry.registryName, sizeof entry.registryName, registryName.view());
    // Raised last, so the slot counts only once it is filled.
    table.count = count + 1;
}

void enter(const RyString& domain, LockMode mode)
{
    try {
        const std::shared_ptr<AppsRegistryTable::Mapping> mapping = AppsRegistryTable::open();
        if (!mapping || !takeLock(mapping, mode)) {
            return;
        }
        AppsTableLayout& table = *mapping->table();
        // Read after the lock is taken, so a long wait does not make the stamp old.
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        if (mode == LockMode::Try && !appsHeartbeatWanted(domain)) {
            // The clean-up ran meanwhile: a late tick must not put us back.
            unlockTable(mapping);
            return;
        }
        // Set before pruning, because pruneStale reads the tag to judge the entries in this same
        // pass.
        if (mode == LockMode::Try && table.tag != kTableStampTag) {
            table.tag = kTableStampTag;
        }
        AppsRegistryTable::pruneStale(table, now);
        stampOrAdd(table, domain, now, ry::plat::currentProcessId());
        unlockTable(mapping);
    } catch (...) {
        // Best effort: the next tick or registration tries again.
    }
}

void leave(const RyString& domain, LockMode mode)
{
    try {
        const std::shared_ptr<AppsRegistryTable::Mapping> mapping = AppsRegistryTable::open();
        if (!mapping || !takeLock(mapping, mode)) {
            return;
        }
        AppsTableLayout& table = *mapping->table();
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        AppsRegistryTable::pruneStale(table, now);
        const std::uint64_t key = nameHash(domain);
        const std::uint32_t count = clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i) {
            AppsEntry& entry = table.entries[i];
            if (entry.key != key) {
                continue;
            }
            if (entry.pidCount == 0) {
                // The break below matters after a removal: the slot and the count fetched earlier
                // no longer describe the table.
                AppsRegistryTable::removeAt(table, i);
            } else if (AppsRegistryTable::removePid(entry, ry::plat::currentProcessId()) && entry.pidCount == 0) {
                // The entry goes with its last pid. With pids {12, 40}, process 12 leaving keeps
                // the entry for 40; when 40 leaves too, it is removed.
                AppsRegistryTable::removeAt(table, i);
            } else {
                entry.lastSeenMs = now;
            }
            break;
        }
        unlockTable(mapping);
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<AppsRegistryTable::Mapping> AppsRegistryTable::open()
{
    try {
        return TableCache<AppsTableLayout>::open(RyString(), "ry_ipc_registry");
    } catch (...) {
        // Null tells enter() and leave() to do nothing.
        return nullptr;
    }
}

void AppsRegistryTable::heartbeat(const RyString& domain)
{
    enter(domain, LockMode::Try);
}

void AppsRegistryTable::removeProcess(const RyString& domain)
{
    leave(domain, LockMode::Wait);
}

void AppsRegistryTable::tryRemoveProcess(const RyString& domain)
{
    // When the lock is taken the pid stays listed, until a later prune finds it stale.
    leave(domain, LockMode::Try);
}

void AppsRegistryTable::pruneStale(AppsTableLayout& table, std::uint64_t nowMs)
{
    const bool tagged = table.tag == kTableStampTag;
    LivenessMemo liveness;
    clampedCount(table);
    std::uint32_t i = 0;
    // The count is read afresh on each turn because removals change it, and i stays put after one
    // so that the slot is checked again.
    while (i < table.count && i < AppsTableLayout::kCapacity) {
        AppsEntry& entry = table.entries[i];
        if (entry.pidCount > AppsEntry::kMaxPids) {
            entry.pidCount = AppsEntry::kMaxPids;
        }
        std::uint32_t j = 0;
        while (j < entry.pidCount) {
            if (entryStale(entry.pidSeenMs[j], nowMs, tagged, entry.pids[j], liveness)) {
                const std::uint32_t last = entry.pidCount - 1;
                // The last pid fills the gap, with its time, and j does not advance. With pids {7,
                // 8, 9} and 7 stale, the list becomes {9, 8} and 9 is judged next.
                entry.pids[j] = entry.pids[last];
                entry.pidSeenMs[j] = entry.pidSeenMs[last];
                --entry.pidCount;
            } else {
                ++j;
            }
        }
        if (entry.pidCount == 0) {
            removeAt(table, i);
        } else {
            ++i;
        }
    }
}

void AppsRegistryTable::removeAt(AppsTableLayout& table, std::uint32_t index)
{
    removeEntryAt(table, index);
}

// Moves the last pid into the gap, so order is not kept. Answers false when the pid is not listed;
// an entry left without pids is the caller's to remove.
bool AppsRegistryTable::removePid(AppsEntry& entry, std::uint32_t pid)
{
    if (entry.pidCount > AppsEntry::kMaxPids) {
        entry.pidCount = AppsEntry::kMaxPids;
    }
    for (std::uint32_t j = 0; j < entry.pidCount; ++j) {
        if (entry.pids[j] == pid) {
            const std::uint32_t last = entry.pidCount - 1;
            entry.pids[j] = entry.pids[last];
            entry.pidSeenMs[j] = entry.pidSeenMs[last];
            --entry.pidCount;
            return true;
        }
    }
    return false;
}

void registerApp(const RyString& domain)
{
    try {
        rememberRegisteredApp(domain);
        startAppHeartbeat(domain);
    } catch (...) {
    }
    // Outside the try block, so the app is entered at once even when the heartbeat could not be
    // started.
    enter(domain, LockMode::Wait);
}

void unregisterApp(const RyString& domain, bool tryLockOnly)
{
    leave(domain, tryLockOnly ? LockMode::Try : LockMode::Wait);
}

}  // namespace ry::ipc::detail
