// OfflineModeDriver: when the agent enters and leaves offline mode, and what
// runs it. After the control channel is lost, a grace timer runs; when it
// expires with the channel still unauthenticated the driver checks that a
// valid signed local bundle and a cached assignment exist for the current
// hotspot, binds the offline socket (wildcard address, the configured port,
// address reuse), joins the multicast group, announces at once and then
// every interval, and takes in every datagram that arrives. It leaves when
// the channel authenticates again (keeping offline sessions that have keys),
// when the sign-in is refused, the VPN is disconnected or the settings stop
// being eligible (dropping them), and at shut-down.
//
// Eligible: "mesh_v2/offline_enabled", the trigger trimmed and lower-cased
// equal to "server_unavailable", a non-blank group and a port 1..65535.
//
// Intake (onOfflineUdpReadyRead): at most kOfflineIntakePerPass datagrams
// per pass; when more wait, a zero-interval single-shot timer continues on
// the next loop turn, so other work runs in between and a queue left
// non-empty is always drained. Announces and gossips pass a budget per
// source address (OfflineIntakeLimiter); what exceeds it is dropped, counted
// and reported by "Mesh offline rate-limited datagrams from " + address
// (one line per source and second). Anything not one of the four messages
// is taken for a data frame. A frame naming an offline session with a known
// endpoint must come from that endpoint; from another one it is dropped
// with "Mesh offline dropped frame from unexpected endpoint " + address +
// ":" + port + " for peer " + id, except that a frame for a session with
// keys is tried first and, when it opens with the session's keys, moves the
// session's and the peer's endpoint to the new address. Undecodable or
// refused datagrams give "Mesh offline dropped unexpected datagram from " +
// address + ":" + port. These lines pass the plane's MeshLogLimiter per
// reason and source; the peer id passes meshRemoteLogText.
//
// Other lines, exactly: "Mesh offline skipped: no valid signed local bundle
// for hotspot " + id; "Mesh offline skipped: no cached local assignment for
// hotspot " + id; "Mesh offline skipped: cached local bundle is invalid or
// expired"; "Mesh offline discovery enabled for hotspot " + id; "Mesh
// offline bind failed on UDP/" + port + ": " + error; "Mesh offline
// multicast join failed for " + group + ":" + port + ": " + error; "Mesh
// offline assignment not persisted: missing or invalid signed offline
// bundle".
//
// Trust: anyone on the local network who binds the port or joins the group
// may deliver datagrams; address reuse also lets another local user bind the
// same port and take the unicast datagrams (availability only: frames stay
// sealed and bundles signed).
//
// Leaving offline mode and stopping discovery write the offline cache at
// once, so members met offline survive a quit.
//
// The timers and the socket are the agent's (MeshContext::offlineGraceTimer,
// offlineAnnounceTimer, offlineSocket), whose timeouts and readiness the
// agent routes to onGraceTimeout, sendOfflineAnnounce and
// onOfflineUdpReadyRead; where the context has none, the driver makes and
// connects its own. Agent thread only; no lock.
#pragma once

#include "client/agent/mesh/OfflineIntakeLimiter.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>

class MeshContext;
class MeshDatagramSocket;
class MeshPlane;
class OfflineMeshHandler;
class RyTimer;

inline constexpr int kOfflineIntakePerPass = 64;
inline constexpr int kOfflineMaxDatagram = 65536;
inline constexpr int kOfflineMaxPending = 512;
inline constexpr int kOfflineReceiveBuffer = 1048576;
// Address reuse (RyUdpSocket's flags 1 and 4), no exclusive use.
inline constexpr int kOfflineBindFlags = 1 | 4;

class OfflineModeDriver {
public:
    OfflineModeDriver(MeshContext& context, MeshPlane& plane, OfflineMeshHandler& handler,
                      MeshDatagramSocket& socket);
    ~OfflineModeDriver();

    OfflineModeDriver(const OfflineModeDriver&) = delete;
    OfflineModeDriver& operator=(const OfflineModeDriver&) = delete;

    bool offlineModeEligible() const;
    // Starts the grace countdown (single-shot; a running one keeps its
    // remaining time) unless not eligible, the sign-in was refused or
    // accepted, there is no current hotspot or no cached list for it. A
    // loss noticed `lostForMs` after the service went silent leaves that
    // much less of the grace (none at all past it).
    void armOfflineFallback(std::int64_t lostForMs = 0);
    void cancelOfflineFallback();
    // The grace timer's timeout: enters offline mode when the channel is
    // still unauthenticated and offline mode is not running.
    void onGraceTimeout();
    // True when offline mode was entered.
    bool startOfflineMesh();
    bool restoreCachedAssignment(const RyString& hotspotId);
    bool bindOfflineSocket();
    // The change callback of the offline keys but the grace.
    void applyOfflineConfig();
    // The change callback of the grace key: the interval of a timer that is
    // not running.
    void applyGraceSetting();
    void onOfflineUdpReadyRead();
    void leaveOfflineMode(bool keepLiveOfflineSessions);
    void stopOfflineDiscovery();
    void persistOfflineAssignment(const RyString& hotspotId, const RyJsonObject& bundle);

    bool offlineActive() const noexcept { return offlineActive_; }
    bool offlineMulticastJoined() const noexcept { return offlineMulticastJoined_; }

    RyTimer& graceTimer();
    RyTimer& announceTimer();

    // Passes of the intake, datagrams over the per-source budget.
    std::uint64_t intakePasses() const noexcept { return passes_; }
    std::uint64_t rateLimitedDatagrams() const noexcept { return limiter_.dropped(); }

private:
    void handleDatagram_(const RyByteArray& bytes, const RyString& host, std::uint16_t port);
    void handleFrame_(const RyByteArray& bytes, const RyString& host, std::uint16_t port);
    bool withinBudget_(const RyString& host);
    void logLimited_(const char* reason, const RyString& source, const RyString& line);
    void leaveGroup_();
    void closeSocket_();
    RyString endpointText_(const RyString& host, std::uint16_t port) const;

    MeshContext& context_;
    MeshPlane& plane_;
    OfflineMeshHandler& handler_;
    MeshDatagramSocket& socket_;
    std::unique_ptr<RyTimer> ownGraceTimer_;
    std::unique_ptr<RyTimer> ownAnnounceTimer_;
    std::unique_ptr<RyTimer> continueTimer_;
    OfflineIntakeLimiter limiter_;
    bool offlineActive_ = false;
    bool offlineMulticastJoined_ = false;
    // The group joined, so it is left even after the key changed.
    RyString joinedGroup_;
    std::uint64_t passes_ = 0;
};
