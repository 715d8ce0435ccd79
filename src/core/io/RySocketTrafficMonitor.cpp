/*
 * Keeps one shared traffic record per socket device and hands out copies for reading. attach finds
 * or creates the record in a map keyed by device address, and the socket then updates it through
 * the returned pointer without going back to the map. Readers collect the shared pointers under
 * the registry mutex, release it, and then copy each record, so copying does not hold up attach or
 * detach.
 */
#include "core/io/RySocketTrafficMonitor.h"

#include "core/io/RyIODevice.h"
#include "core/platform/clock/Clock.h"
#include "core/base/RyMutexLocker.h"

#include <map>

namespace ry::io::traffic {

namespace {

struct Registry {
    RyMutex mutex{0};
    std::map<const RyIODevice*, std::shared_ptr<SocketState_>> records;
};

Registry& registry()
{
    // Never destroyed: sockets may detach during static destruction.
    static Registry* const r = new Registry;
    return *r;
}

// The caller holds r.mutex, so two threads attaching the same device get one record. An existing
// record comes back as it stands, counters included.
std::shared_ptr<SocketState_> attachLocked(Registry& r, RyIODevice* device)
{
    auto& slot = r.records[device];
    if (!slot) {
        slot = std::make_shared<SocketState_>();
        slot->device = device;
        // The registry mutex is already held here, so nothing that holds a record's mutex may go
        // on to take the registry's.
        RyMutexLocker hold(&slot->mutex);
        slot->className = device->className();
    }
    return slot;
}

void stamp(SocketState_& record)
{
    record.lastActivityNs.store(ry::plat::steadyNanoseconds(), std::memory_order_relaxed);
}

// Counters are loaded one by one without the mutex, so a copy taken during a transfer may show the
// new byte count with the earlier activity time. The endpoint fields are read in one locked
// section, so an address is not paired with another update's port.
RecordSnapshot copyOf(const SocketState_& r)
{
    RecordSnapshot s;
    s.device = r.device;
    s.bytesRead = r.bytesRead.load();
    s.bytesWritten = r.bytesWritten.load();
    s.datagramsReceived = r.datagramsReceived.load();
    s.datagramsSent = r.datagramsSent.load();
    s.datagramsDropped = r.datagramsDropped.load();
    s.queueHighWater = r.queueHighWater.load();
    s.queueLength = r.queueLength.load();
    s.lastActivityNs = r.lastActivityNs.load();
    s.connected = r.connected.load();
    RyMutexLocker hold(&r.mutex);
    s.kind = r.kind;
    s.className = r.className;
    s.localAddress = r.localAddress;
    s.localPort = r.localPort;
    s.peerAddress = r.peerAddress;
    s.peerPort = r.peerPort;
    return s;
}

}  // namespace

std::shared_ptr<SocketState_> attach(RyIODevice* device)
{
    if (device == nullptr)
        return nullptr;
    Registry& r = registry();
    RyMutexLocker hold(&r.mutex);
    return attachLocked(r, device);
}

std::shared_ptr<SocketState_> attach(RyIODevice* device, std::int32_t kind)
{
    if (device == nullptr)
        return nullptr;
    Registry& r = registry();
    RyMutexLocker hold(&r.mutex);
    std::shared_ptr<SocketState_> record = attachLocked(r, device);
    {
        RyMutexLocker recordHold(&record->mutex);
        record->kind = kind;
    }
    record->connected.store(false);
    return record;
}

// Drops the registry's reference only. A later attach at the same address starts a new record from
// zero, so a reused address does not inherit old counts.
void detach(const RyIODevice* device)
{
    Registry& r = registry();
    RyMutexLocker hold(&r.mutex);
    r.records.erase(device);
}

void setEndpoints(const std::shared_ptr<SocketState_>& record, const RyString& localAddress,
                  std::uint16_t localPort, const RyString& peerAddress, std::uint16_t peerPort)
{
    if (!record)
        return;
    RyMutexLocker hold(&record->mutex);
    record->localAddress = localAddress;
    record->localPort = localPort;
    record->peerAddress = peerAddress;
    record->peerPort = peerPort;
}

void setKind(const std::shared_ptr<SocketState_>& record, std::int32_t kind)
{
    if (!record)
        return;
    RyMutexLocker hold(&record->mutex);
    record->kind = kind;
}

void setConnected(const std::shared_ptr<SocketState_>& record, bool connected)
{
    if (record)
        record->connected.store(connected);
}

// Adding 1000, then 0, then 500 gives 1500 bytes and two stamps: an empty transfer does not count
// as activity.
void addBytesRead(const std::shared_ptr<SocketState_>& record, std::uint64_t n)
{
    if (!record || n == 0)
        return;
    record->bytesRead.fetch_add(n, std::memory_order_relaxed);
    stamp(*record);
}

void addBytesWritten(const std::shared_ptr<SocketState_>& record, std::uint64_t n)
{
    if (!record || n == 0)
        return;
    record->bytesWritten.fetch_add(n, std::memory_order_relaxed);
    stamp(*record);
}

std::vector<RecordSnapshot> snapshot()
{
    // These references keep the records alive if a device detaches before its copy is made. The
    // device pointer in a copy may therefore be stale: use it as an identity, not for calls.
    std::vector<std::shared_ptr<SocketState_>> records;
    {
        Registry& r = registry();
        RyMutexLocker hold(&r.mutex);
        for (const auto& [device, record] : r.records)
            records.push_back(record);
    }
    std::vector<RecordSnapshot> out;
    out.reserve(records.size());
    for (const auto& record : records)
        out.push_back(copyOf(*record));
    return out;
}

// out is left unchanged when the answer is false.
bool snapshotOf(const RyIODevice* device, RecordSnapshot& out)
{
    std::shared_ptr<SocketState_> record;
    {
        Registry& r = registry();
        RyMutexLocker hold(&r.mutex);
        const auto found = r.records.find(device);
        if (found == r.records.end())
            return false;
        record = found->second;
    }
    out = copyOf(*record);
    return true;
}

}  // namespace ry::io::traffic
