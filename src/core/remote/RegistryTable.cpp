/*
 * Keeps the channels of this process listed in the shared registry table of each domain. A
 * registration is recorded in a private map first, then written to the table under its named
 * mutex; the heartbeat restamps the process's entries and puts recorded channels back when they
 * are missing. Removal goes the same way, record before entry, and leaves the domain once no
 * ordinary channel remains. Other processes learn of changes through a notifier channel per
 * domain, itself registered like any other. Registering, unregistering and notifying are best
 * effort: exceptions end there and are not reported.
 */
#include "core/remote/RegistryTable.h"

#include "core/platform/ipc/IpcClock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/ProcessCleanup.h"
#include "core/remote/ProcessState.h"
#include "core/remote/Registry.h"
#include "core/remote/Signal.h"
#include "core/types/RyStringFunctions.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace ry::ipc::detail {

namespace {

// The channels this process registered, so the heartbeat can put back what
// another process pruned meanwhile.
struct OwnChannel {
    RyString shmName;
    RyString domain;
    RyString object;
    RyString channel;
    std::uint64_t typeId = 0;
    RyString typeName;
};

struct OwnChannels {
    std::mutex mutex;
    // Keyed by registryKey, so registering the same three names again replaces the record instead
    // of adding one.
    std::map<std::uint64_t, OwnChannel> byKey;
};

OwnChannels& ownChannels()
{
    // Never deleted, so heartbeats and destructors that run late in the process can still use it.
    static auto* own = new OwnChannels();
    return *own;
}

void writeTexts(RegistryEntry& entry, const OwnChannel& channel)
{
    copyToFixedBuffer(entry.shmName, sizeof entry.shmName, channel.shmName.view());
    copyToFixedBuffer(entry.domain, sizeof entry.domain, channel.domain.view());
    copyToFixedBuffer(entry.object, sizeof entry.object, channel.object.view());
    copyToFixedBuffer(entry.channel, sizeof entry.channel, channel.channel.view());
    copyToFixedBuffer(entry.typeName, sizeof entry.typeName, channel.typeName.view());
}

// The caller holds the table's mutex and has checked that count is below kCapacity; nothing here
// tests it again.
void append(RegistryTableLayout& table, std::uint64_t key, const OwnChannel& channel, std::uint64_t now,
            std::uint32_t pid)
{
    RegistryEntry& entry = table.entries[table.count];
    // Offset 28 is where `reserved` starts, just after the four fields assigned below (8 + 8 + 8 +
    // 4 bytes). Clearing the other 612 bytes keeps text of an earlier entry in this slot from
    // remaining behind a shorter one.
    std::memset(reinterpret_cast<std::uint8_t*>(&entry) + 28, 0, sizeof entry - 28);
    entry.key = key;
    entry.typeId = channel.typeId;
    entry.lastSeenMs = now;
    entry.pid = pid;
    writeTexts(entry, channel);
    ++table.count;
}

void dropGoneOwners(RegistryTableLayout& table)
{
    LivenessMemo liveness;
    // Entries with pid 0 stay: a registration of the same key takes them over, and pruneStale
    // deals with the rest.
    removeEntriesIf(table, [&](const RegistryEntry& entry) { return entry.pid != 0 && liveness.gone(entry.pid); });
}

// Sets the notifier's own channel apart. It must not count as a reason to stay in a domain, and
// registering it must not send a notification, which would need the notifier being made.
bool isRegistryChangeChannel(const RyString& object, const RyString& channel)
{
    return object == "__ry_ipc__" && channel == "__registryChanged__";
}

struct Notifier {
    // Declared before the signal, which is built from it and must be destroyed before it.
    Registry registry;
    Signal<std::uint64_t> signal;

