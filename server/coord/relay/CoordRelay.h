// CoordRelay: the UDP relay that carries the agents' online data when they
// cannot reach each other directly.
//
// An agent binds with an "HM2U" frame holding its client id, the bind token
// the hub gave it in its acceptance and a cookie. A source address proves
// nothing in UDP, so the relay first checks that the sender receives at the
// address it names: a valid bind whose cookie is not the one of its address
// and token (a keyed hash under a secret drawn at start) is answered with
// the same bytes carrying that cookie, and nothing else is sent there or
// kept for it. A bind that repeats it is answered by sending the same bytes
// back (the agent marks the relay ready on that echo) and its sender's
// address and port become the device's endpoint, replacing an earlier one
// (a NAT rebinding). A bind without a cookie is dropped. "HM2D"
// frames from a bound endpoint whose source id is that endpoint's device
// go, unchanged, to the endpoint of the target, when it is bound in the
// same hotspot. Everything else is dropped and counted, never answered:
// an answer to a bind is never larger than it and goes only to its sender,
// and data only to endpoints that proved their address with a live token.
//
// The relay never reads the store: the hub hands it the tokens and takes
// them back when the control connection ends. Endpoints expire a while
// after their last bind. A token bucket per endpoint bounds what one
// sender can push through (packets and bytes per second; 0 turns either
// off).
//
// The datagrams never pass through the service's event loop: each socket
// is lent to a thread of its own, which takes whatever waits in one batch
// (with the kernel's coalescing of runs from one sender where it has it),
// routes the batch and sends it in as few calls as it can, a run of frames
// from one sender to one target as one segmented send. Several sockets
// share the port; the kernel keeps each sender on one of them, so a
// sender's frames leave in the order they came.
//
// Threads: start, stop, the timer and the destructor on the thread that
// owns the object (the service's main thread); addBindToken,
// removeBindToken, the counts and handleDatagram on any thread. The tables
// and the counters are behind one lock, which a packet thread holds only
// while it routes one received batch, never across a system call. The
// clock is read from every thread (CoordClock allows it).
#pragma once

#include "core/base/RyMutex.h"
#include "core/object/RyObject.h"
#include "core/platform/sock/SocketAddress.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CoordClock;
class RyTimer;

class CoordRelay : public RyObject {
public:
    RY_OBJECT_CLASS(CoordRelay, RyObject)

    // The most sockets (and packet threads) one relay runs.
    static constexpr int kMaxWorkers = 16;

    struct Options {
        RyString host = RyString("127.0.0.1");
        std::uint16_t port = 9801;  // 0: a port of the system's choice
        // Bounds one endpoint, not the link: a stream of full-size frames
        // reaches the byte bound before the packet bound (50,000 packets a
        // second capped a 1,320-byte stream at 0.55 Gbit/s and the drops
        // halved TCP's rate below that).
        std::int64_t ratePps = 1000000;
        std::int64_t rateMbps = 10000;
        std::int64_t endpointTtlMs = 120000;
        int statsIntervalMs = 60000;
        int receiveBufferBytes = 4 * 1024 * 1024;
        // Sockets on the port, each read by a thread of its own (clamped to
        // 1 .. kMaxWorkers).
        int workers = 1;
    };

    struct Counters {
        std::uint64_t received = 0;
        std::uint64_t forwarded = 0;
        std::uint64_t echoed = 0;
        std::uint64_t challenged = 0;         // binds answered with their address's cookie
        std::uint64_t droppedNoCookie = 0;    // binds without a cookie
        std::uint64_t droppedMalformed = 0;   // neither frame, or a frame that does not decode
        std::uint64_t droppedBadToken = 0;    // unknown token, or another device's
        std::uint64_t droppedUnbound = 0;     // data from an endpoint that did not bind (or expired)
        std::uint64_t droppedSpoofed = 0;     // a source id other than the endpoint's device
        std::uint64_t droppedNoTarget = 0;    // target unbound, expired or in another hotspot
        std::uint64_t droppedRate = 0;        // over the endpoint's bucket
        std::uint64_t droppedSendFailed = 0;  // the system refused the datagram
        bool operator==(const Counters&) const = default;
    };

    CoordRelay(const CoordClock* clock, Options options, RyObject* parent = nullptr);
    ~CoordRelay() override;

    // Binds the sockets and starts their threads; false with a one-line
    // reason (nothing is left bound then).
    bool start(RyString* error);
    // Ends the threads and closes the sockets; the tables stay.
    void stop();
    std::uint16_t localPort() const noexcept { return port_; }
    int workerCount() const noexcept { return static_cast<int>(workers_.size()); }

