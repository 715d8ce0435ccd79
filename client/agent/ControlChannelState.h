// ControlChannelState: the control channel's marks, shared by the channel,
// its messages, the agent's shutdown and the later control-plane work
// (authentication, device token, VPN selection), which all reach it through
// ControlPlaneContext::channelState().
//
// Agent thread only, except the two atomics: queued calls and timers read
// them, so they change only by exchange or compare-and-set.
#pragma once

#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>

struct ControlChannelState {
    // A connect is under way; a second one meanwhile is a duplicate.
    std::atomic<bool> connectQueued{false};
    // A reconnection timer is pending.
    std::atomic<bool> reconnectScheduled{false};
    // Moved by every attempt, restart, scheduled reconnection, connected
    // event and shutdown; a timer carrying an older value does nothing.
    std::uint64_t controlGeneration = 0;
    bool controlAuthenticated = false;
    bool controlAuthFailed = false;
    // The channel is being closed to be reopened at once.
    bool controlRestartPending = false;
    // Closed on request: no automatic reconnection.
    bool manualDisconnect = false;
    // Automatic reconnection is off (replaced session, no device token,
    // shutdown) until a VPN activation or an applied assignment.
    bool reconnectSuppressed = false;
    bool deviceTokenRefreshInFlight = false;
    // Open the adapter after the next accepted authentication.
    bool pendingTunActivation = false;
    // The hotspot for which the service returned no device-scoped token.
    RyString missingTokenHotspotId;
    // Set when a connection opened, cleared by the one run of the
    // channel-lost routine for it: a connection that ends by error never
    // reports "disconnected", and one that does must not run it twice.
    bool connectionLive = false;
};
