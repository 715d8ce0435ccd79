// ControlChannelState: the control channel's marks that the registration,
// the device assignment and the VPN selection read and set besides the
// channel itself. One record on the agent's thread, reached through
// ControlPlaneContext::channelState().
#pragma once

#include <cstdint>

struct ControlChannelState {
    // The WebSocket's states as the channel reports them.
    static constexpr int kUnconnected = 0;
    static constexpr int kConnecting = 2;
    static constexpr int kConnected = 3;

    // No automatic reconnection (session replaced, no device token, shutdown).
    bool reconnectSuppressed = false;
    // The channel is closing to be reopened at once.
    bool controlRestartPending = false;
    // Open the adapter after the next accepted authentication.
    bool pendingTunActivation = false;
    // Moves on every connect, restart and retirement of a pending reconnect.
    std::uint64_t controlGeneration = 0;
    // The last authentication reply was accepted.
    bool controlAuthenticated = false;
    // A device-token refresh (a re-registration) is under way.
    bool deviceTokenRefreshInFlight = false;
    // kUnconnected, kConnecting or kConnected.
    int webSocketState = kUnconnected;
};
