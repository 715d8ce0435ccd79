// ControlChannel: the agent's WebSocket control channel to the coordination
// service: the control URL, the preconditions and duplicate suppression of a
// connect, the connected, disconnected and error handlers, restart, requested
// disconnect, automatic reconnection, the connect watchdog, the pong check
// and "wsState". The messages are ControlMessages'.
//
// Marks live in ControlChannelState (the context's); the socket is the
// context's ControlSocket, whose signals the agent routes to the handlers.
//
// A connection that ends by error reports no "disconnected"; the lost
// routine (stop pings, forget the authentication, reset the relay, prune the
// sessions, remove the full tunnel, log and publish, then restart or arm the
// offline fallback and reconnect) still runs once for every connection that
// opened, whichever of the two ends it. The socket reports a transport error
// before it drops the connection, so an error on an open connection is
// settled on the next turn of the loop, when the socket's state tells.
//
// The offline fallback's grace runs from the loss of the service until an
// authentication reply (or a manual disconnect) ends it: neither a new
// connection attempt nor a connection that opens stops it.
//
// Threads: the agent's thread, except controlServerHost, which the adapter
// work calls on the agent's worker: it reads a snapshot the agent's thread
// writes under snapshotMutex_.
#pragma once

#include "client/common/WsState.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <mutex>

class ControlPlaneContext;
struct ControlChannelState;

class ControlChannel {
public:
    static constexpr int kConnectWatchdogMs = 15000;
    // How long a ping may wait for its pong before the service counts as
    // silent; a shorter tick limit (pings under 5 s apart) wins.
    static constexpr int kPongWaitMs = 10000;
    // The framework's number for a connection attempt that timed out.
    static constexpr int kTimedOutCode = 10060;

    explicit ControlChannel(ControlPlaneContext& context);
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // False when refused (no server, empty URL, insecure, no token and no
    // refresh); true when an attempt started, one is already under way, the
    // channel is connected and authenticated, or a token refresh will
    // connect.
    bool connectWs();
    // Always true: no automatic reconnection until the next connect.
    bool disconnectWs();
    bool wsIsConnected() const;
    void restartControlChannel(bool requestTunActivation);
    void scheduleReconnect();
    // "ws/auto_reconnect" on, no manual disconnect, suppression or token
    // refresh, a server configured and a control URL.
    bool canAutoReconnect() const;
    bool hasControlServer() const;
    // Derives the control URL from the address keys into the agent's
    // in-memory "ws/url".
    void buildControlUrl();

    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onWebSocketError(int code);
    // The pong check of a ping tick: true when the oldest unanswered ping is
    // older than two ping intervals (2 s at least); the connection was then
    // given up and the tick must send nothing.
    bool checkPongs();
    // Called right after a ping went out: once the pong wait passed, a ping
    // still unanswered gives the connection up, so a path that went silent
    // is noticed within one ping interval and the wait, not two intervals.
    void expectPong();

    // The control server's IPv4 address for the full tunnel's exclusion
    // route: empty for a local or unknown server; the live connection's IPv4
    // peer when known, else the first IPv4 answer of the resolver. Any
    // thread (the resolution blocks the caller).
    RyString controlServerHost() const;
    RyString controlServerHostName() const;

    // The watchdog's delay, for the tests against real peers.
    void TEST_setConnectWatchdogMs(int milliseconds) { watchdogMs_ = milliseconds; }

private:
    // Steps 1 to 4 of the lost routine (pings, marks, relay, sessions, full
    // tunnel) and its last steps (restart, or fallback and reconnection).
    void loseConnectionFirstSteps_();
    // `lostForMs`: how long the service was already silent (the offline
    // grace has spent that).
    void loseConnectionLastSteps_(std::int64_t lostForMs = 0);
    void onConnectWatchdog_(std::uint64_t generation);
    // The error handler's steps after its log lines: the lost routine when
    // the connection that opened is gone, else the error and a reconnection.
    void finishError_(int code);
    // The tick check's limit (two ping intervals, 2 s at least) and the
    // pong wait's (that, or kPongWaitMs when shorter).
    long long pongTickLimitMs_() const;
    // Aborts the connection whose oldest ping is `ageMs` old.
    void givePongsUp_(std::int64_t ageMs);
    // The snapshot controlServerHost reads: the URL, and the live peer's
    // IPv4 address when `withPeer`.
    void updateSnapshot_(bool withPeer);
    void log_(const RyString& text);
    void publish_(halvo::api::WsState state, const RyString& text);

    ControlPlaneContext& context_;
    ControlChannelState& state_;
    int watchdogMs_ = kConnectWatchdogMs;

    mutable std::mutex snapshotMutex_;
    RyString snapshotUrl_;   // snapshotMutex_
    RyString snapshotPeer_;  // snapshotMutex_
};
