// CoordHub: the coordination service's WebSocket hub: the agents' control
// channels, from the upgrade to the close.
//
// install() adds GET /ws/:hotspotId and GET /:hotspotId (what an agent's
// bare "ws/host" address gives) as inline routes of the HTTPS server: a
// request without a WebSocket upgrade is answered 400 {"error": "WebSocket
// upgrade required"}; any well-formed upgrade is taken over and becomes a
// HubConnection, whatever its hotspot: an unknown hotspot is refused in the
// authentication, so the agent refreshes its token and learns its
// assignment.
//
// Authentication: a first message without a "deviceToken" text is refused
// here; the rest of the checks are HubAuthenticator's. Refusals are logged
// with the device id and reason (never the token), at most a few a minute
// per source address.
//
// An accepted device: its identity from "meshV2" applied as a registration
// applies it (an invalid one is ignored), its address made sure of, marked
// online (offline when its last channel ends), its token counted as used
// only now (ending the grace of its predecessors), an older channel of it
// told "replaced" and closed with 1000, a relay bind token handed to the
// relay, a signed offline bundle when it qualifies; the reply carries the
// address, the VPN's network, the member list and the relay's parameters,
// and the other members get a new member list.
//
// Afterwards: "state" keeps the device's last-seen time (written at most
// every 30 s); "mesh-v2-peers-request" is answered with the member list;
// "control-ack" settles a control request; "mesh-v2" texts and "HM2D"
// binary frames go on unchanged to the member they name, only from the
// device that sent them to an authenticated member of the same hotspot;
// anything else is dropped and counted. The service never writes
// signalling of its own.
//
// Member lists are pushed to every member of a hotspot at most once per
// push interval (250 ms), after an acceptance, a disconnection and every
// change of the feed for that hotspot. Control requests queued by the
// administrator reach the hub through the feed; each is sent as a
// "control" message and its acknowledgement, or its absence after the
// control time-out, written back. A device switched off, moved or revoked,
// whose tokens were revoked or whose owner was disabled, gets "vpn-stop"
// and its channel is closed with 1000 once that is answered (or after the
// time-out), so its reconnection finds its new state.
//
// A channel that received a bundle is closed with 1000 at a random moment
// between 50 % and 75 % of the bundle's lifetime: an agent connected for
// longer than a lifetime would otherwise keep a bundle that expires, since
// it receives its own only with an acceptance.
//
// Threads: the loop the HTTP server runs on. Every store call runs as a
// job of a HubTaskQueue on the thread pool; a job the pool refuses closes
// its connection with 1013 (try again later).
#pragma once

#include "server/coord/CoordClock.h"
#include "server/coord/hub/HubAuthenticator.h"
#include "server/coord/hub/HubConnection.h"
#include "server/coord/hub/HubTaskQueue.h"
#include "server/coord/store/CoordStore.h"

#include "core/types/RyByteArray.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BundleSigner;
class ChangeFeedWatcher;
class CoordRelay;
class DeviceRegistry;
class RyHttpServer;
class RyJsonArray;
class RyJsonObject;
class RyTcpSocket;
class RyThreadPool;
class RyTimer;

class CoordHub {
public:
    struct Options {
        int authTimeoutMs = 10000;
        int refusalCloseMs = 5000;
        int idleTimeoutMs = 90000;
        int pushIntervalMs = 250;
        int controlTimeoutMs = 10000;
        std::int64_t lastSeenWriteMs = 30000;
        std::size_t sendQueueBytes = 4u * 1024 * 1024;
        int sendStallMs = 30000;
        // The instance whose hotspots this hub serves.
        std::string instance = "default";
        // The relay's public address as agents reach it (0: no relay).
        std::string udpHost;
        int udpPort = 0;
        // Refusal log lines per source address and minute.
        int refusalLogsPerMinute = 5;
        // The counters are logged this often when they moved (0: never).
        int statsIntervalMs = 60000;
        // 32 random bits choosing the moment of a bundle's renewal close;
        // empty: the system's generator.
        std::function<std::uint32_t()> randomSource;
    };

    // What the hub may use besides the store; each may be null.
    struct Services {
        CoordRelay* relay = nullptr;
        BundleSigner* signer = nullptr;
        DeviceRegistry* registry = nullptr;
        ChangeFeedWatcher* changes = nullptr;
    };

    struct Counters {
        std::uint64_t forwardedTexts = 0;
        std::uint64_t forwardedFrames = 0;
        std::uint64_t droppedTexts = 0;     // "mesh-v2" that is malformed, spoofed or has no target here
        std::uint64_t droppedFrames = 0;    // binary that is no frame, spoofed or has no target here
        std::uint64_t ignoredMessages = 0;  // texts of a type the hub does not handle
        std::uint64_t oversizeTexts = 0;    // texts past 64 KiB, dropped unread
        std::uint64_t peerPushes = 0;       // member lists pushed (one per hotspot and round)
        std::uint64_t refusedJobs = 0;      // store jobs the pool refused
        std::uint64_t suppressedRefusalLogs = 0;
        bool operator==(const Counters&) const = default;
    };

