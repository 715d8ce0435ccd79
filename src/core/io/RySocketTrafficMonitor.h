// ry::io::traffic: the process-wide registry of one traffic record
// per socket device (byte counters, datagram statistics, last activity,
// kind, endpoints).
//
// Every socket attaches itself when constructed and detaches when
// destroyed; the record is shared, so it outlives its registry entry while
// the device still holds it. Counters are atomics, written by the device's
// owner thread and readable anywhere; the texts, ports and kind sit behind
// the record's own mutex; the map behind one global mutex. Lock order: the
// registry mutex first, a record's mutex inside it, never the reverse.
//
// Threads: every function may be called from any thread.
#pragma once

#include "core/base/RyMutex.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class RyIODevice;

namespace ry::io::traffic {

// Kinds of device.
inline constexpr std::int32_t kKindTcp = 0;
inline constexpr std::int32_t kKindUdp = 1;
inline constexpr std::int32_t kKindSsl = 2;

struct SocketState_ {
    RyIODevice* device = nullptr;  // the registry's key
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> bytesWritten{0};
    // Written by the UDP socket only; zero for stream sockets.
    std::atomic<std::uint64_t> datagramsReceived{0};
    std::atomic<std::uint64_t> datagramsSent{0};
    std::atomic<std::uint64_t> datagramsDropped{0};
    std::atomic<std::uint64_t> queueHighWater{0};
    std::atomic<std::uint64_t> queueLength{0};
    // Steady-clock nanoseconds of the last counted transfer; 0 before.
    std::atomic<std::int64_t> lastActivityNs{0};
    std::atomic<bool> connected{false};

    // Under mutex:
    mutable RyMutex mutex{0};
    std::int32_t kind = kKindTcp;
    RyString className;
    RyString localAddress;
    std::uint16_t localPort = 0;
    RyString peerAddress;
    std::uint16_t peerPort = 0;
};

// A copy of one record, taken under its mutex.
struct RecordSnapshot {
    const RyIODevice* device = nullptr;
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t datagramsReceived = 0;
    std::uint64_t datagramsSent = 0;
    std::uint64_t datagramsDropped = 0;
    std::uint64_t queueHighWater = 0;
    std::uint64_t queueLength = 0;
    std::int64_t lastActivityNs = 0;
    bool connected = false;
    std::int32_t kind = kKindTcp;
    RyString className;
    RyString localAddress;
    std::uint16_t localPort = 0;
    RyString peerAddress;
    std::uint16_t peerPort = 0;
};

// The device's record, created on first attach (counters 0, connected
// false, kind 0, class name from the device's className()); null for a null
// device.
std::shared_ptr<SocketState_> attach(RyIODevice* device);
// As attach, and sets the kind and clears connected (the UDP socket's form).
std::shared_ptr<SocketState_> attach(RyIODevice* device, std::int32_t kind);
// Removes every entry of the device.
void detach(const RyIODevice* device);

// Null records are ignored by all of these.
void setEndpoints(const std::shared_ptr<SocketState_>& record, const RyString& localAddress,
                  std::uint16_t localPort, const RyString& peerAddress, std::uint16_t peerPort);
void setKind(const std::shared_ptr<SocketState_>& record, std::int32_t kind);
void setConnected(const std::shared_ptr<SocketState_>& record, bool connected);
// Atomic additions with the last-activity stamp; n = 0 is ignored.
void addBytesRead(const std::shared_ptr<SocketState_>& record, std::uint64_t n);
void addBytesWritten(const std::shared_ptr<SocketState_>& record, std::uint64_t n);

// Copies of every record, in the registry's (device address) order.
std::vector<RecordSnapshot> snapshot();
// The copy of one device's record; false when it has none.
bool snapshotOf(const RyIODevice* device, RecordSnapshot& out);

}  // namespace ry::io::traffic

// The spelling RyTcpSocket's files use; other code writes ry::io::traffic.
namespace ry_socket_traffic_monitor = ry::io::traffic;
