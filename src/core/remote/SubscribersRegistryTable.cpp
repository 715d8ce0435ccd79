/*
 * Keeps two records of who subscribes: a table shared by the domain's processes and edited under
 * its lock, and a process-local map of this process's own subscriptions. Adding and unregistering
 * change the map first, then start or end the heartbeat, then change the table. The heartbeat
 * carries over to the table what the map holds and the table lacks. Where both locks are held, the
 * table lock comes first and the map's mutex second; adding and unregistering let go of the mutex
 * before they lock the table.
 */
#include "core/remote/SubscribersRegistryTable.h"

#include "core/platform/ipc/IpcClock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/types/RyStringFunctions.h"

#include <cstring>
#include <map>
#include <mutex>

namespace ry::ipc::detail {

namespace {

// The entries this process added and still holds subscriptions for, so the
// heartbeat can put back what another process pruned meanwhile.
struct OwnSubscriber {
    RyString domain;
    RyString object;
    RyString channel;
    std::uint32_t pid = 0;
    RyString tag;
    // Subscriptions still held under this key; becomes the refCount of an entry the heartbeat puts
    // back.
    std::uint32_t liveCount = 0;
};

// The map is keyed by subscriberKey, the same value as SubscriberEntry::key, and is touched only
// with the mutex held.
struct OwnSubscribers {
    std::mutex mutex;
    std::map<std::uint64_t, OwnSubscriber> byKey;
};

OwnSubscribers& ownSubscribers()
{
    // Never deleted, so a call that arrives during static destruction still finds a live mutex and
    // map.
    static auto* own = new OwnSubscribers();
    return *own;
}

bool holdsSubscriberIn(const RyString& domain)
{
    OwnSubscribers& mine = ownSubscribers();
    std::lock_guard<std::mutex> hold(mine.mutex);
    for (const auto& entry : mine.byKey) {
        if (entry.second.domain == domain && entry.second.liveCount != 0) {
            return true;
        }
    }
    return false;
}

// The tag has no field of its own: it shares the channel field. Channel "tunState" takes indexes 0
// to 7, its terminator 8, and the tag starts at 9. A channel that fills the field leaves no room,
// and the tag is dropped.
void writeTexts(SubscriberEntry& entry, const RyString& domain, const RyString& object, const RyString& channel,
                const RyString& tag)
{
    copyToFixedBuffer(entry.domain, sizeof entry.domain, domain.view());
    copyToFixedBuffer(entry.object, sizeof entry.object, object.view());
    copyToFixedBuffer(entry.channel, sizeof entry.channel, channel.view());
    // The tag goes right behind the channel's terminator, cut to what is left.
    std::size_t nul = 0;
    while (nul < sizeof entry.channel && entry.channel[nul] != '\0') {
        ++nul;
    }
    if (nul == sizeof entry.channel) {
        nul = sizeof entry.channel - 1;
        entry.channel[nul] = '\0';
    }
    const std::size_t start = nul + 1;
    if (start < sizeof entry.channel) {
        copyToFixedBuffer(entry.channel + start, sizeof entry.channel - start, tag.view());
    }
}

// The caller holds the table lock and has checked that there is room, since the entry is written
// at index count without a test here.
void appendEntry(SubscribersTableLayout& table, std::uint64_t key, std::uint64_t now, std::uint32_t pid,
                 std::uint32_t refCount, const OwnSubscriber& texts)
{
    SubscriberEntry& entry = table.entries[table.count];
    // The slot may still hold bytes of an entry that was removed earlier.
    std::memset(&entry, 0, sizeof entry);
    entry.key = key;
    entry.lastSeenMs = now;
    entry.pid = pid;
    entry.refCount = refCount;
    writeTexts(entry, texts.domain, texts.object, texts.channel, texts.tag);
    ++table.count;
}

// Only the table's name uses the sanitised domain; entries and keys keep the domain as given, so
// domains that sanitise alike share a table yet stay distinct in it.
RyString tableName(const RyString& domain)
{
    return "ry_ipc_subs_" + sanitizeDomain(domain);
}

}  // namespace

// Turns each failure into null, which the callers here take as "no table" and return early.
std::shared_ptr<SubscribersRegistryTable::Mapping> SubscribersRegistryTable::open(const RyString& domain)
{
    try {
        return TableCache<SubscribersTableLayout>::open(domain, tableName(domain));
    } catch (...) {
        return nullptr;
    }
}

void SubscribersRegistryTable::pruneStale(SubscribersTableLayout& table, std::uint64_t nowMs)
{
    // Read once for the whole pass, and handed to entryStale with each entry's time and pid.
    const bool tagged = table.tag == kTableStampTag;
    LivenessMemo liveness;
    removeEntriesIf(table, [&](const SubscriberEntry& entry) {
        return entry.refCount == 0 || entryStale(entry.lastSeenMs, nowMs, tagged, entry.pid, liveness);
    });
}

void SubscribersRegistryTable::removeAt(SubscribersTableLayout& table, std::uint32_t index)
{
    removeEntryAt(table, index);
}

void SubscribersRegistryTable::heartbeat(const RyString& domain)
{
    try {
        const std::shared_ptr<Mapping> mapping = open(domain);
        // A beat does not wait for the table: when the lock is taken it gives up and leaves the
        // work to a later beat.
        if (!mapping || !tryLockTable(mapping)) {
            return;
        }
        SubscribersTableLayout& table = *mapping->table();
        // Set before the prune, because pruneStale reads the tag to decide how to judge the
        // stamps.
        if (table.tag != kTableStampTag) {
            table.tag = kTableStampTag;
        }
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        pruneStale(table, now);
        const std::uint32_t own = ry::plat::currentProcessId();
        // Counted after the prune, which may have shortened the table.
        const std::uint32_t count = clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Matches by pid alone, so one pass refreshes this process's entries whatever their
            // channel or tag.
            if (table.entries[i].pid == own) {
                table.entries[i].lastSeenMs = now;
            }
        }
        {
            OwnSubscribers& mine = ownSubscribers();
            // Taken inside the table lock; taking the table lock while holding this mutex
            // elsewhere could deadlock with this function.
            std::lock_guard<std::mutex> hold(mine.mutex);
            for (const auto& [key, subscriber] : mine.byKey) {
                if (subscriber.domain != domain || subscriber.liveCount == 0) {
                    continue;
                }
                bool present = false;
                // Reads table.count afresh, since an append for an earlier subscriber has made it
                // grow.
                for (std::uint32_t i = 0; i < table.count && !present; ++i) {
                    present = table.entries[i].key == key;
                }
                // With a full table the subscriber stays in the map and a later beat tries again.
                // An entry pruned while 3 subscriptions were live comes back with refCount 3.
                if (!present && table.count < SubscribersTableLayout::kCapacity) {
                    appendEntry(table, key, now, subscriber.pid, subscriber.liveCount, subscriber);
                }
            }
        }
        unlockTable(mapping);
    } catch (...) {
    }
}

