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
// Threads: everything on the thread that owns the object (the service's
// main thread). The clock is read from that thread only.
#pragma once

#include "core/object/RyObject.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

class CoordClock;
class RyTimer;
class RyUdpSocket;

class CoordRelay : public RyObject {
public:
    RY_OBJECT_CLASS(CoordRelay, RyObject)

    struct Options {
        RyString host = RyString("127.0.0.1");
        std::uint16_t port = 9801;  // 0: a port of the system's choice
        std::int64_t ratePps = 50000;
        std::int64_t rateMbps = 1000;
        std::int64_t endpointTtlMs = 120000;
        int statsIntervalMs = 60000;
        int maxPendingDatagrams = 4096;
        int receiveBufferBytes = 4 * 1024 * 1024;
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

    // Binds the socket; false with a one-line reason.
    bool start(RyString* error);
    std::uint16_t localPort() const noexcept;

    // A device's bind token from its acceptance; an earlier token of the
    // same device stops binding (its endpoint stays until it expires or
    // rebinds with the new one).
    void addBindToken(const std::string& token, const std::string& hotspotId, const std::string& deviceId);
    // The control connection that got `token` ended: the token stops
    // binding and, when it is still the device's current one, the
    // endpoint goes too.
    void removeBindToken(const std::string& token);

    const Counters& counters() const noexcept { return counters_; }
    std::size_t tokenCount() const noexcept { return tokens_.size(); }
    std::size_t endpointCount() const noexcept { return byEndpoint_.size(); }

    // One received datagram (the socket's readyRead calls it).
    void handleDatagram(const RyByteArray& bytes, const RyString& host, std::uint16_t port);

    // Slots.
    void onReadyRead();
    void onStatsTimer();

private:
    using DeviceKey = std::pair<std::string, std::string>;  // hotspot, device
    struct Bucket {
        double packets = 0;
        double bytes = 0;
        std::int64_t lastMs = 0;
    };
    struct Endpoint {
        RyString host;
        std::uint16_t port = 0;
        std::string key;  // host + "|" + port
        std::string token;
        std::int64_t lastBindMs = 0;
        Bucket bucket;
        bool bound = false;
    };

    void handleBind_(const RyByteArray& bytes, const RyString& host, std::uint16_t port, const std::string& key);
    void handleData_(const RyByteArray& bytes, const std::string& key);
    // The cookie of an address and a token; empty when it cannot be made.
    RyByteArray cookieFor_(const std::string& endpointKey, const std::string& token) const;
    bool expired_(const Endpoint& endpoint, std::int64_t nowMs) const noexcept;
    bool takeFromBucket_(Bucket& bucket, std::size_t bytes, std::int64_t nowMs);
    void dropEndpoint_(const DeviceKey& device);
    void sweep_(std::int64_t nowMs);
    bool send_(const RyByteArray& bytes, const RyString& host, std::uint16_t port);

    const CoordClock* clock_;
    Options options_;
    RyUdpSocket* socket_ = nullptr;
    RyTimer* statsTimer_ = nullptr;
    RyByteArray cookieSecret_;
    std::map<std::string, DeviceKey> tokens_;
    std::map<DeviceKey, Endpoint> devices_;
    std::map<std::string, DeviceKey> byEndpoint_;
    Counters counters_;
    Counters lastLogged_;
};
