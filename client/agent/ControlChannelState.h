// ControlChannelState: the control channel's marks, shared by the channel,
// its messages, the agent's shutdown and the control-plane work that reads
// and sets them besides the channel (registration, device assignment, VPN
// selection, authentication). One record, reached through
// ControlPlaneContext::channelState().
//
// Agent thread only, except the two atomics: queued calls and timers read
// them, so they change only by exchange or compare-and-set.
#pragma once

#include <atomic>
#include <cstdint>

struct ControlChannelState {
    // The WebSocket's states as the channel reports them.
    static constexpr int kUnconnected = 0;
    static constexpr int kConnecting = 2;
    static constexpr int kConnected = 3;

    // A connect is under way; a second one meanwhile is a duplicate.
    std::atomic<bool> connectQueued{false};
    // A reconnection timer is pending.
    std::atomic<bool> reconnectScheduled{false};
    // No automatic reconnection (session replaced, no device token, shutdown)
    // until a VPN activation or an applied assignment.
    bool reconnectSuppressed = false;
    // The channel is closing to be reopened at once.
    bool controlRestartPending = false;
    // Open the adapter after the next accepted authentication.
    bool pendingTunActivation = false;
    // Moves on every connect attempt, restart, scheduled reconnection,
    // connected event and shutdown; a timer carrying an older value does
    // nothing.
    std::uint64_t controlGeneration = 0;
    // The last authentication reply was accepted.
    bool controlAuthenticated = false;
    // The last authentication reply was an error.
    bool controlAuthFailed = false;
    // Closed on request: no automatic reconnection.
    bool manualDisconnect = false;
    // A device-token refresh (a re-registration) is under way.
    bool deviceTokenRefreshInFlight = false;
    // kUnconnected, kConnecting or kConnected (6 while closing): the
    // agent's WebSocket keeps it current.
    int webSocketState = kUnconnected;
    // Set when a connection opened, cleared by the one run of the
    // channel-lost routine for it: a connection that ends by error never
    // reports "disconnected", and one that does must not run it twice.
    bool connectionLive = false;
};