// Domain "agent", object "tun", channel "tunState" and pid 42 hash "agent|tun|tunState|sub|42"; a
// tag "ui" appends "|subObject|ui", so subscriptions with different tags get separate entries.
std::uint64_t subscriberKey(const RyString& domain, const RyString& object, const RyString& channel,
                            std::uint32_t pid, const RyString& tag)
{
    RyString text = domain + "|" + object + "|" + channel + "|sub|" + RyString::number(pid);
    if (!tag.isEmpty()) {
        text += "|subObject|";
        text += tag;
    }
    return nameHash(text);
}

void addSubscriber(const RyString& domain, const RyString& object, const RyString& channel, std::uint32_t pid,
                   const RyString& tag)
{
    try {
        const std::uint64_t key = subscriberKey(domain, object, channel, pid, tag);
        {
            OwnSubscribers& mine = ownSubscribers();
            std::lock_guard<std::mutex> hold(mine.mutex);
            // Creates the record with liveCount 0 on the first subscription; later ones with the
            // same key rewrite equal texts and only raise the count.
            OwnSubscriber& own = mine.byKey[key];
            own.domain = domain;
            own.object = object;
            own.channel = channel;
            own.pid = pid;
            own.tag = tag;
            // Stops at the maximum, because wrapping to 0 would read as no subscription at all.
            if (own.liveCount != 0xFFFFFFFFu) {
                ++own.liveCount;
            }
        }
        // After the record, so an end of the heartbeat meanwhile is followed
        // by a new start.
        ensureSubscribersHeartbeat(domain);
        const std::shared_ptr<SubscribersRegistryTable::Mapping> mapping = SubscribersRegistryTable::open(domain);
        // On failure the map keeps the record, so the heartbeat can still enter it in the table
        // later.
        if (!mapping || !lockTable(mapping)) {
            return;
        }
        SubscribersTableLayout& table = *mapping->table();
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        // Pruning first can free slots in a full table before the capacity test below.
        SubscribersRegistryTable::pruneStale(table, now);
        const std::uint32_t count = clampedCount(table);
        bool found = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            SubscriberEntry& entry = table.entries[i];
            if (entry.key != key) {
                continue;
            }
            entry.lastSeenMs = now;
            entry.pid = pid;
            if (entry.refCount != 0xFFFFFFFFu) {
                ++entry.refCount;
            }
            writeTexts(entry, domain, object, channel, tag);
            found = true;
            break;
        }
        if (!found && count < SubscribersTableLayout::kCapacity) {
            OwnSubscriber texts{domain, object, channel, pid, tag, 1};
            appendEntry(table, key, now, pid, 1, texts);
        }
        unlockTable(mapping);
    } catch (...) {
    }
}