    explicit Notifier(const RyString& domain) : registry(domain, "__ry_ipc__"), signal(registry, "__registryChanged__") {}
};

struct Notifiers {
    std::mutex mutex;
    // Shared pointers let a publishing thread keep its notifier alive while a leave takes it out
    // of the map.
    std::map<RyString, std::shared_ptr<Notifier>> byDomain;
};

Notifiers& notifiers()
{
    static auto* all = new Notifiers();
    return *all;
}

// Whether this process still holds a channel of the domain besides the
// registry-change notifier, which only serves the others.
bool ownsChannelIn(const RyString& domain)
{
    OwnChannels& mine = ownChannels();
    std::lock_guard<std::mutex> hold(mine.mutex);
    for (const auto& entry : mine.byKey) {
        const OwnChannel& channel = entry.second;
        if (channel.domain == domain && !isRegistryChangeChannel(channel.object, channel.channel)) {
            return true;
        }
    }
    return false;
}

// Under the registry mutex: removes the entries of `keys` that this process owns.
void removeOwnEntries(const RyString& domain, const std::vector<std::uint64_t>& keys)
{
    if (keys.empty()) {
        return;
    }
    const std::shared_ptr<RegistryTable::Mapping> mapping = RegistryTable::open(domain);
    if (!mapping || !lockTable(mapping)) {
        return;
    }
    HeldTableLock held(mapping);
    RegistryTableLayout& table = *mapping->table();
    const std::uint32_t own = ry::plat::currentProcessId();
    for (const std::uint64_t key : keys) {
        // Read again for each key, since the removal before it shortened the table.
        const std::uint32_t count = clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i) {
            // The pid is compared too: another process may have taken the key over, and its entry
            // must stay.
            if (table.entries[i].key == key && table.entries[i].pid == own) {
                RegistryTable::removeAt(table, i);
                break;
            }
        }
    }
}

// Once the process holds no channel of the domain, nothing of it is left to
// keep fresh there: the registry heartbeat ends, the notifier and its entry
// go, and the process leaves the domain (apps heartbeat and entry). A later
// registration enters the domain again.
void leaveDomainIfUnused(const RyString& domain)
{
    (void)endRegistryHeartbeatIfUnused(
        domain, [&domain] { return ownsChannelIn(domain); },
        [&domain] {
            std::shared_ptr<Notifier> notifier;
            {
                Notifiers& all = notifiers();
                std::lock_guard<std::mutex> hold(all.mutex);
                const auto found = all.byDomain.find(domain);
                if (found != all.byDomain.end()) {
                    // Moved out so that, if this is the last reference, the signal is destroyed at
                    // the end of the lambda, when the map's mutex is free again.
                    notifier = std::move(found->second);
                    all.byDomain.erase(found);
                }
            }
            const std::uint64_t key = registryKey(domain, "__ry_ipc__", "__registryChanged__");
            {
                OwnChannels& mine = ownChannels();
                std::lock_guard<std::mutex> hold(mine.mutex);
                // The record goes before the table entry; a heartbeat running in between would
                // otherwise append the entry again.
                mine.byKey.erase(key);
            }
            removeOwnEntries(domain, {key});
            stopAppHeartbeat(domain);
            unregisterApp(domain, false);
        });
}

}  // namespace

std::shared_ptr<RegistryTable::Mapping> RegistryTable::open(const RyString& domain)
{
    // Turns a failure while building the name or mapping into null, so callers have one case to
    // test.
    try {
        return TableCache<RegistryTableLayout>::open(domain, "ry_ipc_registry_" + sanitizeDomain(domain));
    } catch (...) {
        return nullptr;
    }
}

void RegistryTable::pruneStale(RegistryTableLayout& table, std::uint64_t nowMs)
{
    // Without the tag the stamps are not known to be valid, so the staleness test is told which
    // case it has. The caller holds the table's mutex, because entries are removed in place.
    const bool tagged = table.tag == kTableStampTag;
    LivenessMemo liveness;
    removeEntriesIf(table, [&](const RegistryEntry& entry) {
        return entryStale(entry.lastSeenMs, nowMs, tagged, entry.pid, liveness);
    });
}

void RegistryTable::removeAt(RegistryTableLayout& table, std::uint32_t index)
{
    removeEntryAt(table, index);
}

