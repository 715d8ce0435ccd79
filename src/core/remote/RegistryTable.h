// The signals registry of a domain ("ry_ipc_registry_" + sanitised domain,
// 256 entries): every channel a process publishes, with its mapping name,
// texts and payload type.
//
// registerSignal (called by every endpoint constructor) enters or refreshes
// a channel, taking an entry over only from a gone or silent owner, and then
// sends the domain's registry-change notification. The heartbeat stamps the
// own entries every second and puts back own channels another process pruned
// meanwhile (notifying when it did); a tick that finds no own channel left
// leaves the domain as unregisterOwnSignal does. notifyRegistryChangedBestEffort_
// publishes the current tick on the domain's "__registryChanged__" signal of
// object "__ry_ipc__". Nothing here throws; every operation is safe on any
// thread. Counts read from the table are clamped to 256.
#pragma once

#include "core/remote/Registry.h"
#include "core/remote/RegistryLayouts.h"
#include "core/remote/TableMapping.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>

namespace ry::ipc::detail {

class RegistryTable {
public:
    using Mapping = TableMapping<RegistryTableLayout>;

    static std::shared_ptr<Mapping> open(const RyString& domain);
    static void heartbeat(const RyString& domain);
    static void pruneStale(RegistryTableLayout& table, std::uint64_t nowMs);
    static void removeAt(RegistryTableLayout& table, std::uint32_t index);
};

// nameHash(domain|object|channel), the key of a registry entry.
std::uint64_t registryKey(const RyString& domain, const RyString& object, const RyString& channel);

void registerSignal(const RyString& domain, const RyString& object, const RyString& channel,
                    const RyString& shmName, std::uint64_t typeId, const RyString& typeName);
void notifyRegistryChangedBestEffort_(const RyString& domain);
// Forgets a channel this process entered (the heartbeat no longer puts it
// back) and, under the registry mutex, removes its entry when this process
// owns it. When that was the process's last channel in the domain, it also
// leaves the domain: the registry and apps heartbeats end, the registry-
// change notifier's entry goes and the process's apps entry is removed.
// Never throws.
void unregisterOwnSignal(const RyString& domain, const RyString& object, const RyString& channel);
// The same for every channel this process entered under (domain, object).
void unregisterOwnObject(const RyString& domain, const RyString& object);

// Held by every live remote object. Holds of one (domain, object) are
// counted process-wide; destroying the last one runs unregisterOwnObject, so
// an object's channels leave the registry with it, and two live objects of
// the same path keep them until both are gone. Any thread; never throws.
class ObjectChannelsHold {
public:
    explicit ObjectChannelsHold(const Registry& registry);
    ~ObjectChannelsHold();
    ObjectChannelsHold(const ObjectChannelsHold&) = delete;
    ObjectChannelsHold& operator=(const ObjectChannelsHold&) = delete;

private:
    RyString domain_;
    RyString object_;
};

}  // namespace ry::ipc::detail