void unregisterSubscriber(const RyString& domain, const RyString& object, const RyString& channel,
                          std::uint32_t pid, const RyString& tag)
{
    try {
        const std::uint64_t key = subscriberKey(domain, object, channel, pid, tag);
        {
            // The map goes first: once the count there is 0, a beat that runs after the table
            // entry is removed has nothing to put back.
            OwnSubscribers& mine = ownSubscribers();
            std::lock_guard<std::mutex> hold(mine.mutex);
            const auto found = mine.byKey.find(key);
            // A key that was never added is skipped, so the count is not taken below 0.
            if (found != mine.byKey.end() && --found->second.liveCount == 0) {
                mine.byKey.erase(found);
            }
        }
        // The last own subscription of the domain ends its heartbeat.
        (void)endSubscribersHeartbeatIfUnused(domain, [&domain] { return holdsSubscriberIn(domain); });
        const std::shared_ptr<SubscribersRegistryTable::Mapping> mapping = SubscribersRegistryTable::open(domain);
        if (!mapping || !lockTable(mapping)) {
            return;
        }
        SubscribersTableLayout& table = *mapping->table();
        SubscribersRegistryTable::pruneStale(table, ry::plat::ipcTickMilliseconds());
        const std::uint32_t count = clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i) {
            SubscriberEntry& entry = table.entries[i];
            if (entry.key != key) {
                continue;
            }
            // A refCount of 2 drops to 1 and the entry stays; at 1 this was the last subscription
            // and the entry goes.
            if (entry.refCount < 2) {
                SubscribersRegistryTable::removeAt(table, i);
            } else {
                --entry.refCount;
            }
            // Going on would use a stale count, since removeAt shortens the table and moves its
            // last entry to index i.
            break;
        }
        unlockTable(mapping);
    } catch (...) {
    }
}

std::vector<std::uint32_t> subscriberPids(const RyString& domain, const RyString& object, const RyString& channel)
{
    std::vector<std::uint32_t> pids;
    try {
        const std::shared_ptr<SubscribersRegistryTable::Mapping> mapping = SubscribersRegistryTable::open(domain);
        if (!mapping || !lockTable(mapping)) {
            return pids;
        }
        HeldTableLock held(mapping);
        SubscribersTableLayout& table = *mapping->table();
        SubscribersRegistryTable::pruneStale(table, ry::plat::ipcTickMilliseconds());
        const std::uint32_t count = clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i) {
            const SubscriberEntry& entry = table.entries[i];
            if (entry.pid != 0 && fieldText(entry.domain) == domain.view() && fieldText(entry.object) == object.view() &&
                fieldText(entry.channel) == channel.view()) {
                // One process subscribed under two tags has two entries here, so its pid is listed
                // twice.
                pids.push_back(entry.pid);
            }
        }
    } catch (...) {
        // A failure midway gives an empty list, not a partial one.
        pids.clear();
    }
    return pids;
}

}  // namespace ry::ipc::detail