    // A device's bind token from its acceptance; an earlier token of the
    // same device stops binding (its endpoint stays until it expires or
    // rebinds with the new one).
    void addBindToken(const std::string& token, const std::string& hotspotId, const std::string& deviceId);
    // The control connection that got `token` ended: the token stops
    // binding and, when it is still the device's current one, the
    // endpoint goes too.
    void removeBindToken(const std::string& token);

    Counters counters() const;
    std::size_t tokenCount() const;
    std::size_t endpointCount() const;

    // One datagram as if the first socket had received it from host:port
    // (a numeric address); what it answers leaves through that socket.
    void handleDatagram(const RyByteArray& bytes, const RyString& host, std::uint16_t port);

    // Slots.
    void onStatsTimer();

private:
    // What a batch sends: filled under the lock, sent after it.
    struct Outgoing {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t segmentSize = 0;  // 0: one datagram; else a run cut at this size
        std::size_t datagrams = 1;
        ry::plat::sock::SocketAddress to;
        std::uint64_t Counters::*counted = nullptr;  // what it was counted as, taken back if it fails
    };
    struct Outbox {
        std::vector<Outgoing> sends;
        std::deque<std::string> answers;  // cookie answers: stable storage until sent
        void clear()
        {
            sends.clear();
            answers.clear();
        }
    };

    struct Worker;
    using DeviceKey = std::pair<std::string, std::string>;  // hotspot, device
    using DeviceView = std::pair<std::string_view, std::string_view>;
    struct DeviceLess {
        using is_transparent = void;
        static DeviceView view(const DeviceKey& key) noexcept { return {key.first, key.second}; }
        static DeviceView view(const DeviceView& key) noexcept { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept
        {
            return view(a) < view(b);
        }
    };
    // A sender: its IPv4 address (also one mapped into IPv6) as a number,
    // any other as its text, and its port.
    struct EndpointKey {
        std::uint32_t ipv4 = 0;
        std::string other;
        std::uint16_t port = 0;
        bool operator<(const EndpointKey& b) const noexcept;
        bool operator==(const EndpointKey& b) const noexcept = default;
    };
    struct Bucket {
        double packets = 0;
        double bytes = 0;
        std::int64_t lastMs = 0;
    };
    struct Endpoint {
        ry::plat::sock::SocketAddress address;
        EndpointKey key;
        std::string token;
        std::int64_t lastBindMs = 0;
        Bucket bucket;
        bool bound = false;
    };

    static EndpointKey keyOf(const ry::plat::sock::SocketAddress& address);
    void runWorker_(Worker& worker);
    void drain_(Worker& worker, const ry::plat::sock::Socket& socket, int descriptor);
    void send_(Outbox& outbox, const ry::plat::sock::Socket& socket, int descriptor);

    // Below: under mutex_.
    void route_(const std::uint8_t* data, std::size_t size, const ry::plat::sock::SocketAddress& from,
                std::int64_t nowMs, Outbox& out);
    void handleBind_(const std::uint8_t* data, std::size_t size, const ry::plat::sock::SocketAddress& from,
                     const EndpointKey& key, std::int64_t nowMs, Outbox& out);
    void handleData_(const std::uint8_t* data, std::size_t size, const EndpointKey& key, std::int64_t nowMs,
                     Outbox& out);
    // The cookie of an address and a token; empty when it cannot be made.
    RyByteArray cookieFor_(const EndpointKey& endpoint, const std::string& token) const;
    bool expired_(const Endpoint& endpoint, std::int64_t nowMs) const noexcept;
    bool takeFromBucket_(Bucket& bucket, std::size_t bytes, std::int64_t nowMs);
    void dropEndpoint_(const DeviceKey& device);
    void sweep_(std::int64_t nowMs);

    // Fixed once started.
    const CoordClock* clock_;
    const Options options_;
    RyByteArray cookieSecret_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;  // changed only by start and stop, threads stopped
    std::atomic<bool> stopping_{false};

    // The owner thread's.
    RyTimer* statsTimer_ = nullptr;
    Counters lastLogged_;

    // Under mutex_.
    mutable RyMutex mutex_;
    std::map<std::string, DeviceKey> tokens_;
    std::map<DeviceKey, Endpoint, DeviceLess> devices_;
    std::map<EndpointKey, DeviceKey> byEndpoint_;
    Counters counters_;
};