    static constexpr const char* kMissingToken = HubAuthenticator::kMissingToken;
    static constexpr const char* kInvalidToken = HubAuthenticator::kInvalidToken;
    static constexpr const char* kClientMismatch = HubAuthenticator::kClientMismatch;
    static constexpr const char* kNotAssigned = HubAuthenticator::kNotAssigned;

    CoordHub(CoordStore& store, const CoordClock& clock, RyThreadPool& pool, Options options, Services services);
    ~CoordHub();
    CoordHub(const CoordHub&) = delete;
    CoordHub& operator=(const CoordHub&) = delete;

    void install(RyHttpServer& server);
    // Logs the counters when they moved since the last line (the statistics
    // timer's slot).
    void logCounters();
    // Starts reading the change feed from now on (Services::changes): the
    // rows that exist are skipped, found on the store queue before any
    // channel checked later; the watcher starts once they are.
    void startChangeFeed();

    // Connections not yet closed, in any stage.
    std::size_t connectionCount() const noexcept { return connections_.size(); }
    // Connections past their authentication.
    std::size_t acceptedCount() const noexcept;
    const Counters& counters() const noexcept { return counters_; }
    // No store job queued or running.
    bool storeIdle() const noexcept { return tasks_.idle(); }

    // Runs the member-list pushes that wait for their interval now.
    void flushPeerPushes();
    // Hands change-feed rows to the hub (what the watcher calls).
    void handleChanges(const std::vector<ChangeRecord>& changes);

    // Closes every connection with `code` (1001 when the service stops).
    void closeAll(int code);

    // The moment (Unix ms) a channel holding a bundle issued at `issuedAtMs`
    // and ending at `expiresAtMs` is closed for renewal: 50 % of the
    // lifetime for random 0, 75 % for the largest value.
    static std::int64_t renewalCloseAtMs(std::int64_t issuedAtMs, std::int64_t expiresAtMs, std::uint32_t random);

private:
    struct PendingControl {
        std::string storeId;  // empty: the hub's own (a switch of the device)
        std::string deviceId;
        std::uint64_t connectionId = 0;
        bool stopsChannel = false;
    };

    void adopt_(RyTcpSocket* socket, bool secure, const std::string& hotspotId, const std::string& path,
        const std::map<std::string, std::string>& headers);
    void authenticate_(HubConnection& connection, const std::string& message);
    void finishAuthentication_(std::uint64_t connectionId, HubAuthenticator::Outcome outcome);
    void logRefusal_(const std::string& address, const std::string& deviceId, const std::string& text);
    void forget_(std::uint64_t connectionId);
    void submit_(std::uint64_t connectionId, HubTaskQueue::Job job);
    void markOffline_(const std::string& deviceId);

    void onText_(HubConnection& connection, const std::string& text);
    void onBinary_(HubConnection& connection, const RyByteArray& bytes);
    void forwardSignal_(HubConnection& connection, const std::string& text, const RyJsonObject& message);
    void sendPeers_(HubConnection& connection);
    void onControlAck_(HubConnection& connection, const RyJsonObject& message);

    // Member entries of a hotspot, as the API lists them (store calls: jobs only).
    RyJsonArray memberList_(const std::string& hotspotId);
    void schedulePush_(const std::string& hotspotId);
    void push_(const std::string& hotspotId);

    void onDeviceChanged_(const std::string& deviceId, bool tokensRevoked);
    void deliverControl_(const std::string& deviceId);
    void sendControl_(HubConnection& connection, const std::string& action, const std::string& configJson,
        const std::string& storeId, bool stopsChannel);
    void settleControl_(const std::string& requestId, const std::string& result);

    HubConnection* connection_(std::uint64_t id) const;
    HubConnection* deviceConnection_(const std::string& deviceId) const;
    std::uint32_t random32_() const;
    // A guard for timers and jobs that outlive the hub.
    std::function<void()> guarded_(std::function<void()> body);

    CoordStore& store_;
    const CoordClock& clock_;
    const Options options_;
    const Services services_;
    HubTaskQueue tasks_;
    HubAuthenticator authenticator_;
    std::shared_ptr<bool> alive_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::unique_ptr<HubConnection>> connections_;
    std::map<std::string, std::uint64_t> byDevice_;
    // Raised by every offline write of a device: an acceptance whose online
    // write may have been overtaken writes again.
    std::map<std::string, std::uint64_t> offlineWrites_;
    std::map<std::uint64_t, std::int64_t> lastSeenWritten_;
    std::set<std::uint64_t> peersRequested_;
    std::set<std::string> pushDue_;
    std::map<std::string, std::int64_t> lastPush_;
    std::map<std::string, PendingControl> controls_;
    Counters counters_;
    Counters lastLogged_;
    std::unique_ptr<RyTimer> statsTimer_;
};