void RegistryTable::heartbeat(const RyString& domain)
{
    bool notify = false;
    try {
        const std::shared_ptr<Mapping> mapping = open(domain);
        // Only tries the mutex: when another process holds it, this beat is skipped whole, the
        // leave check included, and the stamps wait for the next one.
        if (!mapping || !tryLockTable(mapping)) {
            return;
        }
        HeldTableLock held(mapping);
        RegistryTableLayout& table = *mapping->table();
        if (table.tag != kTableStampTag) {
            // Set before the prune, which reads the tag to decide how to treat stamps.
            table.tag = kTableStampTag;
        }
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        // Runs before the restamping, so an own entry silent for 20000 ms is dropped here as well;
        // the loop over the records below then appends it afresh in the same beat.
        pruneStale(table, now);
        const std::uint32_t own = ry::plat::currentProcessId();
        const std::uint32_t count = clampedCount(table);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Matched by pid alone, so entries without a record are restamped too. Finding one is
            // enough to notify: a notification follows each such beat, not just a change.
            if (table.entries[i].pid == own) {
                table.entries[i].lastSeenMs = now;
                notify = true;
            }
        }
        OwnChannels& mine = ownChannels();
        // Taken while the table's mutex is held. The other functions release this mutex before
        // they lock the table; holding it across that wait could deadlock with a heartbeat.
        std::lock_guard<std::mutex> hold(mine.mutex);
        for (const auto& [key, channel] : mine.byKey) {
            if (channel.domain != domain) {
                continue;
            }
            bool present = false;
            for (std::uint32_t i = 0; i < table.count && !present; ++i) {
                // The key alone decides, whoever owns the entry, so a channel taken over by
                // another process is not listed twice.
                present = table.entries[i].key == key;
            }
            // In a full table the channel merely stays recorded, and a later beat tries again.
            if (!present && table.count < RegistryTableLayout::kCapacity) {
                append(table, key, channel, now, own);
                notify = true;
            }
        }
    } catch (...) {
    }
    // Sent after the table's mutex and the records' mutex are released, because a first
    // notification registers the notifier's channel, which needs both.
    if (notify) {
        notifyRegistryChangedBestEffort_(domain);
    }
    if (!ownsChannelIn(domain)) {
        leaveDomainIfUnused(domain);
    }
}

std::uint64_t registryKey(const RyString& domain, const RyString& object, const RyString& channel)
{
    // Processes find each other's entries by this value, so all must join the names alike: "d",
    // "o" and "c" are hashed as "d|o|c".
    return nameHash(domain + "|" + object + "|" + channel);
}

void registerSignal(const RyString& domain, const RyString& object, const RyString& channel,
                    const RyString& shmName, std::uint64_t typeId, const RyString& typeName)
{
    try {
        const std::uint64_t key = registryKey(domain, object, channel);
        const OwnChannel texts{shmName, domain, object, channel, typeId, typeName};
        {
            OwnChannels& mine = ownChannels();
            std::lock_guard<std::mutex> hold(mine.mutex);
            mine.byKey[key] = texts;
        }
        // After the record: a domain left meanwhile is entered again here.
        ensureRegistryHeartbeat(domain);
        registerApp(domain);
        const std::shared_ptr<RegistryTable::Mapping> mapping = RegistryTable::open(domain);
        // Giving up here loses nothing for good: the record is in place, and a heartbeat appends
        // the missing entry.
        if (!mapping || !lockTable(mapping)) {
            return;
        }
        {
            HeldTableLock held(mapping);
            RegistryTableLayout& table = *mapping->table();
            const std::uint64_t now = ry::plat::ipcTickMilliseconds();
            const std::uint32_t own = ry::plat::currentProcessId();
            // Channels of gone owners go first, so they neither hold room
            // nor linger until some heartbeat of this domain runs. Silent
            // live owners are left to the take-over rule and the prunes.
            dropGoneOwners(table);
            const std::uint32_t count = clampedCount(table);
            RegistryEntry* entry = nullptr;
            for (std::uint32_t i = 0; i < count && entry == nullptr; ++i) {
                if (table.entries[i].key == key) {
                    entry = &table.entries[i];
                }
            }
            if (entry != nullptr) {
                entry->typeId = typeId;
                // With a stamp of 10000, the owner is silent from 25001 on, not yet at 25000. A
                // zero stamp does not count as silence, nor does one ahead of the clock, for which
                // the unsigned subtraction would wrap to a huge age.
                const bool silent = entry->lastSeenMs != 0 && now >= entry->lastSeenMs &&
                                    now - entry->lastSeenMs > kTableStaleAfterMs;
                // The entry changes hands when it has no owner, is ours already, or its owner is
                // gone or silent. An owner whose state is unknown (2) keeps it unless silent. An
                // owner that keeps it also keeps its stamp, while typeId and the texts are still
                // rewritten.
                if (entry->pid == 0 || entry->pid == own || processState(entry->pid) == 1 || silent) {
                    entry->lastSeenMs = now;
                    entry->pid = own;
                }
                writeTexts(*entry, texts);
            } else if (count < RegistryTableLayout::kCapacity) {
                append(table, key, texts, now, own);
            } else {
                // No room, so nothing changed in the table for others to hear about; the record
                // waits for a heartbeat that finds a free slot.
                return;
            }
        }
        // Without this test, making the notifier would register its channel, which would ask for
        // the notifier again, without end.
        if (!isRegistryChangeChannel(object, channel)) {
            notifyRegistryChangedBestEffort_(domain);
        }
    } catch (...) {
    }
}

void unregisterOwnSignal(const RyString& domain, const RyString& object, const RyString& channel)
{
    try {
        const std::uint64_t key = registryKey(domain, object, channel);
        {
            OwnChannels& mine = ownChannels();
            std::lock_guard<std::mutex> hold(mine.mutex);
            // Erased first: a beat that appended the entry before this point is undone by the
            // removal below, and a later beat no longer knows the channel.
            mine.byKey.erase(key);
        }
        removeOwnEntries(domain, {key});
        leaveDomainIfUnused(domain);
    } catch (...) {
    }
}

void unregisterOwnObject(const RyString& domain, const RyString& object)
{
    try {
        std::vector<std::uint64_t> keys;
        {
            OwnChannels& mine = ownChannels();
            std::lock_guard<std::mutex> hold(mine.mutex);
            for (auto it = mine.byKey.begin(); it != mine.byKey.end();) {
                if (it->second.domain == domain && it->second.object == object) {
                    keys.push_back(it->first);
                    // erase returns the next position, which keeps the walk valid. The keys are
                    // gathered first so that the table is locked once for all of them, after this
                    // mutex is released.
                    it = mine.byKey.erase(it);
                } else {
                    ++it;
                }
            }
        }
        removeOwnEntries(domain, keys);
        leaveDomainIfUnused(domain);
    } catch (...) {
    }
}

namespace {

struct ObjectHolds {
    std::mutex mutex;
    // Counted by names, so holds made through different Registry objects with the same domain and
    // object share one count.
    std::map<std::pair<RyString, RyString>, std::size_t> count;
};

ObjectHolds& objectHolds()
{
    static auto* holds = new ObjectHolds();
    return *holds;
}

}  // namespace

ObjectChannelsHold::ObjectChannelsHold(const Registry& registry)
    : domain_(registry.domain()), object_(registry.object())
{
    ObjectHolds& holds = objectHolds();
    std::lock_guard<std::mutex> hold(holds.mutex);
    // A missing pair starts at 0, so the first hold makes it 1.
    ++holds.count[{domain_, object_}];
}

ObjectChannelsHold::~ObjectChannelsHold()
{
    bool last = false;
    {
        ObjectHolds& holds = objectHolds();
        std::lock_guard<std::mutex> hold(holds.mutex);
        const auto found = holds.count.find({domain_, object_});
        // The test itself counts down: of two holds, the first to go turns 2 into 1 and does
        // nothing more, the second reaches 0 and removes the pair.
        if (found != holds.count.end() && --found->second == 0) {
            holds.count.erase(found);
            last = true;
        }
    }
    // Done after the holds' mutex is released, since unregistering may wait for the table's mutex.
    if (last) {
        unregisterOwnObject(domain_, object_);
    }
}

void notifyRegistryChangedBestEffort_(const RyString& domain)
{
    if (domain.isEmpty()) {
        return;
    }
    try {
        Notifiers& all = notifiers();
        std::shared_ptr<Notifier> notifier;
        {
            std::lock_guard<std::mutex> hold(all.mutex);
            const auto found = all.byDomain.find(domain);
            if (found != all.byDomain.end()) {
                notifier = found->second;
            }
        }
        if (!notifier) {
            // Made outside the lock: its registration takes the heartbeat
            // starter's lock, under which a domain's leave takes this one.
            auto made = std::make_shared<Notifier>(domain);
            std::lock_guard<std::mutex> hold(all.mutex);
            std::shared_ptr<Notifier>& slot = all.byDomain[domain];
            // Another thread may have stored its notifier meanwhile; the first one stays. The
            // spare was declared before the lock guard, so it is destroyed after the mutex is
            // released.
            if (!slot) {
                slot = std::move(made);
            }
            notifier = slot;
        }
        (void)notifier->signal.publish(ry::plat::ipcTickMilliseconds());
    } catch (...) {
    }
}

}  // namespace ry::ipc::detail
